#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <limits>
#include <regex>

#include "base/files.h"
#include "main_window.h"
#include "support/fake_server.h"
#include "support/n1mm_log_file.h"
#include "support/udp_sender.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

void fill(const app::ConfigTab::Fields& form, const Config& cfg) {
    form.call->setText(QString::fromStdString(cfg.Callsign));
    form.key->setText(QString::fromStdString(cfg.APIKey));
    form.server->setText(QString::fromStdString(cfg.Server));
    form.port->setText(QString::number(cfg.UDPPort));
    form.station->setText(QString::fromStdString(cfg.StationName));
    form.grid->setText(QString::fromStdString(cfg.Grid));
    form.lat->setText(QString::fromStdString(cfg.Lat));
    form.lon->setText(QString::fromStdString(cfg.Lon));
}

std::size_t countRequests(const FakeServer& server, const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
}

TEST(ConfigTab, FieldsStartFromTheSettingsAndShowTheBuildsDefaults) {
    auto cfg = validConfig("https://mapa.example.org", 23456);
    cfg.Lat = "-29,68";
    UIHarness h(cfg);
    const auto& form = h.ui().configTab()->fields();
    EXPECT_EQ(form.call->text(), u"PY3TST"_s);
    EXPECT_EQ(form.key->text(), u"tsk_test"_s);
    EXPECT_EQ(form.key->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.port->text(), u"23456"_s);
    EXPECT_EQ(form.lat->text(), u"-29,68"_s);
    EXPECT_EQ(form.server->placeholderText(), QString::fromUtf8(TESSALY_DEFAULT_SERVER));
    EXPECT_EQ(form.key->placeholderText(),
              QString::fromUtf8(TESSALY_API_KEY_PREFIX) + u"… (gerada no site, em Config)"_s);
    EXPECT_EQ(form.call->placeholderText(), u"PY3XXX"_s);
    EXPECT_EQ(form.port->placeholderText(), u"12060"_s);
}

TEST(ConfigTab, ReadFormTakesTextsAsTypedAndThePortOnlyAsASignedDecimal) {
    UIHarness h;
    const auto& form = h.ui().configTab()->fields();
    form.call->setText(u" py3tst "_s);
    form.lat->setText(u" -29,68 "_s);
    form.station->setText(u"Estação <1> & \"2\""_s);
    const auto typed = h.ui().configTab()->readForm();
    EXPECT_EQ(typed.Callsign, " py3tst ");
    EXPECT_EQ(typed.Lat, " -29,68 ");
    EXPECT_EQ(typed.StationName, "Estação <1> & \"2\"");

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<QString, std::int64_t>> ports = {
        {u"12060"_s, 12060},
        {u"+80"_s, 80},
        {u"-1"_s, -1},
        {u"007"_s, 7},
        {u"0"_s, 0},
        {u""_s, 0},
        {u"+"_s, 0},
        {u"-"_s, 0},
        {u" 12060"_s, 0},
        {u"12060 "_s, 0},
        {u"12 060"_s, 0},
        {u"+-1"_s, 0},
        {u"1.5"_s, 0},
        {u"0x50"_s, 0},
        {u"１２"_s, 0},  // full-width digits are not decimal digits here
        {u"٣"_s, 0},
        {u"9223372036854775807"_s, max},
        {u"9223372036854775808"_s, max},
        {u"99999999999999999999999"_s, max},
        {u"-9223372036854775808"_s, min},
        {u"-9223372036854775809"_s, min},
        {u"-99999999999999999999999"_s, min},
        {u"99999999999999999999999x"_s, 0},
    };
    for (const auto& [text, port] : ports) {
        form.port->setText(text);
        EXPECT_EQ(h.ui().configTab()->readForm().UDPPort, port) << '"' << text.toStdString() << '"';
    }
}

