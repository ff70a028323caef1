#include <cstddef>
#include <cstdint>

#include "accounting/sampler.h"
#include "common/common.h"
#include "common/control_protocol.h"
#include "daemon/daemon.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace {

enum class Handled { stop, withoutSample, withSample };

Handled handleRequest(platform::ControlSocket& socket, DaemonState& state) {
    ControlRequest request{};
    const long received = socket.receive(&request, sizeof request);
    if (received < static_cast<long>(sizeof request))
        return Handled::withoutSample;

    switch (request.command) {
    case CMD_RELOAD_SETTINGS: {
        const int32_t result = loadSettings(&state.summary, state.log, &state.marks, &state.waiting);
        socket.reply(request.clientNumber, &result, sizeof result);
        return Handled::withoutSample;
    }
    case CMD_GET_SUMMARY: {
        sampleInterfaces(state, LOG_INTERVAL);
        const size_t size = summaryImageSize(state.summary);
        if (size != 0)
            socket.reply(request.clientNumber, &state.summary, size);
        return Handled::withSample;
    }
    case CMD_STOP:
        state.stopRequested = true;
        return Handled::stop;
    default:
        return Handled::withoutSample;
    }
}

// When the next sample is due on the monotonic clock, after one just taken.
double nextSampleDue(const DaemonState& state) {
    return platform::monotonicSeconds() + nextSampleDelay(state.timing);
}

}  // namespace

void serveControlSocket(DaemonState& state) {
    platform::ControlSocket socket;
    if (!socket.bind(SERVER_SOCKET_PATH, CLIENT_SOCKET_PREFIX))
        return;
    // Stop signals get through only inside the wait for a request.
    const platform::StopSignalGate gate;

    // The next sample is due a fixed time after the latest one, however many
    // datagrams arrive in between: junk must not hold the accounting back.
    double due = platform::monotonicSeconds() + LOG_INTERVAL;
    for (;;) {
        // The handler of a stop signal can only set a flag of its own.
        if (platform::stopSignalled())
            state.stopRequested = true;
        if (state.stopRequested)
            break;
        const double left = due - platform::monotonicSeconds();
        if (left <= 0 || !gate.waitReadable(socket.descriptor(), left)) {
            sampleInterfaces(state, LOG_INTERVAL);
            due = nextSampleDue(state);
            continue;
        }
        const Handled handled = handleRequest(socket, state);
        if (handled == Handled::stop)
            break;
        if (handled == Handled::withSample)
            due = nextSampleDue(state);
    }
}
