#pragma once

#include <QScrollArea>

#include "agent/agent.h"

class QLineEdit;

namespace tessaly::app {

class TabHost;

// The Configuração tab: the settings form, saving it, the connection test,
// and the help for setting up N1MM Logger+. Scrolls when the window is short.
class ConfigTab final : public QScrollArea {
    Q_OBJECT

public:
    struct Fields {
        QLineEdit* call = nullptr;
        QLineEdit* key = nullptr;
        QLineEdit* server = nullptr;
        QLineEdit* port = nullptr;
        QLineEdit* station = nullptr;
        QLineEdit* grid = nullptr;
        QLineEdit* lat = nullptr;
        QLineEdit* lon = nullptr;
    };

    // The fields start from the agent's settings.
    ConfigTab(Agent& agent, TabHost& host);

    [[nodiscard]] tessaly::Config readForm() const;
    void saveConfig();
    void testConnection();

    [[nodiscard]] const Fields& fields() const { return fields_; }

private:
    Agent& agent_;
    TabHost& host_;
    Fields fields_;
};

}  // namespace tessaly::app
