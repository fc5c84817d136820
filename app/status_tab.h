#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>

#include "agent/agent.h"
#include "log_model.h"

class QButtonGroup;
class QLabel;
class QPushButton;

namespace tessaly::app {

class TabHost;

// The Status tab's line for contacts held in memory only.
[[nodiscard]] QString heldLine(std::int64_t held);
// And for a record of what was forwarded that the disk refused.
[[nodiscard]] QString recordLine();

// The Status tab: how the listener, the server and the catch-up from N1MM's
// log fare, the counters, the map's visibility and its buttons, and the log.
class StatusTab final : public QWidget {
    Q_OBJECT

public:
    // The labels that change with the status.
    struct Labels {
        QLabel* udp = nullptr;
        QLabel* server = nullptr;
        // When contacts last reached the map, and how long ago.
        QLabel* lastSent = nullptr;
        QLabel* received = nullptr;
        QLabel* sent = nullptr;
        QLabel* pending = nullptr;
        QLabel* last = nullptr;
        // Shown only while contacts are held in memory, their write having
        // failed, or the record of what was forwarded could not be written.
        QLabel* held = nullptr;
        // Shown only while a log of N1MM's is set to catch up from.
        QLabel* log = nullptr;
        // Shown only while contacts came from the log that the port should
        // have brought.
        QLabel* broadcast = nullptr;
        // Shown only while this computer's clock is off the server's.
        QLabel* clock = nullptr;
        // The computers that sent contacts, shown once one has.
        QLabel* computers = nullptr;
    };

    StatusTab(Agent& agent, TabHost& host);

    // The ages in it ("há 9 min") as of now.
    void render(const Status& status, TimePoint now);
    // Puts the newest lines (oldest first) on top, keeping maxLogLines.
    void prependLog(const std::deque<QString>& newest);

    void openMap();
    // The data folder (settings, queue, agent.log) in the file manager.
    void openDataFolder();
    void sendPosition();
    // Puts the contacts set aside in rejected.jsonl back in the queue.
    void resendRejected();

    [[nodiscard]] const Labels& labels() const { return labels_; }
    [[nodiscard]] LogModel* logs() { return &logs_; }
    [[nodiscard]] QButtonGroup* visibility() const { return vis_; }
    // Shown only while rejected.jsonl holds contacts.
    [[nodiscard]] QPushButton* resendButton() const { return resendButton_; }
    // A full pass over N1MM's log at once; shown only while one is set.
    [[nodiscard]] QPushButton* recoverButton() const { return recoverButton_; }
    [[nodiscard]] const QString& mapURL() const { return mapURL_; }
    // Contacts held in memory only, as last rendered.
    [[nodiscard]] std::int64_t held() const { return held_; }

    static constexpr int maxLogLines = 300;

private:
    void onVisibilitySelected(const QString& label);

    Agent& agent_;
    TabHost& host_;
    Labels labels_;
    LogModel logs_;
    QButtonGroup* vis_ = nullptr;
    bool visSetting_ = false;  // true while the program itself selects in vis_
    QPushButton* resendButton_ = nullptr;
    QPushButton* recoverButton_ = nullptr;
    QString mapURL_;
    std::int64_t held_ = 0;
};

}  // namespace tessaly::app
