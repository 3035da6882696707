/*
 * Finds Qt's qtbase catalogue by locale and registers it with the application.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallTranslations(QCoreApplication& App) {
  // installTranslator takes no ownership; App, as parent, keeps the translator alive.
  auto* Translator = new QTranslator(&App);
  const QLocale TraditionalChinese(QLocale::Chinese, QLocale::TraditionalChineseScript,
                                   QLocale::Taiwan);
  if (!Translator->load(TraditionalChinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // Otherwise the empty translator would stay until App goes.
    delete Translator;
    return false;
  }
  return QCoreApplication::installTranslator(Translator);
}
