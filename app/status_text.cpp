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
