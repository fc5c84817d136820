/*
 * Holds the translator locally until it is installed, so a failed load or install frees it and
 * leaves the application as it was.
 */
#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

bool installQtTranslations(QCoreApplication& app) {
    auto translator = std::make_unique<QTranslator>();
    const QString file = u"qtbase_pt_BR.qm"_s;
    // The system's folder is tried only when the embedded copy does not load.
    if (!translator->load(u":/translations/"_s + file) &&
        !translator->load(file, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    if (!QCoreApplication::installTranslator(translator.get())) return false;
    // The application keeps it for as long as it translates.
    translator.release()->setParent(&app);
    return true;
}

}  // namespace tessaly::app
