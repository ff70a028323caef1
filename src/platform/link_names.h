// The host's links as kestrovectl's map shows and names them: a netlink
// RTM_GETLINK dump with each link's names, addresses and kind, and the
// alternative names added and taken away with RTM_NEWLINKPROP and
// RTM_DELLINKPROP. The daemon never calls these.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct HostLink {
    int index = 0;
    unsigned type = 0;  // ARPHRD_* of the link
    std::string name;
    std::vector<std::string> alternativeNames;
    std::string address;           // "00:11:22:33:44:55"; "" for a link without one
    std::string permanentAddress;  // the device's own, "" when the kernel knows none
    std::string kind;              // IFLA_INFO_KIND ("veth", "bridge"); "" for a plain device
};

// The links of the current network namespace, in the kernel's order. -1
// with `error` set when netlink cannot be asked.
int listHostLinks(std::vector<HostLink>& links, std::string& error);

// Gives the link `index` the alternative name `name`, or takes it away.
// 0, or -1 with `error` set from the kernel's answer (errno kept: EPERM
// without CAP_NET_ADMIN, EEXIST for a name in use, ENOENT for a name the
// link does not have).
int addAlternativeName(int index, const std::string& name, std::string& error);
int removeAlternativeName(int index, const std::string& name, std::string& error);

}  // namespace platform
