/*
 * Builds the About box entirely in its constructor, turning each row of AboutBoxControls() into a
 * child widget. The dialog font is set first because every position, and the fixed window size, is
 * computed from that font's metrics.
 */
#include "about_dialog.h"

#include "dialog_layout.h"

#include <QLabel>
#include <QPushButton>

namespace ostrel {

CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setWindowTitle(QString::fromLatin1(kAboutBoxTitle));
    setFont(DialogFont());
    const DialogUnits units(font());
    for (const ControlSpec& spec : AboutBoxControls()) {
        QWidget* widget = nullptr;
        if (spec.kind == ControlKind::PushButton) {
            auto* ok = new QPushButton(QString::fromLatin1(spec.caption), this);
            ok->setDefault(true);
            connect(ok, &QPushButton::clicked, this, &QDialog::accept);
            widget = ok;
        } else {
            auto* label = new QLabel(QString::fromLatin1(spec.caption), this);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            if (spec.kind == ControlKind::Icon)
                label->setPixmap(icon.pixmap(32, 32));
            widget = label;
        }
        QRect rect = units.ToPixels(spec.rect);
        // The pixmap is requested at 32 by 32 pixels, so only the icon's position follows the
        // font.
        if (spec.kind == ControlKind::Icon)
            rect.setSize(QSize(32, 32));
        widget->setGeometry(rect);
        // A label without its own accessible name is given its caption; the button is left to Qt's
        // default.
        if (spec.accessibleName)
            widget->setAccessibleName(QString::fromLatin1(spec.accessibleName));
        else if (spec.kind == ControlKind::Label)
            widget->setAccessibleName(QString::fromLatin1(spec.caption));
        if (spec.id != kNoId)
            widget->setObjectName(QString::number(spec.id));
    }
    setWindowIcon(icon);
    // With base units of 6 and 13, 315 by 92 dialog units become 473 by 150 pixels.
    setFixedSize(units.ToPixels(kAboutBoxSizeDlu));
}

}  // namespace ostrel
