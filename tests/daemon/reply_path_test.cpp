// The reply path lies in a folder that every local user may write to: what
// stands at it may change between any two steps of the daemon's reply.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/control_protocol.h"
#include "support/daemon_harness.h"

namespace {

using namespace daemon_testing;

constexpr uint16_t CLIENT = 0x7e7e;
constexpr int REQUESTS = 5000;

// Swaps what stands at `replyPath`, each time by one rename, until `stop`:
// a symbolic link to the victim's socket, then the client's own socket
// again (a hard link to its inode, made beside the path).
void swapReplyPath(const std::string& replyPath, const std::string& clientPath, const std::string& victimPath,
                   const std::atomic<bool>& stop, std::atomic<uint64_t>& swaps) {
    const std::string linkBeside = replyPath + ".link";
    const std::string socketBeside = replyPath + ".sock";
    while (!stop.load()) {
        if (symlink(victimPath.c_str(), linkBeside.c_str()) == 0)
            rename(linkBeside.c_str(), replyPath.c_str());
        if (link(clientPath.c_str(), socketBeside.c_str()) == 0)
            rename(socketBeside.c_str(), replyPath.c_str());
        swaps.fetch_add(1);
    }
}

TEST(ReplyPathTest, LinkSwappedInDuringRepliesNeverRedirectsOne) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.start());
    const Probe first = probe(daemon);
    ASSERT_TRUE(first.answered);

    BoundSocket client(daemon.root().host("/tmp/client.sock"));
    BoundSocket victim(daemon.root().host("/tmp/victim.sock"));
    ASSERT_TRUE(client.bound() && victim.bound());
    const std::string path = replyPath(daemon.root(), CLIENT);
    ASSERT_EQ(link(client.path().c_str(), path.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> swaps{0};
    std::thread swapper(swapReplyPath, path, client.path(), victim.path(), std::cref(stop), std::ref(swaps));
    int replies = 0;
    bool sent = true;
    for (int i = 0; i < REQUESTS && sent; ++i) {
        sent = sendRequest(daemon.serverPath(), CLIENT, CMD_GET_SUMMARY);
        while (client.hasQueuedDatagram() && client.receive().has_value())
            ++replies;
    }
    // Served in order: once the probe is answered, every request before it
    // has had its reply or none.
    const Probe last = probe(daemon);
    stop = true;
    swapper.join();
    while (client.hasQueuedDatagram() && client.receive().has_value())
        ++replies;
    unlink(path.c_str());

    ASSERT_TRUE(sent) << "a request could not be delivered";
    ASSERT_TRUE(last.answered);
    EXPECT_EQ(last.samplesAfter, first.samplesAfter + REQUESTS + 1);
    EXPECT_FALSE(victim.hasQueuedDatagram()) << "a reply went through a link planted at the reply path";
    // Either kind of file stood at the path while requests came.
    EXPECT_GT(replies, 0) << "no reply reached the client's own socket";
    EXPECT_LT(replies, REQUESTS) << "the link was never seen";
    RecordProperty("swaps", std::to_string(swaps.load()));
    RecordProperty("replies", replies);
}

// The reply path is looked up as it stands when the reply goes out: a reply
// folder put in place after the start is the one replied into, and a socket
// left in the folder it replaced gets nothing.
TEST(ReplyPathTest, ReplyFolderReplacedAfterStartIsTheOneRepliedInto) {
    DaemonUnderTest daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(probe(daemon).answered);

    const std::string folder = daemon.root().host("/tmp");
    const std::string replaced = folder + ".replaced";
    ASSERT_EQ(rename(folder.c_str(), replaced.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 01777), 0);
    const std::string path = replyPath(daemon.root(), CLIENT);
    BoundSocket left(replaced + path.substr(folder.size()));
    BoundSocket current(path);
    ASSERT_TRUE(left.bound() && current.bound());

    for (const uint16_t command : {CMD_GET_SUMMARY, CMD_RELOAD_SETTINGS}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(sendRequest(daemon.serverPath(), CLIENT, command));
        const auto reply = current.receive();
        ASSERT_TRUE(reply.has_value()) << "no reply in the folder now at the reply path";
        EXPECT_EQ(reply->size(), command == CMD_GET_SUMMARY ? 400u : 4u);
    }
    ASSERT_TRUE(probe(daemon).answered);
    EXPECT_FALSE(left.hasQueuedDatagram()) << "a reply went to the folder that was replaced";
}

}  // namespace
