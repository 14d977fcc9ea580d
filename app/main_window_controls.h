// The main window's controls, made from the layout table, its menu, icon and look.
#pragma once

#include "main_window_widgets.h"

#include <QIcon>

class QMenuBar;

namespace ostrel {

// The application icon in every size it comes in.
QIcon MainWindowIcon();
// The dialog font, and group box frames drawn as the dialog template draws them.
void SetDialogTemplateLook(QWidget* dialog);

// Makes every control of the main window's layout table in `client`, in tab order, as the
// table sets it up (caption, place, state at start, accessible name, its ID as object name),
// and labels each control whose caption is a label of its own.
MainWindowWidgets CreateMainWindowControls(QWidget* client);

// "Preferences" with its fixed "Display by IP Address" indicator and "Exit", and "Help" with
// "About...".
MenuCommands CreateMainWindowMenu(QMenuBar* menuBar);

}  // namespace ostrel
