/*
 * Translates visibility labels to values and back by searching one fixed table, whose row order is
 * also the order of the options.
 */
#include "visibility.h"

#include <array>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

const std::array<std::pair<QString, QString>, 3>& table() {
    // Built on first use and kept, so the returned reference stays valid.
    static const std::array<std::pair<QString, QString>, 3> rows{{
        {u"Público"_s, u"public"_s},
        {u"Com atraso"_s, u"delayed"_s},
        {u"Privado"_s, u"private"_s},
    }};
    return rows;
}

}  // namespace

const QStringList& visibilityOptions() {
    static const QStringList options = [] {
        QStringList labels;
        for (const auto& [label, value] : table()) labels << label;
        return labels;
    }();
    return options;
}

// Matches exactly: "Privado" gives "private", but "privado" gives an empty string.
QString visibilityValue(const QString& label) {
    for (const auto& [l, value] : table())
        if (l == label) return value;
    return {};
}

QString visibilityLabel(const QString& value) {
    for (const auto& [label, v] : table())
        if (v == value) return label;
    return {};
}

}  // namespace tessaly::app