TEST(ConfigTab, SaveThatDoesNotValidateShowsTheMessageAndSavesNothing) {
    FakeServer server;
    UIHarness h;
    const auto& form = h.ui().configTab()->fields();
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        QString text;
    };
    const std::vector<Case> cases = {
        {"empty callsign", [](Config& c) { c.Callsign.clear(); }, u"informe o indicativo"_s},
        {"latitude without longitude", [](Config& c) { c.Lat = "-29.68"; },
         u"informe latitude E longitude, ou deixe as duas vazias"_s},
        {"port with a blank", {}, u"porta UDP inválida"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.dialogs.shown.clear();
        auto cfg = validConfig(server.url(), freeUDPPort());
        if (c.change) c.change(cfg);
        fill(form, cfg);
        if (!c.change) form.port->setText(form.port->text() + u" "_s);
        const QString typedPort = form.port->text();
        h.ui().configTab()->saveConfig();
        ASSERT_EQ(h.dialogs.shown.size(), 1U);
        EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::Error);
        EXPECT_EQ(h.dialogs.shown[0].text, c.text);
        EXPECT_EQ(h.dialogs.shown[0].parent, h.ui().window());
        EXPECT_EQ(form.port->text(), typedPort);  // the fields keep what was typed
    }
    h.ui().waitForTasks();
    h.runPosted();
    EXPECT_EQ(h.dialogs.shown.size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(h.dataDir() / "config.json"));
    EXPECT_EQ(server.requestCount(), 0U);
}

// "Salvar" checks a log it names off the interface thread, then saves or
// refuses it in an error dialog like the other settings; an empty field
// switches catch-up off without any check.
TEST(ConfigTab, SaveChecksTheN1MMLogFirst) {
    FakeServer server;
    server.reply("GET", pingPath, json(stationJSON("PY3TST", "public", server.url() + "/m/PY3TST")));
    TempDir files;
    N1MMLogFile log(files / "ham.s3db");
    log.close();
    writeFile(files / "notes.s3db", "not a log");
    struct Case {
        const char* name;
        QString typed;
        std::optional<QString> error;  // none: saved
    };
    const std::vector<Case> cases = {
        {"missing", QString::fromStdString(PathText(files / "gone.s3db")),
         u"log do N1MM: arquivo não encontrado: "_s + QString::fromStdString(PathText(files / "gone.s3db"))},
        {"not SQLite", QString::fromStdString(PathText(files / "notes.s3db")),
         u"log do N1MM: não é um banco de dados SQLite"_s},
        {"N1MM's log", QString::fromStdString(PathText(log.path())), std::nullopt},
        {"cleared", u"  "_s, std::nullopt},
    };
    UIHarness h(validConfig(server.url(), freeUDPPort()));
    const auto& form = h.ui().configTab()->fields();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.dialogs.shown.clear();
        form.log->setText(c.typed);
        const auto before = LoadConfig(h.dataDir());
        h.ui().configTab()->saveConfig();
        const auto shown = h.waitForDialog();
        ASSERT_TRUE(shown);
        h.ui().waitForTasks();
        h.runPosted();
        if (c.error) {
            EXPECT_EQ(shown->kind, Shown::Kind::Error);
            EXPECT_EQ(shown->text, *c.error);
            EXPECT_EQ(LoadConfig(h.dataDir()), before);
        } else {
            EXPECT_EQ(shown->kind, Shown::Kind::Info) << shown->text.toStdString();
            EXPECT_EQ(LoadConfig(h.dataDir()).N1MMLog, c.typed.trimmed().toStdString());
        }
    }
}

