// The mapping of the phone's absolute paths to the host.

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

class HostPathTest : public ::testing::Test {
protected:
    // setHostRoot changes what every later hostPath call returns, so the destructor clears the
    // root to keep one test's root from moving the paths of the next.
    ~HostPathTest() override { platform::setHostRoot(""); }
};

TEST_F(HostPathTest, LeavesPathsUnchangedWithoutARoot) {
    // An empty root means no mapping: each phone path comes back exactly as given.
    platform::setHostRoot("");
    EXPECT_EQ(platform::hostPath("/private/var/mobile/Documents/Kestrove"), "/private/var/mobile/Documents/Kestrove");
    EXPECT_EQ(platform::hostPath("/Applications/Kestrove.app/.kvskt.srv"), "/Applications/Kestrove.app/.kvskt.srv");
}

// A root handed to setHostRoot, a phone path, and the hostPath expected under that root.
struct RootCase {
    const char* root;
    const char* phonePath;
    const char* expected;
};

TEST_F(HostPathTest, PlacesPathsBelowTheChosenRoot) {
    const RootCase cases[] = {
        {"/tmp/kvt.a1b2c3", "/private/var/mobile/Documents/Kestrove/cache",
         "/tmp/kvt.a1b2c3/private/var/mobile/Documents/Kestrove/cache"},
        {"/tmp/kvt.a1b2c3", "/tmp/.kvsktcl.00ff", "/tmp/kvt.a1b2c3/tmp/.kvsktcl.00ff"},
        // Trailing slashes of the root are dropped, so no "//" appears.
        {"/tmp/kvt.a1b2c3/", "/Applications/Kestrove.app/.kvskt.srv",
         "/tmp/kvt.a1b2c3/Applications/Kestrove.app/.kvskt.srv"},
        {"/tmp/kvt.a1b2c3///", "/tmp/.kvsktcl.0001", "/tmp/kvt.a1b2c3/tmp/.kvsktcl.0001"},
        // "/" as the root is the host's own root: the path is unchanged.
        {"/", "/private/var/mobile/Documents/Kestrove", "/private/var/mobile/Documents/Kestrove"},
        {"relative/root", "/tmp/.kvsktcl.0001", "relative/root/tmp/.kvsktcl.0001"},
    };
    // Each case sets its own root, so no case depends on the one before. For example, root
    // "/tmp/kvt.a1b2c3/" loses its trailing slash, and "/tmp/.kvsktcl.00ff" is then appended as
    // is.
    for (const RootCase& c : cases) {
        platform::setHostRoot(c.root);
        EXPECT_EQ(platform::hostPath(c.phonePath), c.expected) << "root " << c.root;
    }
}

TEST_F(HostPathTest, AnEmptyRootRestoresThePhonePaths) {
    // A root set and then cleared leaves nothing behind: the empty root undoes the earlier
    // mapping.
    platform::setHostRoot("/tmp/kvt.x");
    platform::setHostRoot("");
    EXPECT_EQ(platform::hostPath("/tmp/.kvsktcl.1234"), "/tmp/.kvsktcl.1234");
}

}  // namespace
