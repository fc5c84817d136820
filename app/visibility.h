#pragma once

#include <QString>
#include <QStringList>

namespace tessaly::app {

// The map visibilities: label shown to the operator, value the server uses.
// "Público" public, "Com atraso" delayed, "Privado" private.

// The three labels in order: the selector's options.
[[nodiscard]] const QStringList& visibilityOptions();
// Label to value; empty for an unknown label.
[[nodiscard]] QString visibilityValue(const QString& label);
// Value to label; empty for a value that is not one of the three.
[[nodiscard]] QString visibilityLabel(const QString& value);

}  // namespace tessaly::app
