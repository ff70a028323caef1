// framegen: sends raw Ethernet frames of an exact size on one interface.
//
//   framegen IFACE --frames N --size BYTES [--interval-ms MS] [--repeat]
//            [--sizes A,B,...] [--dst broadcast|local] [--rate-mbit MBIT]
//            [--verbose]
//
// Every frame is exactly BYTES long, its 14-byte Ethernet header included
// (no padding, no FCS), so each one adds exactly BYTES to the sending
// interface's transmitted bytes and to its veth peer's received bytes.
// --sizes cycles through a list of sizes instead of one. --repeat sends the
// batch of N frames again and again until the process is stopped.
// --rate-mbit holds the average rate, Ethernet headers included, to at most
// MBIT million bits per second from the first frame on.
// Prints nothing on success unless --verbose is given.

#include <net/if.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The IEEE 802 local experimental ethertype, written big-endian into header bytes 12 and 13 and
// given as the socket address's protocol.
constexpr uint16_t ETHERTYPE_EXPERIMENTAL = 0x88B5;
constexpr size_t HEADER_SIZE = 14;
// Upper bound checked while parsing, before the interface is known; main later applies the
// stricter MTU plus 14 when the MTU can be read.
constexpr size_t MAX_FRAME_SIZE = 65535 + HEADER_SIZE;

// Set only by the signal handler and polled by the sleep, rate, send and batch loops, so SIGINT or
// SIGTERM ends the run after the frame in progress.
volatile sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

// The raw socket, closed when the program leaves its scope.
class PacketSocket {
public:
    // Protocol 0 means the socket receives no frames and is only used to send. On failure fd_ is
    // -1 with errno set, which main checks before use.
    PacketSocket() : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)) {}
    ~PacketSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Options {
    std::string interface;
    unsigned long frames = 1;
    std::vector<size_t> sizes;
    unsigned long intervalMs = 0;
    unsigned long rateMbit = 0;  // 0: as fast as the interface takes them
    bool repeat = false;
    // True sends to ff:ff:ff:ff:ff:ff; false sends to the locally administered unicast address
    // built in main.
    bool broadcast = true;
    bool verbose = false;
};

void usage(FILE* out) {
    std::fputs("usage: framegen IFACE --frames N --size BYTES [--interval-ms MS] [--repeat]\n"
               "                [--sizes A,B,...] [--dst broadcast|local] [--rate-mbit MBIT]\n"
               "                [--verbose]\n"
               "Sends N raw Ethernet frames (ethertype 0x88B5) of exactly BYTES bytes each,\n"
               "header included, on IFACE. BYTES is at least 14 and at most the MTU plus 14.\n"
               "--sizes cycles through several sizes; --repeat sends batches until stopped;\n"
               "--rate-mbit keeps the average rate at or below MBIT million bits per second.\n",
               out);
}

// Accepts only a whole decimal string. Null (a missing value after the last argument), empty text,
// overflow (ERANGE) and trailing text fail. Text starting with '-' fails too, since strtoul would
// otherwise wrap "-1" to the largest value. So "12" gives 12, while "12k" fails.
bool parseNumber(const char* text, unsigned long& value) {
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Appends each comma-separated number to `sizes`, which the caller clears first; "60,1514" yields
// 60 and 1514, while "60," or ",60" fails because the empty piece fails parseNumber.
bool parseSizes(const char* text, std::vector<size_t>& sizes) {
    std::string list = text == nullptr ? "" : text;
    size_t start = 0;
    // The <= lets the piece after the last comma, or the whole text when there is none, be parsed;
    // after it, start becomes size + 1 and the loop ends.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        unsigned long size = 0;
        if (!parseNumber(list.substr(start, comma - start).c_str(), size))
            return false;
        sizes.push_back(size);
        start = comma + 1;
    }
    return !sizes.empty();
}

