#include "ostrel_rerid_app.h"

#include "main_dialog.h"

COstrelReridDiscoveryApp::COstrelReridDiscoveryApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("ostrel-rerid"));
    setApplicationVersion(QStringLiteral(OSTREL_RERID_VERSION));
    setDesktopFileName(QStringLiteral("ostrel-rerid"));
}

int COstrelReridDiscoveryApp::InitInstance()
{
    COstrelReridDiscoveryDlg dialog;
    dialog.exec();
    return 0;
}
