// The smallest comparable program: an application object and a dialog with one label, run
// modally, ending at the dialog's first paint; see first_paint.h.
#include "first_paint.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Minimal"));
    QLabel label(QStringLiteral("Hello"), &dialog);
    bench::FirstPaint probe(&dialog);
    dialog.exec();
    return 1;
}
