#include "check.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "agent/catch_up.h"
#include "api/client.h"
#include "base/files.h"
#include "base/visible_text.h"
#include "config/allow_list.h"
#include "config/config.h"
#include "n1mm/log_reader.h"

namespace tessaly::daemon {

namespace {

namespace fs = std::filesystem;

// As the Configuração tab names them; empty for a value it does not know.
std::string visibilityLabel(std::string_view value) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> labels{{
        {"public", "Público"},
        {"delayed", "Com atraso"},
        {"private", "Privado"},
    }};
    for (const auto& [v, label] : labels)
        if (v == value) return std::string(label);
    return {};
}

// What the check writes: control characters made visible (a server's texts
// reach a terminal) and the key cut out wherever it appears.
class Printer {
public:
    Printer(std::string program, std::string key, std::FILE* out, std::FILE* err)
        : program_(std::move(program)), key_(std::move(key)), out_(out), err_(err) {}

    void say(std::string_view line) const { put(out_, line); }
    void fail(std::string_view line) const { put(err_, program_ + ": " + std::string(line)); }

private:
    void put(std::FILE* to, std::string_view line) const {
        std::string text = VisibleText(line);
        if (!key_.empty()) {
            for (auto at = text.find(key_); at != std::string::npos; at = text.find(key_, at + 3))
                text.replace(at, key_.size(), "***");
        }
        std::fputs(text.c_str(), to);
        std::fputc('\n', to);
        std::fflush(to);
    }

    std::string program_;
    std::string key_;
    std::FILE* out_;
    std::FILE* err_;
};

// N1MM's log, when it is set: a warning at most, as a log that cannot be
// read stops nothing. The contest is the one catch-up takes.
void reportLog(const Printer& print, const Config& cfg) {
    if (cfg.N1MMLog.empty()) return;
    const auto warn = [&](const std::string& why) {
        print.say("AVISO: log do N1MM (" + cfg.N1MMLog + "): " + why +
                  "; nada será recuperado dele até que se possa ler");
    };
    auto log = LogReader::Open(PathFromText(cfg.N1MMLog), std::chrono::seconds(2));
    if (!log) return warn(log.error().Text());
    auto survey = SurveyLog(**log, NowUTC());
    if (!survey) return warn(survey.error().Text());
    if (!survey->Taken) {
        print.say("Log do N1MM: nenhum contato nas últimas 48 horas; nada a recuperar");
        return;
    }
    std::string line = "Log do N1MM: " + std::to_string(survey->Rows) + " contatos em " + survey->Contest +
                       ", o último em " + survey->Taken->TS + " UTC";
    if (survey->Unreadable > 0) line += "; " + std::to_string(survey->Unreadable) + " linhas ilegíveis ignoradas";
    print.say(line);
}

}  // namespace

CheckOutcome runCheck(const fs::path& dir, const std::string& program, const std::string& version, std::FILE* out,
                      std::FILE* err) {
    const fs::path file = dir / "config.json";
    // LoadConfig takes an unreadable file for a missing one; here the
    // difference is the answer.
    auto exists = ReadFileChunks(file, [](std::string_view) {});
    if (!exists) {
        Printer(program, {}, out, err).fail("não foi possível ler as configurações: " + exists.error().Text());
        return CheckOutcome::Unreadable;
    }
    // As the service takes them: as loaded, not cleaned up.
    const Config cfg = LoadConfig(dir);
    const Printer print(program, cfg.APIKey, out, err);
    print.say("Pasta de dados: " + PathText(dir));
    if (!*exists) print.say(PathText(file) + " não existe: valem as configurações padrão");

    if (auto valid = Validate(cfg); !valid) {
        print.fail("as configurações em " + PathText(file) + " não são válidas: " + valid.error().Text());
        return CheckOutcome::SettingsInvalid;
    }
    reportLog(print, cfg);
    // Valid by now: absent, it is any computer.
    if (const auto allowed = AllowList::Parse(cfg.AcceptFrom)) {
        print.say("Aceitar contatos de: " + allowed->Describe() +
                  (allowed->ThisPCAlone() ? " (porta ligada a 127.0.0.1)" : ""));
    }
    print.say("Configurações válidas. Testando a conexão com " + cfg.Server + " como " + cfg.Callsign + "…");
    if (SendsKeyInClearText(cfg.Server))
        print.say("AVISO: servidor sem HTTPS; a chave de API trafega sem criptografia");

    const auto started = std::chrono::steady_clock::now();
    auto answer = NewClient(cfg, version).Ping();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!answer) {
        print.fail(Error::Wrap("falhou: ", answer.error()).Text());
        print.fail("o teste levou " + std::to_string(ms) + " ms");
        return CheckOutcome::ServerFailed;
    }
    print.say("Conectado como " + answer->Callsign + " (" + answer->Name + ") em " + std::to_string(ms) + " ms.");
    print.say("Mapa: " + answer->MapURL);
    print.say("Visibilidade: " + visibilityLabel(answer->Visibility));
    return CheckOutcome::Answered;
}

}  // namespace tessaly::daemon
