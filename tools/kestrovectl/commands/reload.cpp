// reload: the daemon reads its settings again and answers how that went.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "control_client.h"

namespace {

// The same timeout applies to sending and to receiving separately; at most 64 bytes are accepted,
// and the daemon's answer must be exactly one int32_t.
int runReload(const Invocation& invocation) {
    const double timeout = invocation.options.timeoutSeconds;
    ControlClient client;
    std::vector<uint8_t> reply;
    size_t length = 0;
    std::string error;
    if (!client.open(error) || !client.send(CMD_RELOAD_SETTINGS, timeout, error) ||
        !client.receive(timeout, 64, reply, length, error))
        return fail(error);
    // For example, an 8-byte reply fails with "the reply is 8 bytes long, not 4" and the result is
    // not read.
    if (length != sizeof(int32_t))
        return fail("the reply is " + std::to_string(length) + " bytes long, not 4");
    int32_t result;
    // memcpy reads the value in the host's byte order and does not depend on how the vector's data
    // is aligned.
    std::memcpy(&result, reply.data(), sizeof result);
    std::printf("reload result %" PRId32 " (%s)\n", result, result == 0 ? "settings loaded" : "failed");
    // Any result other than 0 is printed as a number and gives EXIT_FAILED.
    return result == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

const Command RELOAD_COMMAND = {
    .name = "reload",
    .synopsis = "",
    .summary = "make the daemon reload its settings",
    .help = "Asks the daemon to reload its settings and prints its result; the exit status\n"
            "is 0 only when the settings were loaded.\n",
    .setup = SETUP_SOCKET_CLEANUP,
    .run = runReload,
};
