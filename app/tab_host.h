#pragma once

#include <functional>

class QUrl;

namespace tessaly::app {

class Dialogs;

// What a tab of the window needs from the window around it.
class TabHost {
public:
    virtual ~TabHost() = default;

    // A short task that calls the agent and never touches a widget; the
    // window waits for it before any widget or the agent goes away.
    virtual void runInBackground(std::function<void()> task) = 0;
    // Queues work for the interface thread and returns at once; dropped if
    // the window goes away first.
    virtual void post(std::function<void()> work) = 0;
    virtual Dialogs& dialogs() = 0;
    virtual void openURL(const QUrl& url) = 0;
};

}  // namespace tessaly::app