// Returns 0 on success, 2 on a usage error (with the message printed).
int parseOptions(int argc, char** argv, Options& options) {
    // Arguments may come in any order: the first one without a leading dash is the interface, and
    // --frames must appear at least once.
    bool haveFrames = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument, or null at the end; each option that consumes it advances i past it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long number = 0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--frames") {
            if (!parseNumber(value, number)) {
                std::fprintf(stderr, "framegen: --frames needs a number\n");
                return 2;
            }
            options.frames = number;
            haveFrames = true;
            ++i;
        } else if (arg == "--size" || arg == "--sizes") {
            // Both spellings accept a list, and a later one replaces an earlier one instead of
            // adding to it.
            options.sizes.clear();
            if (!parseSizes(value, options.sizes)) {
                std::fprintf(stderr, "framegen: %s needs a number or a list of numbers\n", arg.c_str());
                return 2;
            }
            ++i;
        } else if (arg == "--interval-ms") {
            if (!parseNumber(value, number)) {
                std::fprintf(stderr, "framegen: --interval-ms needs a number\n");
                return 2;
            }
            options.intervalMs = number;
            ++i;
        } else if (arg == "--rate-mbit") {
            // Zero is refused because Options uses 0 for no rate limit and holdToRate divides by
            // the rate.
            if (!parseNumber(value, number) || number == 0) {
                std::fprintf(stderr, "framegen: --rate-mbit needs a number above 0\n");
                return 2;
            }
            options.rateMbit = number;
            ++i;
        } else if (arg == "--dst") {
            if (value != nullptr && std::strcmp(value, "broadcast") == 0)
                options.broadcast = true;
            else if (value != nullptr && std::strcmp(value, "local") == 0)
                options.broadcast = false;
            else {
                std::fprintf(stderr, "framegen: --dst is broadcast or local\n");
                return 2;
            }
            ++i;
        } else if (arg == "--repeat") {
            options.repeat = true;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "framegen: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else if (options.interface.empty()) {
            options.interface = arg;
        } else {
            std::fprintf(stderr, "framegen: unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (options.interface.empty() || !haveFrames || options.sizes.empty()) {
        usage(stderr);
        return 2;
    }
    // An empty batch under --repeat would loop without sending or sleeping until a signal arrives.
    if (options.repeat && options.frames == 0) {
        std::fprintf(stderr, "framegen: --repeat needs --frames of at least 1\n");
        return 2;
    }
    for (size_t size : options.sizes) {
        // Each size must hold at least the 14-byte header; with 14 the frame is header only.
        if (size < HEADER_SIZE || size > MAX_FRAME_SIZE) {
            std::fprintf(stderr, "framegen: frame size %zu is outside %zu..%zu\n", size, HEADER_SIZE, MAX_FRAME_SIZE);
            return 2;
        }
    }
    return 0;
}

// The interface's MTU, or -1 when it cannot be learnt.
long interfaceMtu(int fd, const std::string& name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFMTU, &request) != 0)
        return -1;
    return request.ifr_mtu;
}

// The interface's hardware address; zeros when it has none.
void interfaceAddress(int fd, const std::string& name, uint8_t address[ETH_ALEN]) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // Zeroed first so that a failed ioctl still leaves a defined source address.
    std::memset(address, 0, ETH_ALEN);
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0)
        std::memcpy(address, request.ifr_hwaddr.sa_data, ETH_ALEN);
}

