#pragma once

#include <QApplication>

namespace ostrel {

// The application object: runs the main window modally; when it closes, the program ends.
class COstrelReridDiscoveryApp : public QApplication {
    Q_OBJECT
public:
    COstrelReridDiscoveryApp(int& argc, char** argv);
    int InitInstance();
};

}  // namespace ostrel
