#include "icons.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

using namespace Qt::Literals::StringLiterals;

// The resources live in a static library: nothing references their
// registration, so the linker would drop it unless it is called by name.
static void initResources() {
    Q_INIT_RESOURCE(resources);
}

namespace tessaly::app {

namespace {

// Rendered here rather than through the SVG icon-engine plugin, so the icons
// show even where that plugin was not deployed.
QIcon renderSvg(const QString& path) {
    static const bool registered = (initResources(), true);
    (void)registered;
    QSvgRenderer renderer(path);
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon appIcon() {
    return renderSvg(u":/icon.svg"_s);
}

QIcon namedIcon(const QString& name) {
    return renderSvg(u":/icons/"_s + name + u".svg"_s);
}

}  // namespace tessaly::app
