// The program as it runs, made to reach a given state for the tests that drive it as a process.
//   quorel-app-helper edit FILE SECTION KEY VALUE   opens FILE through the open command, writes
//                                                   VALUE, prints "ready", runs until it ends
//   quorel-app-helper place                         prints the main window's frame and the
//                                                   screen's free area as "x y w h x y w h"
#include "FileChooser.h"
#include "Memo.h"
#include "Program.h"
#include "Unit1.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
  QApplication App(argc, argv);
  const QStringList Args = App.arguments();
  if (Args.size() == 6 && Args[1] == "edit") {
    const QString File = Args[2];
    SetFileChooser([File](const TFileDialog&, QWidget*) { return std::optional<QString>(File); });
    return RunProgram(App, [&Args](TForm1& W) {
      W.Button1->click();
      W.edSection->setText(Args[3]);
      W.edKey->setText(Args[4]);
      W.mmValue->SetText(Args[5].toStdString());
      W.Button5->click();
      std::printf("ready\n");
      std::fflush(stdout);
    });
  }
  if (Args.size() == 2 && Args[1] == "place") {
    return RunProgram(App, [](TForm1& W) {
      QTimer::singleShot(0, &W, [&W] {
        const QRect F = W.frameGeometry(), R = W.screen()->availableGeometry();
        std::printf("%d %d %d %d %d %d %d %d\n", F.x(), F.y(), F.width(), F.height(), R.x(), R.y(),
                    R.width(), R.height());
        std::fflush(stdout);
        W.CloseUnattended();
      });
    });
  }
  std::fprintf(stderr, "usage: quorel-app-helper edit FILE SECTION KEY VALUE | place\n");
  return 2;
}
