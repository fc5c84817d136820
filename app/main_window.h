#pragma once

#include <QMainWindow>
#include <functional>

namespace tessaly::app {

// The main window; its close can be taken over (hide to the tray).
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    using CloseHandler = std::function<void(QCloseEvent*)>;

    MainWindow();

    // Called on every attempt to close; without one the window closes.
    void setCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CloseHandler closeHandler_;
};

}  // namespace tessaly::app