// Each choice of "Aceitar contatos de" as config.json keeps it; the list
// only while its choice is made, and a wrong address refused as it stands.
TEST(ConfigTab, AcceptFromIsSavedAsChosen) {
    FakeServer server;
    server.reply("GET", pingPath, json(stationJSON("PY3TST", "public", server.url() + "/m/PY3TST")));
    struct Case {
        const char* name;
        int choice;
        QString typed;
        std::optional<QString> error;
        std::string saved;
    } cases[] = {
        {"only these", 2, u" 192.168.1.12, 192.168.1.0/24 "_s, std::nullopt, "192.168.1.12, 192.168.1.0/24"},
        {"this PC", 1, u"192.168.1.12"_s, std::nullopt, "this_pc"},
        {"any", 0, u"192.168.1.12"_s, std::nullopt, ""},
        {"a wrong address", 2, u"192.168.1.300"_s,
         u"Aceitar contatos de: \"192.168.1.300\" não é um endereço IPv4 nem uma faixa (ex.: 192.168.1.12, "
         u"192.168.1.0/24; ou any, this_pc)"_s,
         ""},
        {"none listed", 2, u" "_s,
         u"Aceitar contatos de: informe os endereços dos computadores (ex.: 192.168.1.12, 192.168.1.0/24)"_s, ""},
    };
    UIHarness h(validConfig(server.url(), freeUDPPort()));
    const auto& form = h.ui().configTab()->fields();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.dialogs.shown.clear();
        form.accept->setCurrentIndex(c.choice);
        EXPECT_EQ(form.acceptList->isEnabled(), c.choice == 2);
        form.acceptList->setText(c.typed);
        h.ui().configTab()->saveConfig();
        const auto shown = h.waitForDialog();
        ASSERT_TRUE(shown);
        h.ui().waitForTasks();
        h.runPosted();
        EXPECT_EQ(shown->kind, c.error ? Shown::Kind::Error : Shown::Kind::Info) << shown->text.toStdString();
        if (c.error) {
            EXPECT_EQ(shown->text, *c.error);
        }
        EXPECT_EQ(LoadConfig(h.dataDir()).AcceptFrom, c.saved);
    }
}

// "Procurar…" starts where the log is, or in N1MM's Databases folder, shows
// only logs, and puts the chosen file in the field.
TEST(ConfigTab, BrowseLooksForTheLogAndFillsTheField) {
    UIHarness h;
    const auto& form = h.ui().configTab()->fields();
    form.browse->click();
    ASSERT_EQ(h.dialogs.shown.size(), 1U);
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::FileChooser);
    EXPECT_TRUE(h.dialogs.shown[0].text.endsWith(u"|Log do N1MM (*.s3db)"_s)) << h.dialogs.shown[0].text.toStdString();
    h.dialogs.choose(u"/srv/n1mm/ham.s3db"_s);
    EXPECT_EQ(form.log->text(), QDir::toNativeSeparators(u"/srv/n1mm/ham.s3db"_s));
    form.browse->click();
    const QString folder = QFileInfo(form.log->text()).absolutePath();  // "Z:/srv/n1mm" under Wine
    EXPECT_TRUE(folder.endsWith(u"/srv/n1mm"_s)) << folder.toStdString();
    EXPECT_EQ(h.dialogs.shown.back().text, folder + u"|Log do N1MM (*.s3db)"_s);
}

TEST(ConfigTab, SaveThatCannotWriteTheFileSaysSo) {
    TempDir dir;
    // A directory in the file's place: the replacing rename fails, even for root.
    std::filesystem::create_directories(dir / "config.json" / "occupied");
    UIHarness h(std::nullopt, false, dir.path());
    fill(h.ui().configTab()->fields(), validConfig("http://127.0.0.1:9", freeUDPPort()));
    h.ui().configTab()->saveConfig();
    ASSERT_EQ(h.dialogs.shown.size(), 1U);
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::Error);
    EXPECT_TRUE(h.dialogs.shown[0].text.startsWith(u"não foi possível salvar: "_s))
        << h.dialogs.shown[0].text.toStdString();
    EXPECT_EQ(h.agent().Config().Callsign, "");  // nothing applied
}

