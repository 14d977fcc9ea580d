// The device list box: a list whose selection behaves as the native list box's does.
#pragma once

#include <QListWidget>

namespace ostrel {

// A single-selection list box whose selection, as on the native one, the user can move but
// never clear. As the native one notifies on every click, choosing the entry that is already
// selected is reported too, although the selection does not change.
class ListBox : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;
signals:
    // The user chose the selected entry again: the left button let go over it (the press that
    // began the click moved no selection), or Space on it. itemSelectionChanged reports every
    // choice of another entry; together they report each choice once.
    void selectedEntryChosen();

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool IsSelectedEntry(const QModelIndex& index) const;

    bool clickStarted_ = false;  // the left button went down in the list
    bool selectionMoved_ = false;  // since that press, or during the key being handled
};

}  // namespace ostrel
