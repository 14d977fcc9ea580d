// The application's start as main() does it (application object, main window run modally),
// ending at the window's first paint; see first_paint.h.
#include "first_paint.h"

#include "app/main_dialog.h"
#include "app/ostrel_rerid_app.h"

int main(int argc, char** argv)
{
    ostrel::COstrelReridDiscoveryApp app(argc, argv);
    ostrel::COstrelReridDiscoveryDlg dialog;
    bench::FirstPaint probe(&dialog);
    dialog.exec();
    return 1;  // never reached: the probe ends the process
}
