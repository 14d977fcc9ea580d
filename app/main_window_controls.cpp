#include "main_window_controls.h"

#include "dialog_layout.h"
#include "widgets/list_box.h"
#include "widgets/progress_bar.h"
#include "widgets/trackbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>

// The icons live in this static library, and only this call makes the linker keep them. It must
// stand outside any namespace.
static QString LoadedIconPath()
{
    Q_INIT_RESOURCE(resources);
    return QStringLiteral(":/icons/ostrel-rerid.png");
}

namespace ostrel {

namespace {

// Swallows Enter in a combo box's edit field: typed text never chooses an entry.
class IgnoreEnter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Makes `widget` what its row says it is to the program. False when it is not of the member's
// kind.
bool FillRole(MainWindowWidgets& widgets, const ControlRole& role, QWidget* widget)
{
    return std::visit(
        [&]<typename Role>(const Role& what) {
            if constexpr (std::is_same_v<Role, std::monostate>) {
                return true;
            } else if constexpr (std::is_same_v<Role, SettingControl>) {
                widgets.settingControls[size_t(what.id)] = widget;
                return true;
            } else {
                using Widget = std::remove_pointer_t<
                    std::remove_reference_t<decltype(std::declval<MainWindowWidgets&>().*what)>>;
                widgets.*what = qobject_cast<Widget*>(widget);
                return widgets.*what != nullptr;
            }
        },
        role);
}

}  // namespace

QIcon MainWindowIcon()
{
    QIcon icon(LoadedIconPath());
    icon.addFile(QStringLiteral(":/icons/ostrel-rerid-16.png"));
    icon.addFile(QStringLiteral(":/icons/ostrel-rerid-32.png"));
    icon.addFile(QStringLiteral(":/icons/ostrel-rerid-48.png"));
    return icon;
}

void SetDialogTemplateLook(QWidget* dialog)
{
    dialog->setFont(DialogFont());
    // Group box titles sit on the frame line, as in the dialog template's own look, so that the
    // controls placed just below a title stay clear of the frame.
    dialog->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 6px; padding: 0 2px; }"));
}

MainWindowWidgets CreateMainWindowControls(QWidget* client)
{
    MainWindowWidgets widgets;
    const DialogUnits units(client->font());
    for (const ControlSpec& spec : MainWindowControls()) {
        const QString caption = QString::fromLatin1(spec.caption);
        QWidget* widget = nullptr;
        switch (spec.kind) {
        case ControlKind::PushButton:
        case ControlKind::HiddenDefaultButton: {
            auto* button = new QPushButton(caption, client);
            button->setDefault(spec.kind == ControlKind::HiddenDefaultButton);
            widget = button;
            break;
        }
        case ControlKind::ListBox: {
            auto* list = new ostrel::ListBox(client);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSortingEnabled(false);
            widget = list;
            break;
        }
        case ControlKind::CheckBox: widget = new QCheckBox(caption, client); break;
        case ControlKind::Trackbar: {
            // Minimum at the top, as on the native trackbar: Up and the wheel move the thumb up.
            auto* slider = new ostrel::Trackbar(Qt::Vertical, client);
            slider->setInvertedAppearance(true);
            slider->setInvertedControls(true);
            slider->setTickPosition(QSlider::TicksBothSides);
            slider->setPageStep(20);
            widget = slider;
            break;
        }
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(client);
            combo->setEditable(true);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setCompleter(nullptr);
            // Typed text never chooses an entry: Qt's editable combo box picks the entry that
            // matches the text when editing finishes (Return, Tab, focus moving away).
            QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, nullptr, nullptr);
            QObject::disconnect(combo->lineEdit(), &QLineEdit::returnPressed, nullptr, nullptr);
            combo->lineEdit()->installEventFilter(new IgnoreEnter(combo));
            widget = combo;
            break;
        }
        case ControlKind::GroupBox: widget = new QGroupBox(caption, client); break;
        case ControlKind::Label:
        case ControlKind::RightAlignedLabel:
        case ControlKind::ReadOut:
        case ControlKind::RightAlignedReadOut: {
            auto* label = new QLabel(caption, client);
            // Read-outs show names and versions from the network: never as markup.
            label->setTextFormat(Qt::PlainText);
            const bool right = spec.kind == ControlKind::RightAlignedLabel ||
                               spec.kind == ControlKind::RightAlignedReadOut;
            label->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
            widget = label;
            break;
        }
        case ControlKind::ReadOnlyEdit: {
            auto* edit = new QLineEdit(client);
            edit->setReadOnly(true);
            widget = edit;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new ostrel::ProgressBar(client);
            bar->setTextVisible(false);
            widget = bar;
            break;
        }
        case ControlKind::Icon: widget = new QLabel(client); break;
        }
        QRect rect = units.ToPixels(spec.rect);
        // The rectangle of a drop-down combo box includes its list; the box itself is one line.
        if (spec.kind == ControlKind::ComboBox)
            rect.setHeight(widget->sizeHint().height());
        widget->setGeometry(rect);
        widget->setEnabled(spec.enabledAtStart);
        widget->setVisible(spec.visibleAtStart);
        // A caption or a read-out's value is what Qt reads as the name, following every change;
        // a read-out's caption says what the value is.
        if (spec.kind == ControlKind::ReadOut || spec.kind == ControlKind::RightAlignedReadOut)
            widget->setAccessibleDescription(QString::fromLatin1(spec.accessibleName));
        else if (spec.accessibleName)
            widget->setAccessibleName(QString::fromLatin1(spec.accessibleName));
        if (spec.kind == ControlKind::GroupBox)
            widget->lower();
        if (spec.id != kNoId)
            widget->setObjectName(QString::number(spec.id));
        const bool filled = FillRole(widgets, spec.role, widget);
        Q_ASSERT_X(filled, "CreateMainWindowControls",
                   "the layout table makes this control of another kind");
        Q_UNUSED(filled);
    }

    for (const CaptionOf& caption : MainWindowCaptions())
        (widgets.*caption.label)->setBuddy(widgets.*caption.readOut);
    // A setting's caption, which also names a control that has no caption of its own.
    for (const ControlSpec& spec : MainWindowControls()) {
        const auto* setting = std::get_if<SettingControl>(&spec.role);
        if (!setting || setting->caption == kNoId)
            continue;
        auto* label = client->findChild<QLabel*>(QString::number(setting->caption),
                                                 Qt::FindDirectChildrenOnly);
        widgets.settingCaptions[size_t(setting->id)] = label;
        if (*spec.caption == '\0')
            label->setBuddy(widgets.settingControls[size_t(setting->id)]);
    }
    return widgets;
}

MenuCommands CreateMainWindowMenu(QMenuBar* menuBar)
{
    QMenu* preferences = menuBar->addMenu(QObject::tr("&Preferences"));
    QAction* byIp = preferences->addAction(QObject::tr("Display by IP Address"));
    byIp->setCheckable(true);
    byIp->setChecked(true);
    byIp->setEnabled(false);
    preferences->addSeparator();
    QAction* exit = preferences->addAction(QObject::tr("Exit"));
    QMenu* help = menuBar->addMenu(QObject::tr("&Help"));
    QAction* about = help->addAction(QObject::tr("About..."));
    return {byIp, exit, about};
}

}  // namespace ostrel
