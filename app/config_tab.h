#pragma once

#include <QScrollArea>
#include <chrono>

#include "agent/agent.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tessaly::app {

class TabHost;

// The Configuração tab: the settings form, saving it, the connection test,
// the choice of N1MM's log, and the help for setting up N1MM Logger+. Scrolls when the window is short.
class ConfigTab final : public QScrollArea {
    Q_OBJECT

public:
    struct Fields {
        QLineEdit* call = nullptr;
        QLineEdit* key = nullptr;
        QLineEdit* server = nullptr;
        QLineEdit* port = nullptr;
        // Who may send contacts: any computer, this PC alone, or those
        // listed in acceptList.
        QComboBox* accept = nullptr;
        QLineEdit* acceptList = nullptr;
        QLineEdit* log = nullptr;  // N1MM's log, optional
        QPushButton* browse = nullptr;
        QLineEdit* station = nullptr;
        QLineEdit* grid = nullptr;
        QLineEdit* lat = nullptr;
        QLineEdit* lon = nullptr;
    };

    // The fields start from the agent's settings.
    ConfigTab(Agent& agent, TabHost& host);

    [[nodiscard]] tessaly::Config readForm() const;
    // Saves the form; a log it names is checked first, off the interface
    // thread and for at most logCheckLimit.
    void saveConfig();
    void testConnection();
    // A file dialog for N1MM's log, in its Databases folder.
    void browseLog();

    static constexpr std::chrono::milliseconds logCheckLimit{5000};

    [[nodiscard]] const Fields& fields() const { return fields_; }

private:
    void apply(tessaly::Config cfg);

    Agent& agent_;
    TabHost& host_;
    Fields fields_;
};

}  // namespace tessaly::app
