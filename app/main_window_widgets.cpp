/*
 * Reads and writes the member of MainWindowWidgets that a WidgetSlot points to; an empty slot
 * reads as null and takes any widget without storing it.
 */
#include "main_window_widgets.h"

#include "widgets/list_box.h"
#include "widgets/progress_bar.h"
#include "widgets/trackbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ostrel {

QWidget* WidgetIn(const MainWindowWidgets& widgets, const WidgetSlot& slot)
{
    return std::visit(
        [&]<typename Slot>(Slot member) -> QWidget* {
            if constexpr (std::is_same_v<Slot, std::monostate>)
                return nullptr;
            else
                return widgets.*member;
        },
        slot);
}

bool FillSlot(MainWindowWidgets& widgets, const WidgetSlot& slot, QWidget* widget)
{
    return std::visit(
        [&]<typename Slot>(Slot member) {
            if constexpr (std::is_same_v<Slot, std::monostate>) {
                return true;
            } else {
                using Widget = std::remove_pointer_t<
                    std::remove_reference_t<decltype(std::declval<MainWindowWidgets&>().*member)>>;
                // A widget of another class, or a null one, casts to null: the member is then
                // overwritten with null and the result is false, so a failed call does not keep
                // the earlier widget.
                widgets.*member = qobject_cast<Widget*>(widget);
                return widgets.*member != nullptr;
            }
        },
        slot);
}

}  // namespace ostrel
