// What the host's links look like, for `map` and `status`: each link's
// facts from sysfs (below the --root seam) and from netlink, what kind of
// link they make it, and the category each kind suggests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounting/usage_summary.h"

// What a link looks like, as its sysfs folder shows it.
enum class LinkLook { wlan, wwan, ppp, usbTethering, ethernet, bridge, loopback, virtualLink, other };

// The facts of /sys/class/net/NAME that tell the look.
struct SysfsFacts {
    int type = -1;          // the "type" file: ARPHRD_*, -1 when unread
    std::string devType;    // DEVTYPE= of "uevent" ("wlan", "wwan", "bridge")
    bool wireless = false;  // a "wireless" or "phy80211" entry
    bool bridge = false;    // a "bridge" folder: the link is a bridge
    std::string driver;     // the name "device/driver" leads to ("rndis_host")
    std::string address;    // the "address" file
};

// The look of a link from its sysfs facts and its netlink kind ("veth",
// "bridge"; "" for a device).
LinkLook lookOf(const SysfsFacts& facts, const std::string& kind);

// The look in words ("USB tethering").
const char* lookText(LinkLook look);

// The category a link of this look feeds (wifi for a wlan, cellular for a
// wwan, ppp or USB tethering, hotspot for a bridge); -1 for none. An
// ethernet link is left to the caller: it suggests wifi only where no
// wlan does.
int lookCategory(LinkLook look);

struct SurveyedLink {
    std::string name;
    LinkLook look = LinkLook::other;
    std::string driver;
    std::string kind;
    int index = 0;  // the kernel's, 0 for a link netlink does not list
    std::vector<std::string> alternativeNames;
    std::string address;  // the permanent address where the kernel knows one
    bool permanent = false;
};

// The links of /sys/class/net below the host root, by name, with what
// netlink says of each. False with `error` set when neither can be read.
bool surveyLinks(std::vector<SurveyedLink>& links, std::string& error);

// The category whose watched name (en0, pdp_ip0, pdp_ip2) the link has,
// as its own or an alternative name; -1 for none.
int categoryFed(const SurveyedLink& link);

// For each category that no link feeds, the link that map suggests for it
// ("" for none): a wlan for wifi, else an ethernet link; a wwan, else USB
// tethering, else a ppp link for cellular; a bridge for hotspot. A link
// that feeds a category already is suggested for none.
std::vector<std::string> suggestedLinks(const std::vector<SurveyedLink>& links);

// A name from outside (sysfs, netlink) as the output shows it: bytes
// outside printable ASCII and the backslash as \xNN.
std::string escapedName(std::string_view name);

// The name as one word of a shell command: as it is when it holds only
// letters, digits and ._-@+:, else "" (no command is suggested for it).
std::string shellWord(std::string_view name);

// The category a command-line word names ("wifi", "cellular", "hotspot");
// -1 for another.
int categoryNamed(std::string_view word);
