/*
 * Gives Qt the application's name and version before the dialog is built; InitInstance then
 * discards the dialog's result and returns 0 however it was closed.
 */
#include "ostrel_rerid_app.h"

#include "main_dialog.h"

#include <ostrel/version.h>

namespace ostrel {

COstrelReridDiscoveryApp::COstrelReridDiscoveryApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("ostrel-rerid"));
    setApplicationVersion(QString::fromLatin1(kVersion));
    setDesktopFileName(QStringLiteral("ostrel-rerid"));
}

int COstrelReridDiscoveryApp::InitInstance()
{
    COstrelReridDiscoveryDlg dialog;
    dialog.exec();
    return 0;
}

}  // namespace ostrel
