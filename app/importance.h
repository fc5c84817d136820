#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace tessaly::app {

// The colour role of a label's or button's text.
enum class Importance { Medium, High, Low, Danger, Warning, Success };

// The text colour of a role under the given (platform) palette: the normal
// text, the highlight, the disabled-text colour, or red, amber and green in
// shades that stay readable on light and dark themes alike.
[[nodiscard]] QColor importanceColor(Importance importance, const QPalette& palette);

// Colours the widget's text; the role is kept in the property "importance"
// so it can be read back.
void setImportance(QWidget* widget, Importance importance);
[[nodiscard]] Importance importanceOf(const QWidget* widget);

}  // namespace tessaly::app
