// The usage-limit alert: at most one alert thread at a time, started by the
// sampler when a billing period's traffic reaches a monthly limit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

// Handle of the running alert thread; 0 while none runs. Published by the
// thread start on the main thread, cleared by the alert thread once its
// alert has been dismissed.
extern std::atomic<pthread_t> alertThread;

// The system's preferences, whose "AppleLanguages" lists the user's
// preferred languages.
inline constexpr const char* GLOBAL_PREFERENCES_PATH =
    "/private/var/mobile/Library/Preferences/.GlobalPreferences.plist";
inline constexpr const char* PREFERRED_LANGUAGES_KEY = "AppleLanguages";

// The alert thread's entry. `handleAddress` is the address of the handle
// that its starter publishes it in (`alertThread`); null ends the thread at
// once. Puts the preferred languages in force, looks the alert's texts up
// in the bundle (localizedAlertTexts: each bounded in length), shows the
// alert and waits until it is dismissed (or could not be shown), then
// clears the handle and ends.
void* limitAlertThread(void* handleAddress);

// An alert is on screen.
bool alertShowing();

// Starts the alert thread, detached, and publishes its handle in
// alertThread; 0 when it runs, non-zero when it could not be started (the
// caller keeps the category armed and tries again later).
int startLimitAlert();

// Replaces the thread start (tests). An empty function restores the real one.
void setLimitAlertStarter(std::function<int()> starter);
// Runs after a successful thread start, before the handle is published
// (tests: a late publication).
void setAlertPublicationHook(std::function<void()> hook);
