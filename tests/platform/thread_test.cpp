// The daemon's second thread must never take a signal: the stop signals
// belong to the main loop's wait, and a thread that took one would leave
// that wait uninterrupted for up to half a minute.

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// Outlives the detached thread, which may still be ending when the test
// has read it.
struct MaskReport {
    sigset_t mask;
    std::atomic<bool> ready{false};
};
MaskReport report;

void* reportMask(void*) {
    pthread_sigmask(SIG_BLOCK, nullptr, &report.mask);
    report.ready.store(true);
    report.ready.notify_all();
    return nullptr;
}

TEST(DetachedThreadTest, RunsWithEverySignalBlockedAndLeavesTheStartersMaskAsItWas) {
    sigset_t none;
    sigset_t inherited;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &inherited), 0);

    report.ready.store(false);
    pthread_t handle{};
    const int started = platform::startDetachedThread(reportMask, nullptr, handle);
    sigset_t starterAfter;
    pthread_sigmask(SIG_SETMASK, &inherited, &starterAfter);
    ASSERT_EQ(started, 0);

    report.ready.wait(false);
    const sigset_t threadMask = report.mask;
    for (const int signalNumber : {SIGTERM, SIGQUIT, SIGHUP, SIGINT, SIGUSR1, SIGCHLD, SIGPIPE, SIGALRM}) {
        SCOPED_TRACE(signalNumber);
        EXPECT_EQ(sigismember(&threadMask, signalNumber), 1) << "the thread can take the signal";
        EXPECT_EQ(sigismember(&starterAfter, signalNumber), 0) << "the starter's mask changed";
    }
}

}  // namespace
