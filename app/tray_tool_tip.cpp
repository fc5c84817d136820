// The tray's tooltip: the status lines in short, within what Windows shows.
#include "tray_tool_tip.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <vector>

#include "status_text.h"
#include "text.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

// One line of the tooltip: our words, in full and shortened, then the
// outside words, if any, which are cut last.
struct Line {
    QString words{};
    QString terse{};  // empty: as words
    QString outside{};
    // Which go first when there is no room: the last upload's, then the
    // good news'; 0: stays.
    int drop = 0;
    // A problem's line that may give way to a count of those that did.
    bool givesWay = false;
    bool shown = true;
};

constexpr int dropLastSent = 1;
constexpr int dropFine = 2;
// Each outside text keeps at least this much, or all of it, before a
// problem's line gives way: a port's holder or a server's reason most
// often fits in it whole.
constexpr qsizetype causeRoom = 36;

// The outside words on one line of their own.
QString oneLine(const std::string& words) {
    return text(words).replace(u'\n', u' ').replace(u'\r', u' ');
}

// At most `room` units, cut between two characters, never inside one (a
// surrogate pair, an accent over its letter), ending in "…".
QString elided(const QString& words, qsizetype room) {
    if (words.size() <= room) return words;
    if (room <= 0) return {};
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, words);
    characters.setPosition(room - 1);
    if (!characters.isAtBoundary()) characters.toPreviousBoundary();
    return words.left(std::max<qsizetype>(characters.position(), 0)) + u"…"_s;
}

// Shares `room` among texts that want so many units: the shorter stay whole
// while they take no more than an even share.
std::vector<qsizetype> share(const std::vector<qsizetype>& wants, qsizetype room) {
    std::vector<std::size_t> order(wants.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, {}, [&](std::size_t i) { return wants[i]; });
    std::vector<qsizetype> rooms(wants.size());
    room = std::max<qsizetype>(room, 0);
    auto left = static_cast<qsizetype>(wants.size());
    for (std::size_t i : order) {
        rooms[i] = std::min(wants[i], room / left);
        room -= rooms[i];
        --left;
    }
    return rooms;
}

class ToolTip {
public:
    explicit ToolTip(std::vector<Line> lines) : lines_(std::move(lines)) {}

    // Lays the lines out in what they take as they stand, outside words cut
    // to no less than `least` units (or their whole), if they fit.
    [[nodiscard]] std::optional<QString> fit(qsizetype least) const {
        qsizetype ours = -1;  // one line break fewer than lines
        std::vector<qsizetype> wants;
        for (const Line& line : lines_) {
            if (!line.shown) continue;
            ours += 1 + ourWords(line).size();
            if (!line.outside.isEmpty()) wants.push_back(line.outside.size());
        }
        if (givenWay_ > 0) ours += 1 + moreLine().size();
        const auto rooms = share(wants, maxTrayToolTip - ours);
        for (std::size_t i = 0; i < wants.size(); ++i)
            if (rooms[i] < std::min(wants[i], least)) return std::nullopt;
        if (ours + std::accumulate(rooms.begin(), rooms.end(), qsizetype{0}) > maxTrayToolTip) return std::nullopt;

        QStringList shown;
        std::size_t cause = 0;
        bool moreShown = false;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const Line& line = lines_[i];
            if (line.shown)
                shown << ourWords(line) + (line.outside.isEmpty() ? QString() : elided(line.outside, rooms[cause++]));
            // In the place of the problems that gave way, after those left.
            const bool lastProblem = line.givesWay && (i + 1 == lines_.size() || !lines_[i + 1].givesWay);
            if (lastProblem && givenWay_ > 0 && !moreShown) {
                shown << moreLine();
                moreShown = true;
            }
        }
        return shown.join(u'\n');
    }

    // Hides the lines of that rank; false if there were none.
    bool drop(int rank) {
        bool any = false;
        for (Line& line : lines_) {
            if (line.drop == rank && line.shown) {
                line.shown = false;
                any = true;
            }
        }
        return any;
    }

    void shorten() { terse_ = true; }
    // Only the lines of that rank take their short words.
    void shorten(int rank) {
        for (Line& line : lines_)
            if (line.drop == rank && !line.terse.isEmpty()) line.words = line.terse;
    }

    // The least pressing problem still shown gives way; false if none is.
    bool giveWay() {
        for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
            if (line->givesWay && line->shown) {
                line->shown = false;
                ++givenWay_;
                return true;
            }
        }
        return false;
    }

    // Everything as it stands, cut to the limit wherever that falls.
    [[nodiscard]] QString cut() const {
        QStringList shown;
        for (const Line& line : lines_)
            if (line.shown) shown << ourWords(line) + line.outside;
        return elided(shown.join(u'\n'), maxTrayToolTip);
    }

