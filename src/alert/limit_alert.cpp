#include "alert/limit_alert.h"

std::atomic<pthread_t> alertThread{0};

namespace {
std::function<int()> starterOverride;
}

bool alertShowing() {
    return alertThread.load() != 0;
}

int startLimitAlert() {
    if (starterOverride)
        return starterOverride();
    // No alert can be put on the screen yet: report the start as failed, so
    // that the category stays armed and is alerted once alerts can be shown.
    return -1;
}

void setLimitAlertStarter(std::function<int()> starter) {
    starterOverride = std::move(starter);
}
