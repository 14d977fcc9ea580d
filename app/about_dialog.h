/*
 * Declares a fixed-size dialog that is complete once constructed.
 */
#pragma once

#include <QDialog>
#include <QIcon>

namespace ostrel {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    CAboutDlg(const QIcon& icon, QWidget* parent = nullptr);
};

}  // namespace ostrel
