#include "list_box.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <utility>

namespace ostrel {

QItemSelectionModel::SelectionFlags ListBox::selectionCommand(const QModelIndex& index,
                                                              const QEvent* event) const
{
    const QItemSelectionModel::SelectionFlags command = QListWidget::selectionCommand(index, event);
    if (!index.isValid() || !command.testFlag(QItemSelectionModel::Select))
        return QItemSelectionModel::NoUpdate;
    return command;
}

void ListBox::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    selectionMoved_ = true;
    QListWidget::selectionChanged(selected, deselected);
}

bool ListBox::IsSelectedEntry(const QModelIndex& index) const
{
    return index.isValid() && selectionModel() && selectionModel()->isSelected(index);
}

void ListBox::mousePressEvent(QMouseEvent* event)
{
    clickStarted_ = event->button() == Qt::LeftButton;
    selectionMoved_ = false;
    QListWidget::mousePressEvent(event);
}

// The second press of a double click begins a click of its own, as on the native list box.
void ListBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    clickStarted_ = event->button() == Qt::LeftButton;
    selectionMoved_ = false;
    QListWidget::mouseDoubleClickEvent(event);
}

// A press on another entry has already chosen it, through the selection change; a click on the
// selected entry changes nothing, so it is reported here, when the button is let go over it.
void ListBox::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = event->button() == Qt::LeftButton && std::exchange(clickStarted_, false);
    QListWidget::mouseReleaseEvent(event);
    if (click && !selectionMoved_ && IsSelectedEntry(indexAt(event->position().toPoint())))
        emit selectedEntryChosen();
}

// Space (or Select) chooses the current entry; on the selected one it changes nothing, so it is
// reported here. Ctrl+Space would toggle it off, which the list refuses. Enter stays the
// dialog's.
void ListBox::keyPressEvent(QKeyEvent* event)
{
    const bool choose = (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) &&
                        !event->modifiers().testFlag(Qt::ControlModifier);
    selectionMoved_ = false;
    QListWidget::keyPressEvent(event);
    if (choose && !selectionMoved_ && IsSelectedEntry(currentIndex()))
        emit selectedEntryChosen();
}

}  // namespace ostrel
