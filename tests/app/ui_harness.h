#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "config_tab.h"
#include "dialogs.h"
#include "status_tab.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "ui.h"

namespace tessaly::test {

// The map server's calls the window's tests answer.
inline constexpr const char* pingPath = "/api/agent/v1/ping";
inline constexpr const char* configPath = "/api/agent/v1/config";

// What the interface showed, in order.
struct Shown {
    enum class Kind { Error, Info, Progress, ProgressClosed, Notification, Question, FileChooser, Attention };
    Kind kind;
    QString title;
    QString text;
    QWidget* parent = nullptr;
    app::NotifyIcon icon = app::NotifyIcon::Program;  // of a notification
};

class RecordingDialogs final : public app::Dialogs {
public:
    void error(QWidget* parent, const QString& text) override;
    void info(QWidget* parent, const QString& title, const QString& text) override;
    [[nodiscard]] std::function<void()> progress(QWidget* parent, const QString& title) override;
    void notify(QSystemTrayIcon& tray, const QString& title, const QString& text, app::NotifyIcon icon) override;
    void attention(QWidget& window) override;
    void confirm(QWidget* parent, const QString& title, const QString& text, std::function<void()> onYes) override;
    // Recorded with "folder|filter" as its text.
    void chooseFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                    std::function<void(const QString&)> onChosen) override;

    std::vector<Shown> shown;
    // What Yes on the last question would do.
    std::function<void()> yes;
    // What choosing a file in the last file dialog would do.
    std::function<void(const QString&)> choose;
    // Error and information dialogs only: what one operator action ended in.
    [[nodiscard]] std::vector<Shown> dialogs() const;
};

// A settings record that validates, pointing at `server`.
[[nodiscard]] Config validConfig(const std::string& server, std::int64_t port = 12060);

// A value made by editing a default one; spares the long aggregate
// initialisers that -Wmissing-field-initializers objects to.
template <class T>
[[nodiscard]] T with(const std::function<void(T&)>& edit) {
    T value{};
    edit(value);
    return value;
}

// A JSON answer of the fake server.
[[nodiscard]] Reply json(std::string body, int status = 200);

// A status carrying a station record with that visibility and map address.
[[nodiscard]] Status withRecord(const std::string& visibility, const std::string& mapURL);

// A station record as the server answers ping and configuration calls.
[[nodiscard]] std::string stationJSON(const std::string& callsign, const std::string& visibility,
                                      const std::string& mapURL, const std::string& name = "Estação de teste");

// Presses and releases `key` on `widget`, as the keyboard would.
void keyClick(QWidget* widget, Qt::Key key);

// The key's name, for a test's trace.
[[nodiscard]] std::string keyName(Qt::Key key);

// The interface built around a real agent whose data lives in a fresh
// temporary directory; nothing is started unless a test does it.
class UIHarness {
public:
    // saved: written to config.json before the agent loads it; dataDir:
    // empty for the harness's own temporary directory; shownBy: what shows
    // the dialogs, null for the recorder `dialogs`.
    explicit UIHarness(std::optional<Config> saved = std::nullopt, bool withTray = false,
                       std::filesystem::path dataDir = {}, app::Dialogs* shownBy = nullptr);
    ~UIHarness();

    app::UI& ui() { return *ui_; }
    Agent& agent() { return ui_->agent(); }
    [[nodiscard]] const std::filesystem::path& dataDir() const { return dataDir_; }

    // Runs what the agent's threads and the background tasks posted so far.
    void runPosted();
    // Spins the event loop until the predicate holds; false on timeout.
    [[nodiscard]] static bool waitUntil(const std::function<bool()>& predicate,
                                        std::chrono::milliseconds timeout = Patience);
    // Spins the event loop until `window` is the active window.
    [[nodiscard]] static bool waitForActive(QWidget* window);
    // Waits for the one dialog an operator action ends in.
    [[nodiscard]] std::optional<Shown> waitForDialog();

    RecordingDialogs dialogs;
    std::vector<QUrl> opened;

private:
    TempDir dir_;
    std::filesystem::path dataDir_;
    std::unique_ptr<app::UI> ui_;
};

}  // namespace tessaly::test
