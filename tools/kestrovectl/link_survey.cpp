/*
 * Classifies each network link the host shows under /sys/class/net and proposes which link should
 * feed each usage category. surveyLinks lists that folder below platform::hostPath and reads each
 * link's files through readSysfsFacts. It merges in what platform::listHostLinks reports for the
 * same name, then fixes the look with lookOf. suggestedLinks walks the looks in a fixed priority
 * and skips categories that a watched name already feeds. escapedName, shellWord and categoryNamed
 * are the text helpers used around these results.
 */
#include "link_survey.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

#include "common/text_format.h"
#include "output_format.h"
#include "platform/link_names.h"
#include "platform/platform.h"

namespace {

// ARPHRD values as the kernel writes them in a link's type file; lookOf compares SysfsFacts::type
// against them.
constexpr int ARPHRD_ETHER_TYPE = 1;
constexpr int ARPHRD_PPP_TYPE = 512;
constexpr int ARPHRD_LOOPBACK_TYPE = 772;

// Drivers of a phone's USB tethering: RNDIS and CDC Ethernet from Android
// and others, ipheth from an iPhone.
constexpr std::string_view TETHERING_DRIVERS[] = {"rndis_host", "cdc_ether", "ipheth"};
// Drivers of a cellular modem that give a plain network link.
constexpr std::string_view MODEM_DRIVERS[] = {"qmi_wwan", "cdc_mbim", "sierra_net", "huawei_cdc_ncm"};

bool among(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns the first line without its newline. A missing or unreadable file yields an empty string,
// which callers read as unknown.
std::string firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

SysfsFacts readSysfsFacts(const std::filesystem::path& folder) {
    SysfsFacts facts;
    std::error_code error;
    const std::string type = firstLine(folder / "type");
    // Only digit strings shorter than six characters reach stoi, so it can neither throw nor
    // overflow. "772" becomes 772, while "" or "1a" leave type at -1.
    if (!type.empty() && type.find_first_not_of("0123456789") == std::string::npos && type.size() < 6)
        facts.type = std::stoi(type);
    std::ifstream uevent(folder / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        // A later DEVTYPE line overrides an earlier one; without any, devType stays empty.
        if (line.starts_with("DEVTYPE="))
            facts.devType = line.substr(8);
    }
    // Either entry counts, and a failed existence check through error reads as absent.
    facts.wireless =
        std::filesystem::exists(folder / "wireless", error) || std::filesystem::exists(folder / "phy80211", error);
    facts.bridge = std::filesystem::is_directory(folder / "bridge", error);
    // read_symlink sets or clears error itself, so failures from the exists checks above do not
    // reach this test. A link with no device driver keeps driver empty.
    const std::filesystem::path driver = std::filesystem::read_symlink(folder / "device" / "driver", error);
    if (!error)
        facts.driver = driver.filename().string();
    facts.address = firstLine(folder / "address");
    return facts;
}

}  // namespace

// The order settles ties. Loopback and ppp types win outright, wireless signs beat driver names, a
// modem driver beats tethering, and bridges come before the generic kind test. A link of type 1
// with kind "veth" becomes virtualLink at the kind test before the ethernet check.
LinkLook lookOf(const SysfsFacts& facts, const std::string& kind) {
    if (facts.type == ARPHRD_LOOPBACK_TYPE)
        return LinkLook::loopback;
    if (facts.type == ARPHRD_PPP_TYPE || kind == "ppp")
        return LinkLook::ppp;
    if (facts.devType == "wlan" || facts.wireless)
        return LinkLook::wlan;
    if (facts.devType == "wwan" || among(facts.driver, MODEM_DRIVERS))
        return LinkLook::wwan;
    if (among(facts.driver, TETHERING_DRIVERS))
        return LinkLook::usbTethering;
    if (facts.devType == "bridge" || facts.bridge || kind == "bridge")
        return LinkLook::bridge;
    if (!kind.empty())
        return LinkLook::virtualLink;
    // An Ethernet-type link with no driver behind it counts as virtual; only one backed by a
    // device driver is ethernet.
    if (facts.type == ARPHRD_ETHER_TYPE)
        return facts.driver.empty() ? LinkLook::virtualLink : LinkLook::ethernet;
    return LinkLook::other;
}

const char* lookText(LinkLook look) {
    switch (look) {
    case LinkLook::wlan:
        return "wlan";
    case LinkLook::wwan:
        return "wwan (cellular modem)";
    case LinkLook::ppp:
        return "ppp";
    case LinkLook::usbTethering:
        return "USB tethering";
    case LinkLook::ethernet:
        return "ethernet";
    case LinkLook::bridge:
        return "bridge (a hotspot?)";
    case LinkLook::loopback:
        return "loopback";
    case LinkLook::virtualLink:
        return "virtual";
    case LinkLook::other:
        break;
    }
    return "other";
}

// Ethernet, loopback, virtual and other all return -1 here; suggestedLinks maps ethernet to
// category 0 on its own.
int lookCategory(LinkLook look) {
    switch (look) {
    case LinkLook::wlan:
        return 0;
    case LinkLook::wwan:
    case LinkLook::ppp:
    case LinkLook::usbTethering:
        return 1;
    case LinkLook::bridge:
        return 2;
    default:
        return -1;
    }
}

bool surveyLinks(std::vector<SurveyedLink>& links, std::string& error) {
    links.clear();
    std::vector<platform::HostLink> known;
    std::string netlinkError;
    // Netlink failure alone is tolerated: its error text is kept only for the combined message
    // below.
    const bool netlink = platform::listHostLinks(known, netlinkError) == 0;
    const std::filesystem::path root = platform::hostPath("/sys/class/net");
    std::error_code listError;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root, listError))
        names.push_back(entry.path().filename().string());
    // The function fails only when both sources fail. If listing fails but netlink works, the list
    // comes back empty and the result is true.
    if (listError && !netlink) {
        error = "cannot list " + root.string() + ": " + listError.message() + "; " + netlinkError;
        return false;
    }
    // Sorting gives a stable output order. It also means the first link of a look in name order is
    // the one suggestedLinks picks.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        SurveyedLink link;
        link.name = name;
        const SysfsFacts facts = readSysfsFacts(root / name);
        link.driver = facts.driver;
        link.address = facts.address;
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&name](const platform::HostLink& host) { return host.name == name; });
        if (found != known.end()) {
            link.index = found->index;
            link.kind = found->kind;
            link.alternativeNames = found->alternativeNames;
            link.permanent = !found->permanentAddress.empty();
            // A permanent address from netlink replaces the sysfs one and sets permanent;
            // otherwise netlink's current address replaces it. A link netlink does not list keeps
            // index 0, an empty kind and the sysfs address.
            link.address = link.permanent ? found->permanentAddress : found->address;
        }
        link.look = lookOf(facts, link.kind);
        links.push_back(link);
    }
    return true;
}

