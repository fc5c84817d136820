#pragma once

#include <QString>
#include <functional>

class QSystemTrayIcon;
class QWidget;

namespace tessaly::app {

// The mark beside a desktop notification: the program's own icon, or the
// system's for news or for a warning.
enum class NotifyIcon { Program, Information, Warning };

// What the interface shows the operator outside its own widgets. The program
// uses message boxes and the tray; tests put a recorder in its place so they
// can read what was shown without hunting for top-level windows.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void error(QWidget* parent, const QString& text) = 0;
    virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
    // A modal dialog without buttons holding an endless progress bar; the
    // returned function closes it.
    [[nodiscard]] virtual std::function<void()> progress(QWidget* parent, const QString& title) = 0;
    // A yes/no question; No is the default and what Escape answers. Does not
    // block: onYes runs later, on Yes only.
    virtual void confirm(QWidget* parent, const QString& title, const QString& text, std::function<void()> onYes) = 0;
    // Asks for an existing file, starting in folder, showing those the
    // filter names. Does not block: onChosen runs later, with the file, if
    // one was chosen.
    virtual void chooseFile(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                            std::function<void(const QString&)> onChosen) = 0;
    // A desktop notification from the tray icon, never a window of its own:
    // it takes no focus from the program the operator is typing in.
    virtual void notify(QSystemTrayIcon& tray, const QString& title, const QString& text, NotifyIcon icon) = 0;
    // Where there is no tray: the window's taskbar entry asks for attention
    // until the operator looks; nothing comes forward.
    virtual void attention(QWidget& window) = 0;
};

}  // namespace tessaly::app
