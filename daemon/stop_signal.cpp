#include "stop_signal.h"

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaly::daemon {
namespace {

std::mutex mu;
std::condition_variable cv;
std::string requested;  // the event's name; empty until one arrives
bool hasStopped = false;

BOOL WINAPI onConsoleEvent(DWORD type) {
    const char* name = nullptr;
    switch (type) {
        case CTRL_C_EVENT:
            name = "Ctrl+C";
            break;
        case CTRL_BREAK_EVENT:
            name = "Ctrl+Break";
            break;
        case CTRL_CLOSE_EVENT:
            name = "janela fechada";
            break;
        case CTRL_SHUTDOWN_EVENT:
            name = "desligamento do sistema";
            break;
        // Logoff does not say whose: a console program is not told to stop by it.
        default:
            return FALSE;
    }
    std::unique_lock lock(mu);
    if (requested.empty()) requested = name;
    cv.notify_all();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns; Windows allows about 5 s.
        cv.wait_for(lock, std::chrono::seconds(4), [] { return hasStopped; });
    }
    return TRUE;
}

}  // namespace

StopSignal::StopSignal() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

std::string StopSignal::wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return !requested.empty(); });
    return requested;
}

void StopSignal::stopped() {
    {
        std::lock_guard lock(mu);
        hasStopped = true;
    }
    cv.notify_all();
}

}  // namespace tessaly::daemon

#else

#include <pthread.h>
#include <signal.h>

namespace tessaly::daemon {
namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignal::StopSignal() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The threads are gone by now (the agent has stopped); the signals stay
// blocked in this one until the program ends, so a second signal after
// wait() does not cut the orderly stop short.
StopSignal::~StopSignal() = default;

std::string StopSignal::wait() {
    const sigset_t set = stopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void StopSignal::stopped() {}

}  // namespace tessaly::daemon

#endif
