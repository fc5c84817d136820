/*
 * Colours a widget's text by role and keeps the colour right when the platform theme changes.
 * setImportance stores the role in a dynamic property, works out the colour from the application's
 * palette and sets it on the widget. One event filter shared by all such widgets reads the role
 * back on a palette change and applies it again.
 */
#include "importance.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace tessaly::app {

namespace {

constexpr const char* propertyName = "importance";

bool darkTheme(const QPalette& palette) {
    // Lightness runs from 0 to 255, so this splits it in the middle: a window background of 240 is
    // light, one of 30 is dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

// The colour is computed from the platform palette when it is set; this
// computes it again when the platform's theme changes.
class ThemeFollower : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            // This does not loop: setting a widget's palette sends PaletteChange, not the
            // ApplicationPaletteChange handled here.
            setImportance(widget, importanceOf(widget));
        }
        // Watches without consuming, so the widget still handles the event itself.
        return false;
    }
};

ThemeFollower* themeFollower() {
    static auto* follower = new ThemeFollower;  // lives as long as the program
    return follower;
}

}  // namespace

QColor importanceColor(Importance importance, const QPalette& palette) {
    const bool dark = darkTheme(palette);
    switch (importance) {
        case Importance::Medium:
            return palette.color(QPalette::Active, QPalette::WindowText);
        case Importance::High:
            return palette.color(QPalette::Active, QPalette::Highlight);
        case Importance::Low:
            return palette.color(QPalette::Disabled, QPalette::WindowText);
        case Importance::Danger:
            return dark ? QColor(0xef, 0x53, 0x50) : QColor(0xc6, 0x28, 0x28);
        case Importance::Warning:
            return dark ? QColor(0xff, 0xb3, 0x00) : QColor(0xb2, 0x6a, 0x00);
        case Importance::Success:
            return dark ? QColor(0x66, 0xbb, 0x6a) : QColor(0x2e, 0x7d, 0x32);
    }
    // Reached only by a value outside the enumerators, which the cast in importanceOf can produce
    // from a foreign property value.
    return palette.color(QPalette::Active, QPalette::WindowText);
}

void setImportance(QWidget* widget, Importance importance) {
    // The property doubles as the mark that the filter is installed, so it must be tested before
    // it is set below.
    if (!widget->property(propertyName).isValid()) widget->installEventFilter(themeFollower());
    widget->setProperty(propertyName, static_cast<int>(importance));
    if (importance == Importance::Medium) {
        // An empty palette resolves nothing itself: the widget follows its
        // parent and the platform again.
        widget->setPalette(QPalette());
        return;
    }
    // Starts from the application's palette for this kind of widget, not the widget's own, so a
    // colour set earlier does not feed into the new one.
    const QColor color = importanceColor(importance, QApplication::palette(widget));
    QPalette palette;
    // The Disabled group is left out, so a disabled button still looks disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::ButtonText, color);
    }
    widget->setPalette(palette);
}

Importance importanceOf(const QWidget* widget) {
    const QVariant value = widget->property(propertyName);
    return value.isValid() ? static_cast<Importance>(value.toInt()) : Importance::Medium;
}

}  // namespace tessaly::app
