// The tray icon as a glance at the status: the globe while contacts can
// flow, the globe with a warning mark while they do not, or may not.
#include "tray_icon.h"

#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "icons.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

// Laid out on a 16-unit grid, the smallest size a tray shows: a red badge
// with a white "!" over the globe's lower right. The "!" sits on whole
// pixels at every size, so it stays sharp at 16.
QPixmap withWarningMark(QPixmap pixmap) {
    const qreal unit = pixmap.width() / 16.0;
    const auto px = [unit](qreal units) { return std::round(units * unit); };
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The white rim keeps the badge apart from the blue globe under it.
    painter.setPen(QPen(Qt::white, 1.2 * unit));
    painter.setBrush(QColor(0xdc, 0x26, 0x26));
    painter.drawEllipse(QPointF(11.5 * unit, 11.5 * unit), 4.4 * unit, 4.4 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const qreal left = px(11);
    const qreal width = std::max<qreal>(px(12) - left, 1);
    painter.drawRect(QRectF(left, px(8), width, px(12) - px(8)));
    painter.drawRect(QRectF(left, px(13), width, px(14.5) - px(13)));
    painter.end();
    return pixmap;
}

}  // namespace

QIcon warningIcon() {
    const QIcon globe = appIcon();
    QIcon icon;
    // Every size a tray asks for at 100 % to 200 %, whatever sizes the globe
    // itself holds: the mark is drawn at each, never scaled down.
    for (int size : {16, 20, 22, 24, 32, 40, 48, 64, 128, 256}) {
        QPixmap pixmap = globe.pixmap(QSize(size, size), 1.0);
        if (!pixmap.isNull()) icon.addPixmap(withWarningMark(std::move(pixmap)));
    }
    return icon;
}

bool trayWarns(const Status& s) {
    return !s.Listening || (!s.Connected && !s.ServerMsg.empty()) || s.Held > 0 || !s.RecordErr.empty() ||
           s.BroadcastLost > 0 || s.ClockOffset != 0;
}

}  // namespace tessaly::app
