// kestrovectl map: the host's links and what they look like, from a faked
// sysfs view for the links these machines cannot make (wlan, wwan, ppp, USB
// tethering), and a mapping made and undone on real veth links in a
// network namespace of the test's own, with sysfs mounted for it.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_survey.h"
#include "support/netns.h"
#include "support/test_root.h"
#include "tools/tool_run.h"

namespace {

using namespace tool_testing;
using daemon_testing::ProgramRun;
namespace fs = std::filesystem;

// The sysfs folder of network links; the faked links are made under root.host(NET), and the
// real-link test reads vwifi's address from the same path once sysfs is mounted at
// root.host("/sys").
constexpr const char* NET = "/sys/class/net";

// A link's folder in a faked sysfs view, as the kernel lays it out.
struct FakeLink {
    const char* name;
    // The figure makeLink writes as the link's type file, followed by a newline.
    int type;
    const char* devType;  // "" for none
    // When true, makeLink makes an empty wireless folder; only its presence counts.
    bool wireless = false;
    // When true, makeLink makes an empty bridge folder; only its presence counts.
    bool bridge = false;
    // An empty name means no device folder at all; any other name becomes the last part of a
    // device/driver symlink.
    const char* driver = "";
};

// Lays out one link's folder under the test root: a type file, a uevent file, optional marker
// folders and an optional driver symlink.
void makeLink(const testing_support::TestRoot& root, const FakeLink& link) {
    const fs::path folder = root.host(NET) + "/" + link.name;
    fs::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the type file is complete
    // before the survey reads it.
    std::ofstream(folder / "type") << link.type << "\n";
    // The uevent stream stays open to the end of the function; DEVTYPE, when given, comes before
    // INTERFACE.
    std::ofstream uevent(folder / "uevent");
    if (*link.devType)
        uevent << "DEVTYPE=" << link.devType << "\n";
    uevent << "INTERFACE=" << link.name << "\n";
    if (link.wireless)
        fs::create_directory(folder / "wireless");
    if (link.bridge)
        fs::create_directory(folder / "bridge");
    // The symlink's target under bus/usb/drivers is never created, so the link dangles; its text
    // alone carries the driver's name.
    if (*link.driver) {
        // The link's folder already exists from create_directories above, so the single-level
        // create_directory is enough here.
        fs::create_directory(folder / "device");
        fs::create_directory_symlink(std::string("../../../../bus/usb/drivers/") + link.driver,
                                     folder / "device" / "driver");
    }
}

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls lookOf on facts built in memory, so no files are needed; each look is reached by at least
// one case, some by more than one route.
TEST(LinkLook, KindOfLinkFromItsSysfsFacts) {
    struct Case {
        FakeLink link;     // its sysfs facts; the name is only the trace's
        const char* kind;  // netlink's
        LinkLook look;
    };
    // Pairs worth comparing: "wlan" and "wireless" reach wlan through DEVTYPE or through the
    // wireless folder; "ethernet" and "ether without a device" share type 1 and differ only in
    // having a driver; "veth" and "tun" are virtual because of their netlink kind; "none" and
    // "unread" fall through to other.
    const Case cases[] = {
        {{"wlan", 1, "wlan"}, "", LinkLook::wlan},
        // A wireless link of an older driver without DEVTYPE.
        {{"wireless", 1, "", true, false, "ath9k"}, "", LinkLook::wlan},
        {{"wwan", 65534, "wwan", false, false, "qmi_wwan"}, "", LinkLook::wwan},
        {{"mbim", 1, "", false, false, "cdc_mbim"}, "", LinkLook::wwan},
        {{"ppp", 512, ""}, "", LinkLook::ppp},
        {{"rndis", 1, "", false, false, "rndis_host"}, "", LinkLook::usbTethering},
        {{"cdc", 1, "", false, false, "cdc_ether"}, "", LinkLook::usbTethering},
        {{"iphone", 1, "", false, false, "ipheth"}, "", LinkLook::usbTethering},
        {{"ethernet", 1, "", false, false, "e1000e"}, "", LinkLook::ethernet},
        {{"bridge", 1, "bridge", false, true}, "bridge", LinkLook::bridge},
        {{"loopback", 772, ""}, "", LinkLook::loopback},
        {{"veth", 1, ""}, "veth", LinkLook::virtualLink},
        {{"tun", 65534, ""}, "tun", LinkLook::virtualLink},
        {{"ether without a device", 1, ""}, "", LinkLook::virtualLink},
        {{"none", 65534, ""}, "", LinkLook::other},
        {{"unread", -1, ""}, "", LinkLook::other},
    };
    for (const Case& c : cases) {
        // Names the failing case in gtest's report, since every case runs the same expectation.
        SCOPED_TRACE(c.link.name);
        SysfsFacts facts;
        facts.type = c.link.type;
        facts.devType = c.link.devType;
        facts.wireless = c.link.wireless;
        facts.bridge = c.link.bridge;
        facts.driver = c.link.driver;
        // Both sides are cast to int so a mismatch prints as two numbers.
        EXPECT_EQ(static_cast<int>(lookOf(facts, c.kind)), static_cast<int>(c.look));
    }
}

TEST(KestrovectlMap, ListsFakedLinksByLookAndSuggestsAMapping) {
    testing_support::TestRoot root;
    // One link of each look the survey tells apart, plus one whose name carries terminal control
    // bytes.
    const FakeLink links[] = {
        {"wlp3s0", 1, "wlan", true, false, "iwlwifi"},
        {"wwan0", 65534, "wwan", false, false, "qmi_wwan"},
        {"ppp0", 512, ""},
        {"usb0", 1, "", false, false, "rndis_host"},
        {"enp0s31f6", 1, "", false, false, "e1000e"},
        {"br0", 1, "bridge", false, true},
        {"lo", 772, ""},
        // A name is outside input: it reaches the terminal escaped.
        {"evil\x1b]0;pwned\x07", 1, ""},
    };
    for (const FakeLink& link : links)
        makeLink(root, link);

    // Runs kestrovectl against the test root, so it reads the faked sysfs folders made above.
    const ProgramRun run = kestrovectl(root, {"map"});
    ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
    EXPECT_EQ(run.err, "");
    // Links come sorted by name, each with "-" for no other name; after a blank line each category
    // gets its suggested link: wlan for wifi, wwan for cellular, the bridge for hotspot.
    const std::vector<std::string> expected = {
        "link looks like other names",
        "br0 bridge (a hotspot?) -",
        "enp0s31f6 ethernet, driver e1000e -",
        "evil\\x1b]0;pwned\\x07 virtual -",
        "lo loopback -",
        "ppp0 ppp -",
        "usb0 USB tethering, driver rndis_host -",
        "wlp3s0 wlan, driver iwlwifi -",
        "wwan0 wwan (cellular modem), driver qmi_wwan -",
        "",
        "wifi not counted; to map it: sudo kestrovectl map wifi wlp3s0",
        "cellular not counted; to map it: sudo kestrovectl map cellular wwan0",
        "hotspot not counted; to map it: sudo kestrovectl map hotspot br0",
    };
    EXPECT_EQ(squeezedLines(run.out), expected);
    // Checks the whole output, not just the expected line, for a raw escape byte.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);

    // status names the exact command for the first category no link feeds;
    // which that is depends on the host's own links (a test beside this one
    // may have mapped one).
    const ProgramRun status = kestrovectl(root, {"--timeout", "1", "status"});
    const char* hint = "";
    // en0 stands for wifi, pdp_ip0 for cellular and pdp_ip2 for hotspot; the chain stops at the
    // first that status reports missing, so only that category's hint is expected.
    if (status.out.find("no link is en0") != std::string::npos)
        hint = "to map it: sudo kestrovectl map wifi wlp3s0";
    else if (status.out.find("no link is pdp_ip0") != std::string::npos)
        hint = "to map it: sudo kestrovectl map cellular wwan0";
    else if (status.out.find("no link is pdp_ip2") != std::string::npos)
        hint = "to map it: sudo kestrovectl map hotspot br0";
    // An empty hint means status named none of the three, and nothing is checked.
    if (*hint) {
        EXPECT_TRUE(hasLine(status.out, hint)) << status.out;
    }

    // Without a wlan or a modem: ethernet for wifi, a phone's tethering
    // before a ppp link for cellular, nothing for hotspot.
    for (const char* gone : {"wlp3s0", "wwan0", "br0"})
        fs::remove_all(root.host(NET) + "/" + gone);
    const ProgramRun fewer = kestrovectl(root, {"map"});
    ASSERT_NO_FATAL_FAILURE(expectExit(fewer, 0));
    const std::vector<std::string> lines = squeezedLines(fewer.out);
    // The category lines are the last three of the output.
    const std::vector<std::string> categories(lines.end() - 3, lines.end());
    // Wifi falls back to the ethernet link, cellular picks the USB tethering link over ppp0, and
    // hotspot has no candidate, so only the generic command is given.
    EXPECT_EQ(categories, (std::vector<std::string>{
                              "wifi not counted; to map it: sudo kestrovectl map wifi enp0s31f6",
                              "cellular not counted; to map it: sudo kestrovectl map cellular usb0",
                              "hotspot not counted; no link looks like one (sudo kestrovectl map hotspot LINK)",
                          }));
}

// Every case fails before anything is written, so the systemd network folder is never created.
TEST(KestrovectlMap, BadCommandLinesChangeNothing) {
    testing_support::TestRoot root;
    struct Case {
        std::vector<std::string> arguments;
        // The expected exit status: 2 for a malformed command line, 1 for a well-formed one naming
        // no existing link.
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"map", "wifi"}, 2, "kestrovectl: wifi needs a link: map CATEGORY LINK"},
        {{"map", "gprs", "lo"}, 2, "kestrovectl: unknown category \"gprs\" (wifi, cellular or hotspot)"},
        {{"map", "--remove"}, 2, "kestrovectl: --remove needs a category: wifi, cellular or hotspot"},
        {{"map", "--remove", "all"}, 2, "kestrovectl: unknown category \"all\" (wifi, cellular or hotspot)"},
        {{"map", "wifi", "no-such-link"}, 1, "kestrovectl: no link is named no-such-link (kestrovectl map lists them)"},
    };
    for (const Case& c : cases) {
        // The second argument names the case; the two --remove cases share that trace.
        SCOPED_TRACE(c.arguments[1]);
        const ProgramRun run = kestrovectl(root, c.arguments);
        ASSERT_NO_FATAL_FAILURE(expectExit(run, c.status));
        // Only the first line of stderr is compared.
        EXPECT_EQ(squeezedLines(run.err).at(0), c.message);
    }
    EXPECT_FALSE(fs::exists(root.host("/etc/systemd/network")));
}

