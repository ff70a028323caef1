/*
 * Finds which monthly limit the daemon's alert concerns by asking the daemon over Unix datagram
 * sockets. fetchDaemonSummary binds a reply socket at the client prefix plus four hex digits,
 * sends a request carrying that number, waits for one reply of the summary's exact size and
 * version, and then removes the reply path. limitReached picks an over-limit category from that
 * summary, using recordedCategory's reading of the last record to choose between two.
 */
#include "limit_reached.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/control_protocol.h"
#include "platform/descriptor.h"

namespace {

// Milliseconds askForSummary waits for the reply.
constexpr int REPLY_WAIT_MS = 2000;
constexpr int CLIENT_NUMBER_TRIES = 16;

bool fillAddress(sockaddr_un& address, const std::string& path) {
    if (path.size() >= sizeof address.sun_path)
        return false;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Binds a reply socket at a client path nobody holds; its number, or -1.
int bindReplySocket(int fd, const std::string& prefix, std::string& boundPath) {
    for (int attempt = 0; attempt < CLIENT_NUMBER_TRIES; ++attempt) {
        // Example: pid 1000 gives 0x03e8, so the path ends in "03e8"; each retry adds 7919,
        // wrapping at 65536.
        const auto number = static_cast<uint16_t>(getpid() + attempt * 7919);
        char suffix[8];
        static_cast<void>(std::snprintf(suffix, sizeof suffix, "%04x", number));
        sockaddr_un address{};
        if (!fillAddress(address, prefix + suffix))
            return -1;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            boundPath = address.sun_path;
            return number;
        }
        // Only a path already taken leads to another try.
        if (errno != EADDRINUSE)
            return -1;
    }
    return -1;
}

bool askForSummary(int fd, const std::string& serverPath, uint16_t clientNumber, UsageSummary& summary) {
    sockaddr_un server{};
    if (!fillAddress(server, serverPath))
        return false;
    const ControlRequest request{clientNumber, CMD_GET_SUMMARY};
    if (sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
        sizeof request)
        return false;
    pollfd waiting{fd, POLLIN, 0};
    // Anything but one ready descriptor, a timeout included, is failure.
    if (poll(&waiting, 1, REPLY_WAIT_MS) != 1)
        return false;
    UsageSummary reply{};
    if (recv(fd, &reply, sizeof reply, 0) != sizeof reply)
        return false;
    // `summary` is changed only when size, layout size and version all match.
    if (reply.recordSize != SUMMARY_RECORD_SIZE || reply.version != SUMMARY_VERSION)
        return false;
    summary = reply;
    return true;
}

uint64_t billingTotal(const UsageSummary& summary, int category) {
    return receivedOf(summary.billingPeriod, category) + sentOf(summary.billingPeriod, category);
}

struct LimitView {
    const char* name;
    int category;
    uint32_t alerted;
    uint64_t limit;
};

}  // namespace

bool fetchDaemonSummary(const DeliveryPaths& paths, UsageSummary& summary) {
    const Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    std::string boundPath;
    const int number = bindReplySocket(fd.get(), paths.clientPrefix, boundPath);
    if (number < 0)
        return false;
    const bool answered = askForSummary(fd.get(), paths.controlSocket, static_cast<uint16_t>(number), summary);
    // The reply path is removed whether or not the daemon answered.
    unlink(boundPath.c_str());
    return answered;
}

AlertFacts limitReached(const UsageSummary& summary, const std::string& lastCategory) {
    const LimitView limits[] = {
        {"wifi", wifi, summary.wifiAlerted, summary.wifiMonthlyLimit},
        {"cellular", gprs, summary.gprsAlerted, summary.gprsMonthlyLimit},
    };
    const LimitView* chosen = nullptr;
    for (const LimitView& view : limits) {
        const uint64_t used = billingTotal(summary, view.category);
        if (view.alerted == 0 || view.limit == 0 || used < view.limit)
            continue;
        // With both over their limits and lastCategory "wifi", wifi is chosen but does not stop
        // the loop; cellular then replaces it and breaks. With "cellular", wifi is chosen and the
        // loop breaks at once.
        if (chosen == nullptr || view.name != lastCategory)
            chosen = &view;
        if (view.name != lastCategory)
            break;
    }
    AlertFacts facts;
    if (chosen == nullptr)
        return facts;
    facts.category = chosen->name;
    facts.used = billingTotal(summary, chosen->category);
    facts.limit = chosen->limit;
    return facts;
}

std::string recordedCategory(const std::string& path) {
    std::ifstream record(path);
    std::string key;
    std::string value;
    // Reads lines in the form writeDeliveryRecord writes them; the first category line wins, and a
    // missing file gives "".
    while (record >> key && std::getline(record >> std::ws, value)) {
        if (key == "category")
            return value;
    }
    return "";
}
