/*
 * Each public call opens its own NETLINK_ROUTE socket, sends one request, reads the kernel's
 * answer into a 64 KiB buffer, and the socket closes when its Descriptor leaves scope.
 * listHostLinks sends an RTM_GETLINK dump and hands each RTM_NEWLINK reply to addHostLink until
 * NLMSG_DONE arrives. The two name changers share changeAlternativeName, which builds a request
 * holding one nested IFLA_PROP_LIST with one IFLA_ALT_IFNAME and reads a single acknowledgement.
 * Every failure gives -1 with text in `error`.
 */
#include "platform/link_names.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/descriptor.h"

namespace platform {

namespace {

// Each recv asks for at most this many bytes. changeAlternativeName keeps a buffer of this size on
// its stack, and listHostLinks keeps a static one.
constexpr size_t RECEIVE_BUFFER = 64 * 1024;

// The text of an errno value, without strerror's shared buffer.
std::string errnoText(int number) {
    return std::generic_category().message(number);
}

// A socket of its own for each call: kestrovectl asks once and ends.
Descriptor openRouteSocket(std::string& error) {
    Descriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The short-circuit keeps bind from running on a failed socket. A zero nl_pid lets the kernel
    // choose the port id.
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = std::string("cannot open a netlink socket: ") + errnoText(errno);
        return Descriptor();
    }
    return fd;
}

bool sendMessage(int fd, const void* message, size_t length, std::string& error) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    // A send cut short by a signal is retried. A partial send counts as a failure.
    do {
        sent = sendto(fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(length))
        return true;
    error = std::string("cannot ask the kernel: ") + errnoText(errno);
    return false;
}

ssize_t receiveMessages(int fd, char* buffer, std::string& error) {
    ssize_t received;
    do {
        // One recv reads one netlink datagram, which may hold several messages. Callers walk them
        // with NLMSG_OK and NLMSG_NEXT.
        received = recv(fd, buffer, RECEIVE_BUFFER, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        error = std::string("no answer from the kernel: ") + errnoText(errno);
    return received;
}

// Six payload bytes give "00:11:22:33:44:55". A zero-length payload gives "".
std::string addressText(const rtattr* attr) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(attr));
    std::string text;
    for (size_t i = 0; i < RTA_PAYLOAD(attr); ++i) {
        if (i != 0)
            text += ':';
        // The high nibble comes first, so the byte 0xa5 gives "a5".
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xf];
    }
    return text;
}

// A string attribute, without the terminating zero the kernel puts after it.
std::string attributeText(const rtattr* attr) {
    const auto* text = static_cast<const char*>(RTA_DATA(attr));
    // strnlen is bounded by the payload, so text without a terminating zero still ends inside the
    // attribute.
    return std::string(text, strnlen(text, RTA_PAYLOAD(attr)));
}

void readNested(const rtattr* list, unsigned wanted, std::vector<std::string>& texts) {
    // Only the attributes directly inside `list` are walked, in the kernel's order. NLA_TYPE_MASK
    // strips the nested and byte-order flag bits before the type is compared, and non-matching
    // types are skipped.
    int length = static_cast<int>(RTA_PAYLOAD(list));
    for (const rtattr* attr = static_cast<const rtattr*>(RTA_DATA(list)); RTA_OK(attr, length);
         attr = RTA_NEXT(attr, length)) {
        if ((attr->rta_type & NLA_TYPE_MASK) == wanted)
            texts.push_back(attributeText(attr));
    }
}

void addHostLink(const nlmsghdr* message, std::vector<HostLink>& links) {
    // A message too short to hold an ifinfomsg is dropped without a word.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    HostLink link;
    link.index = info->ifi_index;
    link.type = info->ifi_type;
    // Only the bytes after the ifinfomsg hold attributes. RTA_OK stops at any attribute that would
    // run past them.
    int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *info));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        switch (attr->rta_type & NLA_TYPE_MASK) {
        case IFLA_IFNAME:
            link.name = attributeText(attr);
            break;
        case IFLA_ADDRESS:
            link.address = addressText(attr);
            break;
        case IFLA_PERM_ADDRESS:
            link.permanentAddress = addressText(attr);
            break;
        case IFLA_PROP_LIST:
            readNested(attr, IFLA_ALT_IFNAME, link.alternativeNames);
            break;
        case IFLA_LINKINFO: {
            std::vector<std::string> kinds;
            readNested(attr, IFLA_INFO_KIND, kinds);
            // Only the first IFLA_INFO_KIND is kept.
            if (!kinds.empty())
                link.kind = kinds[0];
            break;
        }
        default:
            break;
        }
    }
    links.push_back(link);
}