// The kernel's answer to `ip link show dev NAME`: the link that has NAME
// as its own or an alternative name.
daemon_testing::ProgramRun linkNamed(const std::string& name) {
    // With -o, ip prints each link on one line; the test relies on a nonzero status when no link
    // has the name.
    return daemon_testing::runProgram({"/usr/sbin/ip", "-o", "link", "show", "dev", name}, {}, RUN_DEADLINE);
}

TEST(KestrovectlMap, MapsAndUndoesARealLinkNowAndInItsLinkFile) {
    // The lambda runs in a child inside a fresh network namespace, so the veth pair and the en0
    // name never reach the host.
    testing_support::runInPrivateNetns([] {
        if (const std::string why = testing_support::altnamesUnsupported(); !why.empty())
            testing_support::skipInNamespaceChild(why);
        // Making / recursively private keeps the sysfs mount below from propagating out of the new
        // mount namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            testing_support::skipInNamespaceChild("no mount namespace of its own");
        testing_support::TestRoot root;
        const std::string sys = root.host("/sys");
        fs::create_directories(sys);
        // A sysfs mounted in this network namespace shows its links.
        ASSERT_EQ(mount("sysfs", sys.c_str(), "sysfs", MS_RDONLY, nullptr), 0);
        // Detaches the sysfs mount when the lambda leaves, including on a failed ASSERT after this
        // point.
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{sys};
        ASSERT_TRUE(testing_support::addVethPair("vwifi", "vwifip"));
        // The address file holds 17 characters and a newline, hence the size of 18 checked below.
        const std::string address = fileText(root.host(NET) + "/vwifi/address");
        ASSERT_EQ(address.size(), 18u) << address;
        const std::string linkFile = root.host("/etc/systemd/network/10-kestrove-wifi.link");

        // Before mapping, the veth is listed as virtual and nothing is suggested for wifi, since
        // no link looks like one.
        ProgramRun run = kestrovectl(root, {"map"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_TRUE(hasLine(run.out, "vwifi virtual (veth) -")) << run.out;
        EXPECT_TRUE(hasLine(run.out, "wifi not counted; no link looks like one (sudo kestrovectl map wifi LINK)"))
            << run.out;

        run = kestrovectl(root, {"map", "wifi", "vwifi"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_EQ(run.out, "vwifi counts as wifi from now on: it has the alternative name en0\n"
                           "wrote " +
                               linkFile + ": en0 again whenever the link appears (at every boot)\n");
        // The kernel resolves en0 to vwifi, which ip prints as "vwifi@" followed by its peer.
        EXPECT_NE(linkNamed("en0").out.find(": vwifi@"), std::string::npos) << "the kernel finds vwifi as en0";
        // A veth has no permanent address: its address stands for it.
        EXPECT_EQ(fileText(linkFile), "# Written by kestrovectl map: this link counts as wifi (alternative name en0).\n"
                                      "# \"kestrovectl map --remove wifi\" removes it. Only the first .link file that\n"
                                      "# matches a link applies, so this one repeats 99-default.link's naming.\n"
                                      "[Match]\n"
                                      "MACAddress=" +
                                          address.substr(0, 17) +
                                          "\n"
                                          "\n"
                                          "[Link]\n"
                                          "NamePolicy=keep kernel database onboard slot path\n"
                                          "AlternativeNamesPolicy=database onboard slot path\n"
                                          "MACAddressPolicy=persistent\n"
                                          "AlternativeName=en0\n");

        run = kestrovectl(root, {"map"});
        // After mapping, en0 appears in vwifi's other-names column and on the wifi category line.
        EXPECT_TRUE(hasLine(run.out, "vwifi virtual (veth) en0")) << run.out;
        EXPECT_TRUE(hasLine(run.out, "wifi en0 \u2190 vwifi")) << run.out;

        // A category takes one link, and a link counts once.
        run = kestrovectl(root, {"map", "wifi", "vwifip"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_EQ(run.err, "kestrovectl: en0 already names vwifi: kestrovectl map --remove wifi first\n");
        run = kestrovectl(root, {"map", "cellular", "vwifi"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 1));
        EXPECT_EQ(run.err, "kestrovectl: vwifi already counts as wifi (en0): kestrovectl map --remove wifi first\n");
        // Two pairs on one command line are a usage error (status 2), and pdp_ip0 must still
        // resolve to no link.
        run = kestrovectl(root, {"map", "cellular", "vwifip", "hotspot", "vwifip"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 2));
        EXPECT_EQ(linkNamed("pdp_ip0").status == 0, false) << "a refused command line maps nothing";
        // Mapping again only writes the file again.
        run = kestrovectl(root, {"map", "wifi", "vwifi"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_TRUE(hasLine(run.out, "vwifi already counts as wifi (en0)")) << run.out;

        // Removing takes the alternative name off the live link and deletes the link file, both
        // reported.
        run = kestrovectl(root, {"map", "--remove", "wifi"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_EQ(run.out, "en0 taken from vwifi: wifi is not counted now\nremoved " + linkFile + "\n");
        EXPECT_NE(linkNamed("en0").status, 0) << "no link is en0 any more";
        EXPECT_FALSE(fs::exists(linkFile));
        // A second removal still exits 0 and says that neither the name nor the file exists.
        run = kestrovectl(root, {"map", "--remove", "wifi"});
        ASSERT_NO_FATAL_FAILURE(expectExit(run, 0));
        EXPECT_EQ(run.out, "wifi was not mapped: no link is named en0 and " + linkFile + " is not there\n");
    });
}

}  // namespace