struct SaveCase {
    const char* name;
    std::function<void(Config&)> saved;  // before: as the agent loads them
    std::function<void(Config&)> typed;  // then: what the operator types
    std::optional<Reply> positionReply;  // none: no position may be sent
    QString message;
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveOutcome : public testing::TestWithParam<SaveCase> {};

TEST_P(SaveOutcome, EndsInOneDialogAfterTheServerWasAsked) {
    const auto& c = GetParam();
    FakeServer server;
    server.reply("GET", pingPath, json(stationJSON("PY3TST", "public", server.url() + "/m/PY3TST")));
    if (c.positionReply) server.reply("PUT", configPath, *c.positionReply);
    auto saved = validConfig(server.url(), freeUDPPort());
    c.saved(saved);
    UIHarness h(saved);
    auto typed = saved;
    c.typed(typed);
    fill(h.ui().configTab()->fields(), typed);

    h.ui().window()->findChild<QPushButton*>(u"saveButton"_s)->click();
    const auto shown = h.waitForDialog();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, Shown::Kind::Info);
    EXPECT_EQ(shown->title, u"Tessaly Agent"_s);
    EXPECT_EQ(shown->text, c.message);
    EXPECT_EQ(shown->parent, h.ui().window());
    h.ui().waitForTasks();
    h.runPosted();
    EXPECT_EQ(h.dialogs.dialogs().size(), 1U);

    EXPECT_EQ(countRequests(server, "GET", pingPath), 1U);
    EXPECT_EQ(countRequests(server, "PUT", configPath), c.positionReply ? 1U : 0U);
    Config normalised = typed;
    Normalize(normalised);
    EXPECT_EQ(LoadConfig(h.dataDir()), normalised);
    EXPECT_EQ(h.agent().Config(), normalised);
}

const SaveCase saveCases[] = {
    {"StationNameOnly", [](Config& c) { c.Grid = "GG40ab"; }, [](Config& c) { c.StationName = "PC Mult"; },
     std::nullopt, u"Configuração salva."_s},
    {"GridChangedAccepted", [](Config&) {}, [](Config& c) { c.Grid = "GG40ab"; },
     json(stationJSON("PY3TST", "public", "")), u"Configuração salva.\nPosição da estação atualizada no mapa."_s},
    {"LatLonWithDecimalCommasAccepted", [](Config&) {},
     [](Config& c) {
         c.Lat = "-29,68";
         c.Lon = "-51,13";
     },
     json(stationJSON("PY3TST", "public", "")), u"Configuração salva.\nPosição da estação atualizada no mapa."_s},
    {"GridChangedRefused", [](Config&) {}, [](Config& c) { c.Grid = "ZZ99"; },
     json(R"({"detail":"grid inválido"})", 422),
     u"Configuração salva.\nNão foi possível atualizar a posição no servidor: grid inválido (HTTP 422)"_s},
    {"PositionCleared",
     [](Config& c) {
         c.Grid = "GG40ab";
         c.Lat = "-29.68";
         c.Lon = "-51.13";
     },
     [](Config& c) {
         c.Grid.clear();
         c.Lat.clear();
         c.Lon.clear();
     },
     std::nullopt, u"Configuração salva."_s},
};

