// Qt's own texts (standard buttons, file dialogs) in Traditional Chinese, as the window is.
#pragma once

class QCoreApplication;

// Installs Qt's zh_TW translation into App; false when it is not installed on this system.
bool InstallTranslations(QCoreApplication& App);
