// The demonstration program: the main window and the text exchange dialog.
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  QApplication App(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quorel-demo"));
  // Qt's own dialogs and buttons speak the language of the window.
  InstallTranslations(App);
  // Created first, the main window is the one whose closing ends the program. Leaving scope
  // destroys the dialog, then the main window, whose store saves itself when auto-save is on.
  TForm1 MainWindow;
  TForm2 TextDialog;
  MainWindow.show();
  return App.exec();
}
