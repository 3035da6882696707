#include "Program.h"

#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <quorel/Quorel.h>

#include <QApplication>
#include <QSocketNotifier>
#include <memory>

int RunProgram(QApplication& App, const std::function<void(TForm1&)>& Started) {
  QApplication::setApplicationName(QStringLiteral("quorel-demo"));
  // Qt's own dialogs and buttons speak the language of the window.
  InstallTranslations(App);
  // Created first, the main window is the one whose closing ends the program. Leaving scope
  // destroys the dialog, then the main window.
  TForm1 MainWindow;
  TForm2 TextDialog;
  std::unique_ptr<QSocketNotifier> Requests;
  if (const int Fd = quorel::WatchStopRequests(); Fd >= 0) {
    Requests = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Read);
    QObject::connect(Requests.get(), &QSocketNotifier::activated, &MainWindow, [&MainWindow] {
      bool Asked = false;
      while (quorel::TakeStopRequest() != 0) Asked = true;
      if (Asked) MainWindow.CloseUnattended();
    });
  }
  MainWindow.show();
  if (Started) Started(MainWindow);
  return App.exec();
}
