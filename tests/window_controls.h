// A window's control by its dialog ID, which every control carries as its object name: how the
// tests address the rows of the layout table, as the accessibility bus shows them.
#pragma once

#include <QString>
#include <QWidget>

namespace testrig {

template <typename Widget = QWidget> Widget* ControlById(const QWidget& window, int id)
{
    return window.findChild<Widget*>(QString::number(id));
}

}  // namespace testrig