// Categories are tried in index order, so a link matching two watched names reports the lower
// index.
int categoryFed(const SurveyedLink& link) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const std::string_view watched = platform::WATCHED_INTERFACE_NAMES[category];
        const auto& names = link.alternativeNames;
        if (link.name == watched || std::find(names.begin(), names.end(), watched) != names.end())
            return category;
    }
    return -1;
}

// With wlan0 and eth0 present and nothing fed, wlan0 is offered first and takes wifi. eth0's later
// offer for category 0 then finds it already filled.
std::vector<std::string> suggestedLinks(const std::vector<SurveyedLink>& links) {
    std::vector<std::string> suggested(CATEGORY_COUNT);
    bool fed[CATEGORY_COUNT] = {};
    for (const SurveyedLink& link : links) {
        if (const int category = categoryFed(link); category >= 0)
            fed[category] = true;
    }
    // An offer is taken only for a category no link feeds, only once per category, never for a
    // link that already feeds one, and never for a name shellWord rejects.
    const auto offer = [&](int category, const SurveyedLink& link) {
        if (category >= 0 && !fed[category] && suggested[category].empty() && categoryFed(link) < 0 &&
            !shellWord(link.name).empty())
            suggested[category] = link.name;
    };
    // The likelier feeder first: a modem before a phone's tethering before
    // a ppp link (which a modem may stand behind); ethernet only for wifi
    // where no wlan is there.
    constexpr LinkLook ORDER[] = {LinkLook::wlan, LinkLook::wwan,   LinkLook::usbTethering,
                                  LinkLook::ppp,  LinkLook::bridge, LinkLook::ethernet};
    // Looks missing from ORDER (loopback, virtual, other) are never suggested. Within one look,
    // links are tried in surveyed order.
    for (const LinkLook look : ORDER) {
        for (const SurveyedLink& link : links) {
            if (link.look == look)
                offer(look == LinkLook::ethernet ? 0 : lookCategory(look), link);
        }
    }
    return suggested;
}

std::string escapedName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes are escaped one at a time, so a non-ASCII UTF-8 name shows as several \xNN groups.
        // A tab becomes \x09 and a backslash \x5c, so escapes cannot be confused with the name's
        // own text.
        if (byte < 0x20 || byte >= 0x7f || c == '\\')
            out += formatText("\\x%02x", byte);
        else
            out += c;
    }
    return out;
}

std::string shellWord(std::string_view name) {
    // A leading dash is refused so the word cannot be read as an option, and an empty name is
    // refused too. "wlan0" passes unchanged; "my link" returns "".
    const bool plain = !name.empty() && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-@+:").find(c) != std::string_view::npos;
    });
    return plain ? std::string(name) : std::string();
}

// Exact, case-sensitive comparison against CATEGORY_NAMES, returning the same index the other
// category functions use.
int categoryNamed(std::string_view word) {
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        if (word == CATEGORY_NAMES[category])
            return category;
    }
    return -1;
}
