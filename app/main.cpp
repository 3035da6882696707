// The demonstration program: the main window and the text exchange dialog.
#include "Program.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  QApplication App(argc, argv);
  return RunProgram(App);
}
