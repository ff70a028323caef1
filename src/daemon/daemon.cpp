#include "daemon/daemon.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "accounting/sampler.h"
#include "common/common.h"
#include "settings/settings.h"
#include "usagelog/usage_log.h"

namespace {

inline constexpr const char* SUMMARY_CACHE_NAME = "cache";

void setDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a stop signal must cut the main loop's wait short.
    action.sa_flags = 0;
    sigaction(signalNumber, &action, nullptr);
}

// Start-up up to the control socket; false for an early exit.
bool startUp(UsageSummary& summary) {
    std::memset(&summary, 0, sizeof summary);
    summary.recordSize = SUMMARY_RECORD_SIZE;
    setSignalDispositions();
    if (openUsageLog() != 0)
        return false;
    initSummary(&summary, 1);
    return loadSettings(&summary) == 0;
}

void shutDown(UsageSummary& summary) {
    sampleInterfaces(&summary, 0);
    closeUsageLog();
    saveSummaryCache(&summary);
}

}  // namespace

void onStopSignal(int signalNumber) {
    if (signalNumber == SIGQUIT || signalNumber == SIGTERM)
        stopRequested = 1;
}

void setSignalDispositions() {
    for (const int ignored : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE, SIGHUP})
        setDisposition(ignored, SIG_IGN);
    setDisposition(SIGQUIT, onStopSignal);
    setDisposition(SIGTERM, onStopSignal);
}

void saveSummaryCache(const UsageSummary* summary) {
    FILE* cache = openDataFile(SUMMARY_CACHE_NAME, "wb+");
    if (cache == nullptr)
        return;
    std::fwrite(summary, summaryImageSize(*summary), 1, cache);
    std::fflush(cache);
    std::fclose(cache);
}

int runDaemon() {
    UsageSummary summary;
    if (!startUp(summary))
        return 0;
    serveControlSocket(&summary);
    shutDown(summary);
    return 0;
}
