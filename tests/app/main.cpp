#include "Translations.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
  // The windows need no screen; run them offscreen unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  // As the program does: Qt's own texts in Traditional Chinese.
  InstallTranslations(App);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
