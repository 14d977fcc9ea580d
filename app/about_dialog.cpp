#include "about_dialog.h"

#include "dialog_layout.h"

#include <ostrel/version.h>

#include <QLabel>
#include <QPushButton>

using namespace ostrel;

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
            auto* label = new QLabel(this);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            if (spec.kind == ControlKind::Icon)
                label->setPixmap(icon.pixmap(32, 32));
            widget = label;
        }
        QRect rect = units.ToPixels(spec.rect);
        if (spec.kind == ControlKind::Icon)
            rect.setSize(QSize(32, 32));
        widget->setGeometry(rect);
        if (spec.accessibleName)
            widget->setAccessibleName(QString::fromLatin1(spec.accessibleName));
        if (spec.id != kNoId)
            widget->setObjectName(QString::number(spec.id));
    }
    static_cast<QLabel*>(Control(kAboutVersion))
        ->setText(QStringLiteral("Version ") + QString::fromLatin1(ostrel::kVersion));
    static_cast<QLabel*>(Control(kAboutCopyright))
        ->setText(QStringLiteral("Copyright \u00A9 2026 The Ostrel Rerid developers"));
    for (int id : {kAboutVersion, kAboutCopyright})
        Control(id)->setAccessibleName(static_cast<QLabel*>(Control(id))->text());
    setWindowIcon(icon);
    setFixedSize(units.ToPixels(kAboutBoxSizeDlu));
}

QWidget* CAboutDlg::Control(int id) const { return findChild<QWidget*>(QString::number(id)); }
