#include "alert/limit_alert.h"

#include "alert/alert_texts.h"
#include "platform/platform.h"

std::atomic<pthread_t> alertThread{0};

namespace {

std::function<int()> starterOverride;
std::function<void()> publicationHook;

void putPreferredLanguagesInForce() {
    const platform::PropertyList preferences = platform::loadPropertyList(platform::hostPath(GLOBAL_PREFERENCES_PATH));
    platform::setPreferredLanguages(preferences ? preferences.value(PREFERRED_LANGUAGES_KEY) : nullptr);
}

// The starter publishes the handle after the thread start has returned, so
// a thread whose alert returns at once can get here first. Clearing before
// the publication would leave the handle set for good: wait for it.
void clearOwnHandle(std::atomic<pthread_t>& handle) {
    const pthread_t self = pthread_self();
    for (pthread_t seen = handle.load(); seen != self; seen = handle.load())
        handle.wait(seen);
    handle.store(0);
}

}  // namespace

// The thread ends by returning its null result, which is pthread_exit's
// effect without the forced unwinding that would load the unwinder library
// into the daemon for good.
void* limitAlertThread(void* handleAddress) {
    if (handleAddress == nullptr)
        return nullptr;
    auto& handle = *static_cast<std::atomic<pthread_t>*>(handleAddress);
    putPreferredLanguagesInForce();
    // The outcome changes nothing: an alert that could not be shown leaves
    // its category spent, like a dismissed one.
    platform::displayAlert(localizedAlertTexts());
    clearOwnHandle(handle);
    return nullptr;
}

bool alertShowing() {
    return alertThread.load() != 0;
}

int startLimitAlert() {
    if (starterOverride)
        return starterOverride();
    // The alert thread takes no signal: stop signals belong to the main
    // loop's wait.
    pthread_t handle{};
    if (platform::startDetachedThread(limitAlertThread, &alertThread, handle) != 0)
        return -1;
    if (publicationHook)
        publicationHook();
    alertThread.store(handle);
    alertThread.notify_all();
    return 0;
}

void setLimitAlertStarter(std::function<int()> starter) {
    starterOverride = std::move(starter);
}

void setAlertPublicationHook(std::function<void()> hook) {
    publicationHook = std::move(hook);
}
