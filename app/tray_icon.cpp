// The tray icon as a glance at the status: the globe while contacts can
// flow, the globe with a warning mark while a status line shows a failure.
#include "tray_icon.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QSystemTrayIcon>
#include <algorithm>

#include "icons.h"
#include "importance.h"
#include "ui.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

// Drawn on a 16-unit grid, the smallest size a tray shows, and scaled up.
QPixmap withWarningMark(QPixmap pixmap) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = pixmap.width() / 16.0;
    painter.scale(unit, unit);
    const QPolygonF triangle{{QPointF(11, 6.2), QPointF(15.6, 15.2), QPointF(6.4, 15.2)}};
    // The white rim keeps the triangle apart from the blue globe under it.
    painter.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(0xdc, 0x26, 0x26));
    painter.drawPolygon(triangle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(10.25, 9.0, 1.5, 3.4), 0.5, 0.5);
    painter.drawEllipse(QPointF(11, 13.7), 0.8, 0.8);
    painter.end();
    return pixmap;
}

QString elided(const QString& line, qsizetype room) {
    if (line.size() <= room) return line;
    qsizetype cut = std::max<qsizetype>(room - 1, 0);
    if (cut > 0 && line[cut - 1].isHighSurrogate()) --cut;  // never half a character
    return line.left(cut) + u"…"_s;
}

}  // namespace

QIcon warningIcon() {
    const QIcon globe = appIcon();
    QIcon icon;
    for (const QSize& size : globe.availableSizes()) icon.addPixmap(withWarningMark(globe.pixmap(size, 1.0)));
    return icon;
}

QString trayToolTip(const QString& udpLine, const QString& serverLine, const QString& pending) {
    const QString head = u"Tessaly Agent"_s;
    const QString tail = u"Na fila: "_s + pending;
    const qsizetype room = maxTrayToolTip - head.size() - tail.size() - 3;  // three line breaks
    qsizetype udpRoom = udpLine.size();
    qsizetype serverRoom = serverLine.size();
    if (udpRoom + serverRoom > room) {
        // The shorter line stays whole if it takes no more than half.
        const qsizetype half = room / 2;
        if (udpRoom <= half) {
            serverRoom = room - udpRoom;
        } else if (serverRoom <= half) {
            udpRoom = room - serverRoom;
        } else {
            udpRoom = half;
            serverRoom = room - half;
        }
    }
    return head + u'\n' + elided(udpLine, udpRoom) + u'\n' + elided(serverLine, serverRoom) + u'\n' + tail;
}

void Ui::showStateInTray() {
    if (!tray_) return;
    // Warns exactly while a status line shows in the error colour.
    const bool warns =
        importanceOf(status_.udp) == Importance::Danger || importanceOf(status_.server) == Importance::Danger;
    if (warns != trayWarns_) {
        tray_->setIcon(warns ? warningIcon() : appIcon());
        trayWarns_ = warns;
    }
    const QString tip = trayToolTip(status_.udp->text(), status_.server->text(), status_.pending->text());
    if (tip != tray_->toolTip()) tray_->setToolTip(tip);
}

}  // namespace tessaly::app
