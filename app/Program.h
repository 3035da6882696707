// The program's run: its two windows, and the requests to end it from outside.
#pragma once

#include <functional>

class QApplication;
class TForm1;

// Creates the main window and the dialog, shows the main window, runs Started (when given) with
// it, and runs the event loop until the main window closes; returns the loop's result. A request
// to end the program (logout, shutdown, kill, Ctrl+C) closes the main window as the close command
// would, with no one there to answer.
int RunProgram(QApplication& App, const std::function<void(TForm1&)>& Started = {});
