// Tessaly Agent: receives N1MM Logger+ broadcasts and forwards them to the
// station's map server; one window, two tabs, a tray icon.
#include <QApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QWidget>

#include "agent/agent.h"
#include "icons.h"
#include "message_box_dialogs.h"
#include "signal_bridge.h"
#include "ui.h"

using namespace Qt::Literals::StringLiterals;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Tessaly Agent"_s);
    QApplication::setApplicationVersion(QString::fromUtf8(TESSALY_VERSION));
    QApplication::setOrganizationDomain(u"tessaly.com.br"_s);
    QApplication::setDesktopFileName(u"br.com.tessaly.agent"_s);
    QApplication::setWindowIcon(tessaly::app::appIcon());
    // As the tray's "Sair": exit() ends the loop even with the window hidden.
    tessaly::app::SignalBridge signalBridge([] { QCoreApplication::exit(0); });

    tessaly::app::MessageBoxDialogs dialogs;
    tessaly::app::Ui ui(dialogs, [](const QUrl& url) { QDesktopServices::openUrl(url); });

    auto agent = tessaly::NewAgent(TESSALY_VERSION, ui.statusObserver(), ui.logObserver());
    if (!agent) {
        // Nothing can run without the data directory: say why and end when
        // the operator closes the window.
        QWidget failed;
        failed.setWindowTitle(u"Tessaly Agent"_s);
        failed.show();
        dialogs.error(&failed, QString::fromStdString(agent.error().text()));
        QApplication::exec();
        return 1;
    }
    ui.setAgent(std::move(*agent));
    ui.buildWindow(QSystemTrayIcon::isSystemTrayAvailable());
    ui.start();
    const int code = QApplication::exec();
    ui.stop();
    return code;
}
