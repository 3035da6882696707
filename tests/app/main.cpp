#include "Translations.h"

#include <QApplication>
#include <QByteArray>
#include <QTemporaryFile>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
  // The windows need no screen; run them offscreen unless told otherwise, on a screen as large as
  // a desktop's (the platform's own is 800 x 600, smaller than the main window's place needs).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryFile Screens;
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && Screens.open()) {
    Screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                   "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    Screens.flush();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(Screens.fileName()));
  }
  QApplication App(argc, argv);
  // As the program does: Qt's own texts in Traditional Chinese.
  InstallTranslations(App);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
