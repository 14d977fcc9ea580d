#include "ostrel_rerid_app.h"

#include "main_dialog.h"

#include <ostrel/version.h>

COstrelReridDiscoveryApp::COstrelReridDiscoveryApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("ostrel-rerid"));
    setApplicationVersion(QString::fromLatin1(ostrel::kVersion));
    setDesktopFileName(QStringLiteral("ostrel-rerid"));
}

int COstrelReridDiscoveryApp::InitInstance()
{
    COstrelReridDiscoveryDlg dialog;
    dialog.exec();
    return 0;
}