void sleepMs(unsigned long ms) {
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    // nanosleep writes the unslept time back into `remaining`, so after an interrupting signal
    // only the rest is slept; the loop ends early on a stop request or any other error.
    while (!stopRequested && nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sleeps until a total of `bytes` bytes since `start` keeps within the rate.
void holdToRate(double start, unsigned long rateMbit, unsigned long long bytes) {
    // The moment by which `bytes` bytes are allowed at the target rate. At 1 Mbit with a first
    // 1500-byte frame, due is start + 12000 / 1e6, that is 12 ms, so even the first frame waits
    // its share.
    const double due = start + static_cast<double>(bytes) * 8 / (static_cast<double>(rateMbit) * 1e6);
    const double ahead = due - monotonicSeconds();
    // When behind schedule there is no sleep, so frames go back to back until the cumulative total
    // catches up with the clock; only the average is held.
    if (ahead <= 0)
        return;
    const auto whole = static_cast<time_t>(ahead);
    timespec remaining{whole, static_cast<long>((ahead - static_cast<double>(whole)) * 1e9)};
    while (!stopRequested && nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Sends one frame; retries while the queue is full. 0 on success.
int sendFrame(int fd, const sockaddr_ll& target, const std::vector<uint8_t>& frame, size_t size) {
    for (;;) {
        // Only the first `size` bytes of the shared buffer are sent, so one buffer sized for the
        // largest frame serves every size.
        const ssize_t sent =
            sendto(fd, frame.data(), size, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (sent == static_cast<ssize_t>(size))
            return 0;
        if (sent >= 0) {
            std::fprintf(stderr, "framegen: short send (%zd of %zu bytes)\n", sent, size);
            return -1;
        }
        // An interrupted send is retried unless a stop was requested; in that case it falls
        // through to the failure return, and main ends quietly.
        if (errno == EINTR && !stopRequested)
            continue;
        // The interface queue is full: wait 1 ms and retry, giving up only when a stop is
        // requested.
        if (errno == ENOBUFS || errno == EAGAIN) {
            sleepMs(1);
            if (stopRequested)
                return -1;
            continue;
        }
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status != 0)
        return status;

    // sa_flags stays 0, without SA_RESTART, so a signal interrupts nanosleep and sendto with EINTR
    // and the loops see stopRequested promptly.
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const unsigned int ifindex = if_nametoindex(options.interface.c_str());
    if (ifindex == 0) {
        std::fprintf(stderr, "framegen: no interface %s: %s\n", options.interface.c_str(), std::strerror(errno));
        return 1;
    }
    PacketSocket packet;
    if (packet.fd() < 0) {
        std::fprintf(stderr, "framegen: cannot open a packet socket: %s\n", std::strerror(errno));
        return 1;
    }

    // An MTU of 1500 allows frames of up to 1514 bytes; when the MTU cannot be read (-1), only the
    // parse-time bound applies.
    const long mtu = interfaceMtu(packet.fd(), options.interface);
    for (size_t size : options.sizes) {
        if (mtu >= 0 && size > static_cast<size_t>(mtu) + HEADER_SIZE) {
            std::fprintf(stderr, "framegen: frame size %zu exceeds the MTU of %s (%ld, so at most %ld bytes)\n", size,
                         options.interface.c_str(), mtu, mtu + static_cast<long>(HEADER_SIZE));
            return 1;
        }
    }

    uint8_t source[ETH_ALEN];
    interfaceAddress(packet.fd(), options.interface, source);
    // A locally administered unicast address that no one owns.
    static constexpr uint8_t LOCAL_UNICAST[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
    uint8_t destination[ETH_ALEN];
    if (options.broadcast)
        std::memset(destination, 0xff, ETH_ALEN);
    else
        std::memcpy(destination, LOCAL_UNICAST, ETH_ALEN);

    // The buffer is as long as the largest size; shorter frames send a prefix of it with the same
    // header.
    size_t largest = 0;
    for (size_t size : options.sizes)
        largest = size > largest ? size : largest;
    std::vector<uint8_t> frame(largest, 0);
    std::memcpy(frame.data(), destination, ETH_ALEN);
    std::memcpy(frame.data() + ETH_ALEN, source, ETH_ALEN);
    frame[12] = static_cast<uint8_t>(ETHERTYPE_EXPERIMENTAL >> 8);
    frame[13] = static_cast<uint8_t>(ETHERTYPE_EXPERIMENTAL & 0xff);
    // Payload byte i holds i modulo 256 (byte 14 is 14, byte 256 is 0), giving a fixed pattern.
    for (size_t i = HEADER_SIZE; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);

    // The frame already carries its Ethernet header on this SOCK_RAW socket; the address mainly
    // selects the interface by index.
    sockaddr_ll target{};
    target.sll_family = AF_PACKET;
    target.sll_protocol = htons(ETHERTYPE_EXPERIMENTAL);
    target.sll_ifindex = static_cast<int>(ifindex);
    target.sll_halen = ETH_ALEN;
    std::memcpy(target.sll_addr, destination, ETH_ALEN);

    unsigned long long framesSent = 0;
    unsigned long long bytesSent = 0;
    // Kept across batches, so the size cycle continues: sizes 64,128 with --frames 3 send
    // 64,128,64, then 128,64,128.
    size_t next = 0;
    const double start = monotonicSeconds();
    do {
        for (unsigned long i = 0; i < options.frames && !stopRequested; ++i) {
            const size_t size = options.sizes[next];
            next = (next + 1) % options.sizes.size();
            if (options.rateMbit > 0)
                holdToRate(start, options.rateMbit, bytesSent + size);
            // holdToRate returns early on a stop, and no frame is sent after it.
            if (stopRequested)
                break;
            if (sendFrame(packet.fd(), target, frame, size) != 0) {
                // A send that failed because of a stop is not an error: the run ends with status 0
                // and still reports its counts.
                if (stopRequested)
                    break;
                std::fprintf(stderr, "framegen: sending a %zu-byte frame on %s failed: %s\n", size,
                             options.interface.c_str(), std::strerror(errno));
                return 1;
            }
            ++framesSent;
            bytesSent += size;
            // This pause comes on top of any rate wait and also follows the last frame of each
            // batch.
            if (options.intervalMs > 0)
                sleepMs(options.intervalMs);
        }
    } while (options.repeat && !stopRequested);

    if (options.verbose)
        std::printf("framegen: sent %llu frames, %llu bytes on %s\n", framesSent, bytesSent, options.interface.c_str());
    return 0;
}