private:
    [[nodiscard]] const QString& ourWords(const Line& line) const {
        return terse_ && !line.terse.isEmpty() ? line.terse : line.words;
    }
    [[nodiscard]] QString moreLine() const { return u"⚠ mais %1 na janela"_s.arg(givenWay_); }

    std::vector<Line> lines_;
    bool terse_ = false;
    int givenWay_ = 0;
};

std::vector<Line> toolTipLines(const Status& s, std::int64_t udpPort, TimePoint now) {
    const QString port = QString::number(udpPort);
    std::vector<Line> lines;
    lines.push_back({.words = u"Tessaly Agent"_s});
    if (s.Listening) {
        lines.push_back({.words = u"✔ UDP "_s + port, .drop = dropFine});
    } else {
        const std::string& why = s.ListenCause.empty() ? s.ListenErr : s.ListenCause;
        if (why.empty())
            lines.push_back({.words = u"✖ Porta UDP %1 fechada"_s.arg(port), .terse = u"✖ UDP %1 fechada"_s.arg(port)});
        else
            lines.push_back({.words = u"✖ Porta UDP %1 fechada: "_s.arg(port),
                             .terse = u"✖ UDP %1: "_s.arg(port),
                             .outside = oneLine(why)});
    }
    if (s.Connected)
        lines.push_back({.words = u"✔ Servidor conectado"_s, .drop = dropFine});
    else if (!s.ServerMsg.empty())
        lines.push_back({.words = u"✖ Servidor: "_s, .outside = oneLine(s.ServerMsg)});
    else
        lines.push_back({.words = u"… Servidor: conectando"_s, .drop = dropFine});

    // Contacts that a crash would lose stay; of the others, the last gives
    // way first.
    if (s.Held > 0)
        lines.push_back({.words = u"⚠ %1 contato(s) não gravados no disco"_s.arg(s.Held),
                         .terse = u"⚠ %1 não gravados"_s.arg(s.Held)});
    const auto problem = [&](QString words, QString terse) {
        lines.push_back({.words = std::move(words), .terse = std::move(terse), .givesWay = true});
    };
    if (!s.RecordErr.empty()) problem(u"⚠ Registro dos envios não gravado"_s, u"⚠ Registro não gravado"_s);
    if (s.BroadcastLost > 0)
        problem(u"⚠ %1 contato(s) não chegaram por UDP"_s.arg(s.BroadcastLost),
                u"⚠ %1 perdidos no UDP"_s.arg(s.BroadcastLost));
    if (s.ClockOffset != 0)
        problem(u"⚠ Relógio "_s + clockOffsetText(s.ClockOffset),
                u"⚠ Relógio "_s + (s.ClockOffset > 0 ? u'+' : u'-') +
                    text(DurationText(std::chrono::seconds(s.ClockOffset))));

    // A station of several computers: how many feed the map.
    if (s.Computers.size() > 1) {
        const auto count = static_cast<qsizetype>(s.Computers.size());
        lines.push_back({.words = u"%1 computadores enviam contatos"_s.arg(count),
                         .terse = u"%1 PCs enviam"_s.arg(count),
                         .drop = dropFine});
    }
    const QString lastSent = happened(s.LastSentAt) ? timeAndAge(s.LastSentAt, now) : u"nenhum"_s;
    lines.push_back({.words = u"Último envio ao mapa: "_s + lastSent,
                     .terse = u"Último envio: "_s + lastSent,
                     .drop = dropLastSent});
    const QString pending = QString::number(s.Pending);
    lines.push_back({.words = u"Na fila: "_s + pending, .terse = u"Fila: "_s + pending});
    return lines;
}

}  // namespace

QString trayToolTip(const Status& status, std::int64_t udpPort, TimePoint now) {
    ToolTip tip(toolTipLines(status, udpPort, now));
    constexpr qsizetype whole = maxTrayToolTip;
    if (auto fits = tip.fit(whole)) return *fits;
    tip.shorten(dropLastSent);
    if (auto fits = tip.fit(whole)) return *fits;
    for (int rank : {dropLastSent, dropFine})
        if (tip.drop(rank))
            if (auto fits = tip.fit(whole)) return *fits;
    tip.shorten();
    if (auto fits = tip.fit(whole)) return *fits;
    if (auto fits = tip.fit(causeRoom)) return *fits;
    while (tip.giveWay())
        if (auto fits = tip.fit(causeRoom)) return *fits;
    if (auto fits = tip.fit(0)) return *fits;
    return tip.cut();
}

}  // namespace tessaly::app
