#include "icons.h"

#ifndef TESSALY_ICONS_PNG
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#endif

using namespace Qt::Literals::StringLiterals;

#ifndef TESSALY_ICONS_PNG
// The resources live in a static library: nothing references their
// registration, so the linker would drop it unless it is called by name.
static void initResources() {
    Q_INIT_RESOURCE(resources);
}
#endif

namespace tessaly::app {

namespace {

#ifdef TESSALY_ICONS_PNG
// Renditions made from the SVG files when the program is built, one per size
// (":/icon-16.png", ":/icons/info-16.png", ...).
QIcon loadIcon(const QString& base) {
    QIcon icon;
    for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        icon.addFile(base + u'-' + QString::number(size) + u".png"_s, QSize(size, size));
    }
    return icon;
}
#else
// Rendered here rather than through the SVG icon-engine plugin, so the icons
// show even where that plugin was not deployed.
QIcon loadIcon(const QString& base) {
    static const bool registered = (initResources(), true);
    (void)registered;
    QSvgRenderer renderer(base + u".svg"_s);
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
#endif

}  // namespace

QIcon appIcon() {
    return loadIcon(u":/icon"_s);
}

QIcon namedIcon(const QString& name) {
    return loadIcon(u":/icons/"_s + name);
}

}  // namespace tessaly::app
