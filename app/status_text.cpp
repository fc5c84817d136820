#include "status_text.h"

#include <chrono>

#include <QStringList>

#include "agent/computers.h"
#include "text.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

QString hourMinute(TimePoint t) {
    return text(LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t))).left(5);
}

QString timeAndAge(TimePoint at, TimePoint now) {
    const auto age = std::chrono::floor<std::chrono::seconds>(now - at);
    // A clock set back since makes the age negative: it is still recent.
    const QString ago = age < std::chrono::minutes(1) ? u"menos de 1 min"_s : text(DurationText(age));
    return hourMinute(at) + u" (há "_s + ago + u')';
}

QString catchUpLine(const Status& s) {
    if (!s.LogOn) return {};
    const QString line = u"Log do N1MM: "_s;
    if (!s.LogErr.empty()) return line + text(s.LogErr);
    if (!s.LogChecked) return line + u"verificando…"_s;
    if (s.LogContest.empty()) return line + u"nenhum contato nas últimas 48 horas"_s;
    QString shown = line + u"%1 contatos em %2"_s.arg(QString::number(s.LogContacts), text(s.LogContest));
    if (s.LogUnreadable > 0) shown += u"; %1 linhas ilegíveis ignoradas"_s.arg(s.LogUnreadable);
    if (s.LogRecovered > 0)
        shown += u"; %1 recuperados às %2"_s.arg(QString::number(s.LogRecovered), hourMinute(s.LogRecoveredAt));
    return shown;
}

QString computersLine(const std::vector<ComputerSeen>& computers) {
    if (computers.empty()) return {};
    QStringList each;
    for (const ComputerSeen& c : computers) {
        each << text(ComputerText(c)) + u' ' + QString::number(c.Contacts) +
                    (happened(c.LastContactAt) ? u" · "_s + hourMinute(c.LastContactAt) : QString());
    }
    return u"Computadores: "_s + each.join(u" — "_s);
}

QString clockOffsetText(std::int64_t offsetSeconds) {
    return text(DurationText(std::chrono::seconds(offsetSeconds))) +
           (offsetSeconds > 0 ? u" adiantado"_s : u" atrasado"_s);
}

}  // namespace tessaly::app
