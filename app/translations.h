#pragma once

class QCoreApplication;

namespace tessaly::app {

// Puts Qt's own texts (context menus, dialog buttons) into Brazilian
// Portuguese, whatever the system's language: the program speaks only that.
// Takes the copy embedded as ":/translations/qtbase_pt_BR.qm" when the build
// holds one (its resource must be registered by then), else the system's Qt
// translations. False when neither loads: Qt's texts then stay in English.
bool installQtTranslations(QCoreApplication& app);

}  // namespace tessaly::app
