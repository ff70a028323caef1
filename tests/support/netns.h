// Real interfaces for tests: a forked child in a network namespace of its
// own, veth pairs made with iproute2's `ip`, and exact traffic from framegen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Runs `body` in a forked child that has entered a new network namespace,
// with IPv6 disabled there (no neighbour discovery noise on the counters)
// and the platform's reused netlink socket closed. GoogleTest assertions in
// the body are printed by the child as they fail; the calling test then
// fails too. The test is skipped when the namespace cannot be made (not
// root, or unshare refused).
void runInPrivateNetns(const std::function<void()>& body);

// Ends the namespace child from inside `body`: the calling test is skipped
// with `reason`, which the parent reports.
[[noreturn]] void skipInNamespaceChild(const std::string& reason);

// Moves the calling child into yet another new network namespace (IPv6
// disabled there too). False, with a test failure added, when it cannot.
bool enterNewNetns();

// Runs a program (an absolute path, or "ip" for iproute2) and waits for it.
// True when it exits 0; a test failure naming the command otherwise.
bool runProgram(const std::vector<std::string>& argv);

// Creates the veth pair `name`/`peer` and brings both ends up, with the
// given MTU on both when it is not 0.
bool addVethPair(const std::string& name, const std::string& peer, int mtu = 0);

// Gives the link `name` the alternative name `altname`, or takes it away
// again, with iproute2's `ip link property`.
bool addAltname(const std::string& name, const std::string& altname);
bool deleteAltname(const std::string& name, const std::string& altname);

// Empty when this kernel and iproute2 give a link in the current network
// namespace an alternative name by which the kernel then finds it (kernel
// 5.5 and later); else why not. Adds no test failure, and leaves no name.
std::string altnamesUnsupported();

// Sends `frames` raw frames with framegen on `interface`, cycling through
// the comma-separated `sizes` (each frame's exact length in bytes).
bool sendFrames(const std::string& interface, unsigned long frames, const std::string& sizes);

// The kernel's own 64-bit byte counters of a link in the current network
// namespace; false when they cannot be read.
struct LinkBytes {
    uint64_t received = 0;
    uint64_t sent = 0;
};
bool readLinkBytes(const std::string& name, LinkBytes& bytes);

}  // namespace testing_support