// Sends a change of the link's alternative names and waits for the
// kernel's acknowledgement.
int changeAlternativeName(uint16_t type, uint16_t flags, int index, const std::string& name, std::string& error) {
    // ALTIFNAMSIZ counts the terminating zero, so the name must be shorter than it. errno is set
    // so that callers see the same shape as a kernel refusal.
    if (name.empty() || name.size() >= ALTIFNAMSIZ) {
        error = "\"" + name + "\" cannot be an alternative name";
        errno = EINVAL;
        return -1;
    }
    const Descriptor fd = openRouteSocket(error);
    if (fd.get() < 0)
        return -1;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        // This leaves room for the list header, the altname header and ALTIFNAMSIZ bytes. The
        // check above keeps name.size() + 1 within it.
        char attributes[RTA_SPACE(RTA_SPACE(ALTIFNAMSIZ))];
    } request{};
    auto* list = reinterpret_cast<rtattr*>(request.attributes);
    list->rta_type = IFLA_PROP_LIST | NLA_F_NESTED;
    auto* altname = static_cast<rtattr*>(RTA_DATA(list));
    altname->rta_type = IFLA_ALT_IFNAME;
    // For "en0": the altname length is RTA_LENGTH(4) = 8, the list length is RTA_LENGTH(8) = 12,
    // and nlmsg_len is NLMSG_LENGTH(16) + 12 = 44.
    altname->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
    std::memcpy(RTA_DATA(altname), name.c_str(), name.size() + 1);
    list->rta_len = static_cast<unsigned short>(RTA_LENGTH(RTA_ALIGN(altname->rta_len)));
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof request.info) + RTA_ALIGN(list->rta_len));
    request.header.nlmsg_type = type;
    // NLM_F_ACK asks for an NLMSG_ERROR reply even on success, which is what is read below.
    request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = index;
    if (!sendMessage(fd.get(), &request, request.header.nlmsg_len, error))
        return -1;
    alignas(nlmsghdr) char buffer[RECEIVE_BUFFER];
    const ssize_t received = receiveMessages(fd.get(), buffer, error);
    if (received <= 0)
        return -1;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    // Only the first message of the first datagram is looked at.
    if (!NLMSG_OK(reply, static_cast<size_t>(received)) || reply->nlmsg_type != NLMSG_ERROR ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        error = "the kernel's answer is not an acknowledgement";
        errno = EPROTO;
        return -1;
    }
    // The kernel puts a negated errno here, so -EEXIST becomes errno EEXIST.
    const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    if (code == 0)
        return 0;
    errno = -code;
    error = errnoText(-code);
    return -1;
}

}  // namespace

int listHostLinks(std::vector<HostLink>& links, std::string& error) {
    // The vector is cleared first. After a failure, it holds the links parsed before it.
    links.clear();
    const Descriptor fd = openRouteSocket(error);
    if (fd.get() < 0)
        return -1;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    // NLM_F_DUMP with AF_UNSPEC asks for every link. The replies may take several recv calls,
    // hence the outer loop.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    if (!sendMessage(fd.get(), &request, sizeof request, error))
        return -1;
    // Static, to keep 64 KiB off the stack.
    alignas(nlmsghdr) static char buffer[RECEIVE_BUFFER];
    for (;;) {
        const ssize_t received = receiveMessages(fd.get(), buffer, error);
        if (received <= 0)
            return -1;
        auto left = static_cast<size_t>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // NLMSG_DONE ends the whole dump, even when more bytes follow in the buffer.
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            // Any error reply fails the whole list. Its code is not read.
            if (message->nlmsg_type == NLMSG_ERROR) {
                error = "the kernel refused the list of links";
                return -1;
            }
            if (message->nlmsg_type == RTM_NEWLINK)
                addHostLink(message, links);
        }
    }
}

int addAlternativeName(int index, const std::string& name, std::string& error) {
    // These flags go into the request header beside NLM_F_REQUEST and NLM_F_ACK.
    return changeAlternativeName(RTM_NEWLINKPROP, NLM_F_CREATE | NLM_F_EXCL | NLM_F_APPEND, index, name, error);
}

int removeAlternativeName(int index, const std::string& name, std::string& error) {
    // Removal adds no flags of its own.
    return changeAlternativeName(RTM_DELLINKPROP, 0, index, name, error);
}

}  // namespace platform
