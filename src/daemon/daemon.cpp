#include "daemon/daemon.h"

#include <cstdio>
#include <cstring>

#include "accounting/sampler.h"
#include "common/common.h"
#include "common/control_protocol.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "usagelog/summary_cache.h"
#include "usagelog/usage_log.h"

namespace {

// Start-up up to the control socket; false for an early exit.
bool startUp(DaemonState& state) {
    UsageSummary& summary = state.summary;
    std::memset(&summary, 0, sizeof summary);
    summary.recordSize = SUMMARY_RECORD_SIZE;
    platform::shareOneHeap();
    platform::setSignalDispositions();
    // Before anything touches the data files or the socket: a second daemon
    // would append over the first one's records.
    if (platform::acquireInstanceLock(INSTANCE_LOCK_FOLDER) != 0)
        return false;
    // The cache before the reset request: it tells whether the daemon has
    // started in this boot before, which a request's time cannot.
    state.bootId = platform::systemBootId();
    SavedCache saved = readSavedCache();
    const bool ranThisBoot = savedInBoot(saved, state.bootId);
    ResetRequest request;
    readResetRequest(&request, ranThisBoot);
    if (resetRequestDue(request, ranThisBoot))
        saved = SavedCache{};  // wiped with the recorded usage
    if (state.log.openUsageLog() != 0)
        return false;
    // A request whose figures did not all reach the log stays in place, and
    // the next start applies it again.
    if (seedResetRequest(&request, state.log, ranThisBoot) != 0)
        return false;
    // The settings' billing day before the summary: a summary rebuilt from
    // the log is rebuilt for that day, and the log is read once.
    const platform::PropertyList settings = readSettingsList();
    recoverSummary(state, saved, billDayAtStart(settings));
    loadSettingsAtStart(&summary, state.log, settings, &state.marks, &state.waiting);
    // Saved now as well as at the stop: a run that is killed leaves behind
    // which boot it ran in and where that boot's records begin in the log.
    saveSummaryCache(state);
    return true;
}

// The cache is saved before the log's header: a run that dies in between
// leaves a stale entry count, so the next start rejects this cache and
// rebuilds. The other way round, a cache older than the log's last entries
// would look valid.
void shutDown(DaemonState& state) {
    sampleInterfaces(state, 0);
    // Into the live folder beside a log on disk, never into a folder of the
    // cache alone.
    state.log.keepOnDisk();
    saveSummaryCache(state);
    state.log.closeUsageLog();
}

}  // namespace

int runDaemon() {
    DaemonState state;
    if (!startUp(state))
        return 0;
    serveControlSocket(state);
    shutDown(state);
    return 0;
}
