// Tessaly Agent: receives N1MM Logger+ broadcasts and forwards them to the
// station's map server; one window, two tabs, a tray icon.
#include <QApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/agent.h"
#include "base/instance_lock.h"
#include "config/config.h"
#include "icons.h"
#include "log/log_file.h"
#include "message_box_dialogs.h"
#include "signal_bridge.h"
#include "single_instance.h"
#include "translations.h"
#include "ui.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Nothing can run: say why and end when the operator closes the window.
int fail(tessaly::app::Dialogs& dialogs, QWidget& failed, const std::string& text) {
    failed.setWindowTitle(u"Tessaly Agent"_s);
    failed.show();
    dialogs.error(&failed, QString::fromStdString(text));
    QApplication::exec();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tessaly::app::installQtTranslations(app);
    QApplication::setApplicationName(u"Tessaly Agent"_s);
    QApplication::setApplicationVersion(QString::fromUtf8(TESSALY_VERSION));
    QApplication::setOrganizationDomain(u"tessaly.com.br"_s);
    QApplication::setDesktopFileName(u"br.com.tessaly.agent"_s);
    QApplication::setWindowIcon(tessaly::app::appIcon());
    // As the tray's "Sair": exit() ends the loop even with the window hidden.
    tessaly::app::SignalBridge signalBridge([] { QCoreApplication::exit(0); });
    tessaly::app::MessageBoxDialogs dialogs;
    QWidget failed;  // the window behind an error that keeps the agent from running
    // Started with the session (the installer's "Iniciar com o Windows", the
    // autostart entry): quietly, in the tray.
    const bool minimized = QApplication::arguments().contains(u"--minimized"_s);

    // One agent per data directory, taken before anything opens its files or
    // the UDP port, and held until the program ends.
    const auto dataDir = tessaly::DataDir();
    auto lock = tessaly::InstanceLock::Acquire(dataDir);
    // Named once the directory exists, as every start then names it.
    const QString serverName = tessaly::app::instanceServerName(dataDir);
    if (!lock && lock.error().Reason == tessaly::LockError::Kind::HeldByAnother) {
        // Started with the session while an agent already runs on this
        // folder: nothing to show, nothing to say.
        if (minimized) return 0;
        // Started again, most likely with the window hidden in the tray:
        // the running program shows it, and this one has nothing to do.
        if (tessaly::app::askToShow(serverName)) return 0;
        // tessaly-agentd has no window to show.
        return fail(dialogs, failed,
                    lock.error().Failure.Text() + ". Ele não respondeu ao pedido de mostrar a janela; " +
                        "se for o tessaly-agentd, ele não tem janela.");
    }
    if (!lock) return fail(dialogs, failed, lock.error().Failure.Text());

    // Before the interface, which stops the agent: the agent logs until then.
    tessaly::LogFile logFile(dataDir / "agent.log");
    tessaly::app::UI ui(dialogs, [](const QUrl& url) { QDesktopServices::openUrl(url); });

    // Listening at once: a second start may already be asking.
    tessaly::app::ShowServer showServer([&ui, &failed] {
        if (ui.window()) {
            ui.showWindow();
        } else if (failed.isVisible()) {
            failed.raise();
            failed.activateWindow();
        }
    });
    if (auto listening = showServer.listen(serverName); !listening) {
        // Not fatal: a second start then says that this one is running.
        std::fprintf(stderr, "Tessaly Agent: %s\n", listening.error().Text().c_str());
    }

    tessaly::AgentOptions options;
    options.DataDir = dataDir;
    options.OnNotice = ui.noticeObserver();
    auto agent = tessaly::NewAgent(
        TESSALY_VERSION, ui.statusObserver(),
        [&logFile, show = ui.logObserver()](const std::string& line) {
            logFile.Write(line);
            show(line);
        },
        std::move(options));
    if (!agent) return fail(dialogs, failed, agent.error().Text());
    ui.setAgent(std::move(*agent));
    ui.buildWindow(QSystemTrayIcon::isSystemTrayAvailable());
    // A Windows shutdown or log-off ends the process right after this signal,
    // without returning from exec(): the agent stops here, so that nothing is
    // cut in the middle of a queue write.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &ui, [&ui] { ui.stop(); });
    if (auto started = ui.start(minimized); !started) {
        // What came while the queue was read is held: tried on disk a few
        // seconds more, as at a quit, and its loss said.
        ui.stop();
        std::string why = started.error().Text();
        if (const std::size_t lost = ui.agent().SaveHeld(std::chrono::seconds(5)); lost > 0) {
            why += "\n\n" + std::to_string(lost) +
                   " contato(s) recebidos enquanto a fila era lida não puderam ser "
                   "gravados no disco e se perderam.";
        }
        return fail(dialogs, failed, why);
    }
    const int code = QApplication::exec();
    ui.stop();
    return code;
}