INSTANTIATE_TEST_SUITE_P(ConfigTab, SaveOutcome, testing::ValuesIn(saveCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ConfigTab, SaveShowsTheNormalisedCallsignAndServerButLeavesTheOtherFields) {
    FakeServer server;
    server.reply("GET", pingPath, json(stationJSON("PY3TST", "public", "")));
    server.reply("PUT", configPath, json(stationJSON("PY3TST", "public", "")));
    UIHarness h;
    auto typed = validConfig(" " + server.url() + "/// ", freeUDPPort());
    typed.Callsign = "  py3tst ";
    typed.Lat = " -29,68";
    typed.Lon = "-51,13 ";
    fill(h.ui().configTab()->fields(), typed);
    h.ui().configTab()->saveConfig();
    const auto& form = h.ui().configTab()->fields();
    EXPECT_EQ(form.call->text(), u"PY3TST"_s);
    EXPECT_EQ(form.server->text(), QString::fromStdString(server.url()));
    EXPECT_EQ(form.lat->text(), u" -29,68"_s);
    EXPECT_EQ(form.lon->text(), u"-51,13 "_s);
    EXPECT_EQ(h.agent().Config().Lat, "-29.68");
    ASSERT_TRUE(h.waitForDialog());
}

TEST(ConfigTab, ConnectionTestUsesTheTypedSettingsAndReportsTheStation) {
    FakeServer server;
    server.reply("GET", pingPath,
                 json(stationJSON("PY3TST", "public", "https://mapa.example.org/m/PY3TST", "Estação Sul")));
    const auto saved = validConfig("http://127.0.0.1:9", freeUDPPort());
    UIHarness h(saved);
    auto typed = validConfig(server.url() + "/", freeUDPPort());
    typed.Callsign = "py3tst";
    fill(h.ui().configTab()->fields(), typed);

    h.ui().window()->findChild<QPushButton*>(u"testButton"_s)->click();
    ASSERT_FALSE(h.dialogs.shown.empty());
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::Progress);
    EXPECT_EQ(h.dialogs.shown[0].title, u"Testando…"_s);
    EXPECT_EQ(h.dialogs.shown[0].parent, h.ui().window());
    const auto shown = h.waitForDialog();
    ASSERT_TRUE(shown);
    ASSERT_EQ(h.dialogs.shown.size(), 3U);
    EXPECT_EQ(h.dialogs.shown[1].kind, Shown::Kind::ProgressClosed);  // gone before the answer shows
    EXPECT_EQ(shown->kind, Shown::Kind::Info);
    EXPECT_EQ(shown->title, u"Conexão OK"_s);
    EXPECT_TRUE(std::regex_match(shown->text.toStdString(),
                                 std::regex("Conectado como PY3TST \\(Estação Sul\\) em [0-9]+ ms\\.\n"
                                            "Mapa: https://mapa\\.example\\.org/m/PY3TST\n"
                                            "Visibilidade: Público")))
        << shown->text.toStdString();

    ASSERT_EQ(server.requestCount(), 1U);
    EXPECT_EQ(server.requests()[0].header("X-Callsign"), "PY3TST");
    // A test changes nothing.
    EXPECT_EQ(h.agent().Config(), saved);
    EXPECT_EQ(LoadConfig(h.dataDir()), saved);
    EXPECT_EQ(h.ui().configTab()->fields().call->text(), u"py3tst"_s);
    h.runPosted();
    EXPECT_TRUE(h.ui().statusTab()->logs()->stringList().isEmpty());
    EXPECT_EQ(h.agent().Status().ServerMsg, "");
}

TEST(ConfigTab, ConnectionTestFailuresSayFalhou) {
    FakeServer server;
    server.reply("GET", pingPath, json(R"({"detail":"Chave de API inválida"})", 401));
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::function<void(const app::ConfigTab::Fields&)> typeIn;
        QString text;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"empty callsign", [](Config& c) { c.Callsign.clear(); }, {}, u"falhou: informe o indicativo"_s, 0},
        {"port with a blank",
         {},
         [](const app::ConfigTab::Fields& f) { f.port->setText(u" 12060"_s); },
         u"falhou: porta UDP inválida"_s,
         0},
        {"refused", {}, {}, u"falhou: Chave de API inválida (HTTP 401)"_s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UIHarness h;
        auto cfg = validConfig(server.url(), freeUDPPort());
        if (c.change) c.change(cfg);
        fill(h.ui().configTab()->fields(), cfg);
        if (c.typeIn) c.typeIn(h.ui().configTab()->fields());
        const auto before = server.requestCount();
        h.ui().configTab()->testConnection();
        const auto shown = h.waitForDialog();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->kind, Shown::Kind::Error);
        EXPECT_EQ(shown->text, c.text);
        ASSERT_GE(h.dialogs.shown.size(), 2U);
        EXPECT_EQ(h.dialogs.shown[1].kind, Shown::Kind::ProgressClosed);
        EXPECT_EQ(server.requestCount() - before, c.requests);
    }
}

}  // namespace
}  // namespace tessaly::test
