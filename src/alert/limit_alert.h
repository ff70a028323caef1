// The usage-limit alert: at most one alert thread at a time, started by the
// sampler when a billing period's traffic reaches a monthly limit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

// Handle of the running alert thread; 0 while none runs. Set through the
// thread start on the main thread, cleared by the alert thread once its
// alert has been dismissed.
extern std::atomic<pthread_t> alertThread;

// An alert is on screen.
bool alertShowing();

// Starts the alert thread; 0 when it runs, non-zero when it could not be
// started (the caller keeps the category armed and tries again later).
int startLimitAlert();

// Replaces the thread start (tests). An empty function restores the real one.
void setLimitAlertStarter(std::function<int()> starter);
