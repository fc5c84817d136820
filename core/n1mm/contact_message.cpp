#include "n1mm/contact_message.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "base/decimal.h"
#include "base/time_text.h"
#include "base/visible_text.h"

// N1MM's broadcast format, element by element, as its documentation gives
// it (quoted in trlinux/trlinux src/logudp.pas; received in
// m0vse/wtkst LoggerIntegrations/N1MM/N1MMContactInfoListener.cs) and as
// real broadcasts show it; the columns behind each, as Not1MM builds these
// messages from its DXLOG rows (mbridak/not1mm not1mm/logwindow.py and its
// fork's not1mm/lib/n1mm.py).

namespace tessaly {
namespace {

enum class Form {
    Text,         // the column's text
    None,         // no column holds it: present and empty
    ContestName,  // DXLOG's own, else ContestInstance's
    Time,         // "yyyy-MM-dd HH:mm:ss", whatever form the log keeps
    Band,         // MHz, written with a point whatever the locale
    RXFreq,       // kHz in the log, units of 10 Hz in the message
    TXFreq,       // the split frequency when there is one, else RXFreq
    Boolean,      // True or False, as N1MM writes it
    ID,           // only when the row has one
};

struct Element {
    std::string_view name;
    Form form;
    LogColumn column = LogColumn::ID;  // for the forms that read one
};

constexpr Element elements[] = {
    {"contestname", Form::ContestName, LogColumn::ContestName},
    {"contestnr", Form::Text, LogColumn::ContestNR},
    // TS in UTC, in the broadcast's own format "yyyy-MM-dd HH:mm:ss",
    // whatever form the log keeps it in (a T, a fraction of a second).
    {"timestamp", Form::Time, LogColumn::TS},
    // The station's call lives in N1MM's settings, not in DXLOG.
    {"mycall", Form::None},
    {"band", Form::Band, LogColumn::Band},
    {"rxfreq", Form::RXFreq, LogColumn::Freq},
    // QSXFreq is 0 unless the contact was split (Not1MM's default; its
    // fork sends txfreq = QSXFreq × 100).
    {"txfreq", Form::TXFreq, LogColumn::QSXFreq},
    {"operator", Form::Text, LogColumn::Operator},
    {"mode", Form::Text, LogColumn::Mode},
    {"call", Form::Text, LogColumn::Call},
    {"countryprefix", Form::Text, LogColumn::CountryPrefix},
    {"wpxprefix", Form::Text, LogColumn::WPXPrefix},
    {"stationprefix", Form::Text, LogColumn::StationPrefix},
    {"continent", Form::Text, LogColumn::Continent},
    {"snt", Form::Text, LogColumn::SNT},
    {"sntnr", Form::Text, LogColumn::SentNr},
    {"rcv", Form::Text, LogColumn::RCV},
    {"rcvnr", Form::Text, LogColumn::NR},
    {"gridsquare", Form::Text, LogColumn::GridSquare},
    {"exchange1", Form::Text, LogColumn::Exchange1},
    {"section", Form::Text, LogColumn::Sect},
    {"comment", Form::Text, LogColumn::Comment},
    {"qth", Form::Text, LogColumn::QTH},
    {"name", Form::Text, LogColumn::Name},
    {"power", Form::Text, LogColumn::Power},
    {"misctext", Form::Text, LogColumn::MiscText},
    {"zone", Form::Text, LogColumn::ZN},
    {"prec", Form::Text, LogColumn::Prec},
    {"ck", Form::Text, LogColumn::CK},
    {"ismultiplier1", Form::Text, LogColumn::IsMultiplier1},
    {"ismultiplier2", Form::Text, LogColumn::IsMultiplier2},
    {"ismultiplier3", Form::Text, LogColumn::IsMultiplier3},
    {"points", Form::Text, LogColumn::Points},
    {"radionr", Form::Text, LogColumn::RadioNR},
    {"RoverLocation", Form::Text, LogColumn::RoverLocation},
    {"RadioInterfaced", Form::Text, LogColumn::RadioInterfaced},
    {"NetworkedCompNr", Form::Text, LogColumn::NetworkedCompNr},
    // 0 or 1 in the log, True or False on the wire.
    {"IsOriginal", Form::Boolean, LogColumn::IsOriginal},
    {"NetBiosName", Form::Text, LogColumn::NetBiosName},
    {"IsRunQSO", Form::Text, LogColumn::IsRunQSO},
    // The computer that sent the broadcast: no column, and no computer
    // sent this one.
    {"StationName", Form::None},
    // Newer versions add the contact's GUID after StationName.
    {"ID", Form::ID, LogColumn::ID},
};

std::optional<std::string> tenHertz(const LogCell& cell) {
    if (!cell.Number || !std::isfinite(*cell.Number) || std::fabs(*cell.Number) > 1e15) return std::nullopt;
    return std::to_string(std::llround(*cell.Number * 100));
}

void appendEscaped(std::string& out, std::string_view raw) {
    const std::string text = VisibleText(raw);
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

std::string valueOf(const Element& e, const LogRow& row, std::string_view contestName) {
    const LogCell& cell = row[e.column];
    switch (e.form) {
        case Form::Text:
        case Form::ID:
            return cell.Text;
        case Form::None:
            return {};
        case Form::ContestName:
            return cell.Text.empty() ? std::string(contestName) : cell.Text;
        case Form::Time: {
            if (cell.Text.size() == 19 && cell.Text[10] == ' ') return cell.Text;  // already so
            const auto at = ParseLogTime(cell.Text);
            if (!at) return cell.Text;
            std::string text = FormatTimeSeconds(*at);  // "2026-11-28T14:02:11Z"
            text[10] = ' ';
            text.pop_back();
            return text;
        }
        case Form::Band:
            return cell.Number ? DecimalText(*cell.Number) : cell.Text;
        case Form::RXFreq:
            return tenHertz(cell).value_or(std::string());
        case Form::TXFreq:
            if (!cell.Present) return {};
            if (cell.Number && *cell.Number > 0) return tenHertz(cell).value_or(std::string());
            return tenHertz(row[LogColumn::Freq]).value_or(std::string());
        case Form::Boolean:
            if (!cell.Number) return cell.Text;
            return *cell.Number != 0 ? "True" : "False";
    }
    return {};
}

}  // namespace

std::string ContactInfoFromRow(const LogRow& row, std::string_view contestName) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<contactinfo>\r\n";
    for (const Element& e : elements) {
        const std::string value = valueOf(e, row, contestName);
        if (e.form == Form::ID && value.empty()) continue;
        xml += '\t';
        xml += '<';
        xml += e.name;
        xml += '>';
        appendEscaped(xml, value);
        xml += "</";
        xml += e.name;
        xml += ">\r\n";
    }
    xml += "</contactinfo>";
    return xml;
}

}  // namespace tessaly
