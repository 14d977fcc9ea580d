#include "ostrel_rerid_app.h"

#include <ostrel/version.h>

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kUsage = R"(usage: ostrel-rerid [QT-OPTIONS]
Finds the KivoIP conference microphones on the local network and changes their settings.

  --help       this text
  --version    the program's version

The usual Qt options apply, e.g. -platform offscreen. The window needs a display: an X11
(DISPLAY) or Wayland (WAYLAND_DISPLAY) session, or a platform chosen with QT_QPA_PLATFORM.
For scripts and fleets, see kivoip(1).
)";

bool platformChosen(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0 ||
            std::strncmp(argv[i], "-platform=", 10) == 0 ||
            std::strncmp(argv[i], "--platform=", 11) == 0)
            return true;
    return false;
}

// Qt ends the program with abort() when no platform plugin starts (e.g. DISPLAY names an X
// server that is not there). While the application object is made, that is said plainly
// instead, with exit status 1.
void startupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    std::fputs("ostrel-rerid: no display: the window system did not start (see above)\n", stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Our own options come before the application object, which needs a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ostrel-rerid %s\n", ostrel::kVersion);
            return 0;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !platformChosen(argc, argv)) {
        std::fputs("ostrel-rerid: no display: neither DISPLAY nor WAYLAND_DISPLAY is set; start it "
                   "in a desktop session (or choose a platform with QT_QPA_PLATFORM)\n",
                   stderr);
        return 1;
    }

    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    ostrel::COstrelReridDiscoveryApp app(argc, argv);
    qInstallMessageHandler(previous);
    return app.InitInstance();
}
