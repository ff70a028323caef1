// The daemon's signals: which ones it ignores, the stop signals' handler,
// and the one wait that lets the stop signals through.

#include <poll.h>

#include <csignal>
#include <initializer_list>

#include "platform/platform.h"

namespace platform {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int) {
    stopSignal = 1;
}

void setDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a stop signal must cut the main loop's wait short.
    action.sa_flags = 0;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void setSignalDispositions() {
    stopSignal = 0;
    for (const int ignored : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE, SIGHUP})
        setDisposition(ignored, SIG_IGN);
    setDisposition(SIGQUIT, onStopSignal);
    setDisposition(SIGTERM, onStopSignal);
}

bool stopSignalled() {
    return stopSignal != 0;
}

StopSignalGate::StopSignalGate() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &inheritedMask_);
    waitMask_ = inheritedMask_;
    sigdelset(&waitMask_, SIGTERM);
    sigdelset(&waitMask_, SIGQUIT);
}

StopSignalGate::~StopSignalGate() {
    pthread_sigmask(SIG_SETMASK, &inheritedMask_, nullptr);
}

bool StopSignalGate::waitReadable(int fd, double seconds) const {
    pollfd ready{fd, POLLIN, 0};
    const auto whole = static_cast<time_t>(seconds);
    const timespec timeout{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    return ppoll(&ready, 1, &timeout, &waitMask_) > 0;
}

}  // namespace platform
