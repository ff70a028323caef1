// Runs kestrovectl below a test root and reads what it printed.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"
#include "support/test_root.h"

namespace tool_testing {

using namespace std::chrono_literals;

// Ample for a program that answers in milliseconds on a slow machine.
inline constexpr std::chrono::milliseconds RUN_DEADLINE = 30s;

inline daemon_testing::ProgramRun kestrovectl(const testing_support::TestRoot& root,
                                              std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {KESTROVECTL_PATH, "--root", root.path()});
    return daemon_testing::runProgram(arguments, {"TZ=UTC"}, RUN_DEADLINE);
}

// Runs of blanks made one, to compare lines without their column padding.
inline std::string squeezed(const std::string& line) {
    std::string out;
    for (const char c : line) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

inline std::vector<std::string> squeezedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(squeezed(line));
    return lines;
}

inline bool hasLine(const std::string& output, const std::string& wanted) {
    for (const std::string& line : squeezedLines(output)) {
        if (line == wanted)
            return true;
    }
    return false;
}

// The names in a host folder, "." and ".." left out; sorted.
inline std::vector<std::string> folderEntries(const std::string& hostPath) {
    std::vector<std::string> names;
    DIR* folder = opendir(hostPath.c_str());
    if (folder == nullptr)
        return names;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Client sockets ("/tmp/.kvsktcl.*") left below the root.
inline std::vector<std::string> clientSocketsLeft(const testing_support::TestRoot& root) {
    std::vector<std::string> left;
    for (const std::string& name : folderEntries(root.host("/tmp"))) {
        if (name.rfind(".kvsktcl.", 0) == 0)
            left.push_back(name);
    }
    return left;
}

inline void expectExit(const daemon_testing::ProgramRun& run, int status) {
    ASSERT_TRUE(run.finished) << "still running at the deadline; output: " << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), status) << "stdout: " << run.out << "\nstderr: " << run.err;
}

}  // namespace tool_testing
