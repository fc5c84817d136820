#include "ui_harness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>

namespace tessaly::test {

void RecordingDialogs::error(QWidget* parent, const QString& text) {
    shown.push_back({Shown::Kind::Error, {}, text, parent});
}

void RecordingDialogs::info(QWidget* parent, const QString& title, const QString& text) {
    shown.push_back({Shown::Kind::Info, title, text, parent});
}

std::function<void()> RecordingDialogs::progress(QWidget* parent, const QString& title) {
    shown.push_back({Shown::Kind::Progress, title, {}, parent});
    return [this, parent, title] { shown.push_back({Shown::Kind::ProgressClosed, title, {}, parent}); };
}

void RecordingDialogs::confirm(QWidget* parent, const QString& title, const QString& text,
                               std::function<void()> onYes) {
    shown.push_back({Shown::Kind::Question, title, text, parent});
    yes = std::move(onYes);
}

void RecordingDialogs::chooseFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                                  std::function<void(const QString&)> onChosen) {
    shown.push_back({Shown::Kind::FileChooser, title, folder + u'|' + filter, parent});
    choose = std::move(onChosen);
}

void RecordingDialogs::attention(QWidget& window) {
    shown.push_back({Shown::Kind::Attention, {}, {}, &window});
}

void RecordingDialogs::notify(QSystemTrayIcon&, const QString& title, const QString& text, app::NotifyIcon icon) {
    shown.push_back({Shown::Kind::Notification, title, text, nullptr, icon});
}

std::vector<Shown> RecordingDialogs::dialogs() const {
    std::vector<Shown> result;
    for (const auto& s : shown)
        if (s.kind == Shown::Kind::Error || s.kind == Shown::Kind::Info) result.push_back(s);
    return result;
}

Config validConfig(const std::string& server, std::int64_t port) {
    return Config{.Callsign = "PY3TST",
                  .APIKey = "tsk_test",
                  .Server = server,
                  .UDPPort = port,
                  .StationName = "PC Run",
                  .Grid = "",
                  .Lat = "",
                  .Lon = "",
                  .N1MMLog = "",
                  .AcceptFrom = ""};
}

Reply json(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Status withRecord(const std::string& visibility, const std::string& mapURL) {
    auto record = std::make_shared<ServerConfig>();
    record->Callsign = "PY3TST";
    record->Visibility = visibility;
    record->MapURL = mapURL;
    Status status;
    status.Server = std::move(record);
    return status;
}

std::string stationJSON(const std::string& callsign, const std::string& visibility, const std::string& mapURL,
                        const std::string& name) {
    return R"({"callsign":")" + callsign + R"(","name":")" + name + R"(","visibility":")" + visibility +
           R"(","delay_minutes":15,"lat":null,"lon":null,"grid":"GG40ab","map_url":")" + mapURL +
           R"(","private_url":null})";
}

UIHarness::UIHarness(std::optional<Config> saved, bool withTray, std::filesystem::path dataDir, app::Dialogs* shownBy)
    : dataDir_(dataDir.empty() ? dir_.path() : std::move(dataDir)) {
    if (saved) {
        auto written = SaveConfig(*saved, dataDir_);
        EXPECT_TRUE(written) << (written ? "" : written.error().Text());
    }
    ui_ = std::make_unique<app::UI>(shownBy != nullptr ? *shownBy : dialogs,
                                    [this](const QUrl& url) { opened.push_back(url); });
    // Each posting shows at once, so a test sees what it just reported.
    ui_->setRefreshInterval(std::chrono::milliseconds(0));
    AgentOptions options;
    options.DataDir = dataDir_;
    options.RequestTimeout = Patience;
    options.OnNotice = ui_->noticeObserver();
    auto agent = NewAgent("0.1.0", ui_->statusObserver(), ui_->logObserver(), options);
    if (!agent) throw std::runtime_error(agent.error().Text());
    ui_->setAgent(std::move(*agent));
    ui_->buildWindow(withTray);
}

UIHarness::~UIHarness() {
    ui_.reset();
    // Drop what was posted to the interface object that no longer exists.
    QCoreApplication::processEvents();
}

void UIHarness::runPosted() {
    QCoreApplication::sendPostedEvents(ui_.get());
}

bool UIHarness::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!predicate()) {
        if (clock.hasExpired(timeout.count())) return false;
        // Runs what arrives for 5 ms, then looks again.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

bool UIHarness::waitForActive(QWidget* window) {
    return waitUntil([window] { return window->isActiveWindow(); });
}

void keyClick(QWidget* widget, Qt::Key key) {
    // The text a keyboard gives with these keys; widgets read the key itself.
    QString text;
    switch (key) {
        case Qt::Key_Tab:
            text = QStringLiteral("\t");
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            text = QStringLiteral("\r");
            break;
        case Qt::Key_Escape:
            text = QStringLiteral("\x1b");
            break;
        case Qt::Key_Space:
            text = QStringLiteral(" ");
            break;
        default:
            break;
    }
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    // The press may close and delete the widget (Escape on a dialog).
    QPointer<QWidget> target = widget;
    QApplication::sendEvent(widget, &press);
    if (target) QApplication::sendEvent(target, &release);
}

std::string keyName(Qt::Key key) {
    return QKeySequence(key).toString().toStdString();
}

std::optional<Shown> UIHarness::waitForDialog() {
    if (!waitUntil([this] { return !dialogs.dialogs().empty(); })) return std::nullopt;
    return dialogs.dialogs().front();
}

}  // namespace tessaly::test
