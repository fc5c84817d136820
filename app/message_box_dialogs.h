#pragma once

#include "dialogs.h"

namespace tessaly::app {

// The program's dialogs: message boxes that do not block the caller, so a
// dialog posted by a background task never nests an event loop.
class MessageBoxDialogs final : public Dialogs {
public:
    void error(QWidget* parent, const QString& text) override;
    void info(QWidget* parent, const QString& title, const QString& text) override;
    [[nodiscard]] std::function<void()> progress(QWidget* parent, const QString& title) override;
    void confirm(QWidget* parent, const QString& title, const QString& text, std::function<void()> onYes) override;
    void chooseFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                    std::function<void(const QString&)> onChosen) override;
    void notify(QSystemTrayIcon& tray, const QString& title, const QString& text, NotifyIcon icon) override;
    void attention(QWidget& window) override;
};

}  // namespace tessaly::app
