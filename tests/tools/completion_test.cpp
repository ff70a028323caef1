// kestrovectl's bash completion, run by a plain bash (no bash-completion
// package) as bash runs it for a command line: what it offers after a few
// prefixes, and every command and option of the command table.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_table.h"
#include "support/daemon_harness.h"
#include "support/test_root.h"
#include "tools/tool_run.h"

namespace {

using daemon_testing::ProgramRun;
using daemon_testing::runProgram;

// Runs kestrovectl's bash completion script in a plain bash and checks what it offers: fixed
// command-line prefixes against expected word lists, file and folder completion for path
// arguments, and every command and option of the command table. Every check goes through offered,
// which starts a new bash for each call, so no shell state carries from one call to the next. The
// script's path is taken relative to the resources path fixed at build time.
const std::string COMPLETION = std::string(KESTROVE_RESOURCES_PATH) + "/../tools/kestrovectl/kestrovectl.bash";

// Sources the completion and calls the function `complete` registered for
// kestrovectl with the words given, the cursor at the end of the last one.
// The words offered, sorted.
std::vector<std::string> offered(const std::vector<std::string>& words) {
    // Inside the script, $1 is the completion file, shifted off so that "$@" is the command line.
    // The function name is cut from the -F part of the complete registration, and the function is
    // called with the command name, the current word and the word before it, as bash passes them.
    const std::string script =
        "source \"$1\"; shift\n"
        "function=$(complete -p kestrovectl | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
        "\"$function\" kestrovectl \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The word "bash" becomes $0 of the -c script, so COMPLETION is $1 and the completed words
    // follow it.
    std::vector<std::string> arguments = {"/bin/bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const ProgramRun run = runProgram(arguments, {}, tool_testing::RUN_DEADLINE);
    // A run that does not finish, or that exits non-zero, is a test failure with bash's error
    // output attached.
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    // printf with an empty COMPREPLY still prints one empty line, so empty lines are dropped; that
    // lets an offer of nothing compare equal to {}.
    for (const std::string& line : tool_testing::squeezedLines(run.out)) {
        if (!line.empty())
            lines.push_back(line);
    }
    // Sorting keeps the result independent of the order in which the script adds words. The
    // expected lists are written in the same byte order, where "--bytes" sorts before "-V" and
    // "-V" before "-h".
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(KestrovectlCompletion, OffersWhatFitsTheWordUnderTheCursor) {
    using Words = std::vector<std::string>;
    // Each case is a whole command line whose last word, possibly empty, is the one being
    // completed; the expected words are listed in sorted order.
    const struct {
        Words line;
        Words offered;
    } cases[] = {
        {{"kestrovectl", "s"}, {"set", "settings", "status", "stop", "summary"}},
        {{"kestrovectl", "--ti"}, {"--timeout"}},
        {{"kestrovectl", "-"}, {"--bytes", "--help", "--root", "--si", "--timeout", "--version", "-V", "-h"}},
        // The value of a global option is no command.
        {{"kestrovectl", "--timeout", "5", "su"}, {"summary"}},
        {{"kestrovectl", "--timeout", ""}, {}},
        {{"kestrovectl", "summary", "--w"}, {"--wide"}},
        {{"kestrovectl", "log", "--t"}, {"--tail", "--timeout"}},
        {{"kestrovectl", "log", "--since", ""}, {}},
        {{"kestrovectl", "help", "st"}, {"status", "stop"}},
        {{"kestrovectl", "help", "stop", ""}, {}},
        // set: setting names and values by turns; "none" for a limit.
        {{"kestrovectl", "set", ""}, {"billing-day", "cellular-limit", "early-warning", "wifi-limit"}},
        {{"kestrovectl", "set", "wifi-limit", "n"}, {"none"}},
        {{"kestrovectl", "set", "billing-day", ""}, {}},
        {{"kestrovectl", "set", "billing-day", "12", "c"}, {"cellular-limit"}},
        {{"kestrovectl", "--bytes", "set", "wifi-limit", "5G", "w"}, {"wifi-limit"}},
        // map: categories and links by turns; only categories after --remove.
        {{"kestrovectl", "m"}, {"map", "metrics"}},
        {{"kestrovectl", "map", ""}, {"cellular", "hotspot", "wifi"}},
        {{"kestrovectl", "map", "wifi", "l"}, {"lo"}},
        {{"kestrovectl", "map", "wifi", "lo", "h"}, {"hotspot"}},
        {{"kestrovectl", "map", "--remove", "w"}, {"wifi"}},
        {{"kestrovectl", "map", "--remove", "wifi", "c"}, {"cellular"}},
        {{"kestrovectl", "map", "--r"}, {"--remove", "--root"}},
        {{"kestrovectl", "map", "--s"}, {"--si"}},
    };
    for (const auto& c : cases) {
        // The words joined with trailing spaces label each case's failures.
        std::string line;
        for (const std::string& word : c.line)
            line += word + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(offered(c.line), c.offered);
    }
}

TEST(KestrovectlCompletion, OffersFoldersForTheRootAndFilesForAFileOption) {
    testing_support::TestRoot root;
    const std::string folder = root.path() + "/charts";
    // A folder and a file share the prefix "cha", so a single completion shows whether folders,
    // files or both are offered.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::ofstream(root.path() + "/chart.svg") << "";
    // A file option offers both, sorted so that "chart.svg" comes before "charts", because '.'
    // sorts before 's'.
    EXPECT_EQ(offered({"kestrovectl", "history", "--svg", root.path() + "/cha"}),
              (std::vector<std::string>{root.path() + "/chart.svg", folder}));
    // The global --root option offers only the folder.
    EXPECT_EQ(offered({"kestrovectl", "--root", root.path() + "/cha"}), std::vector<std::string>{folder});
    // The cache command's operand completes to the file.
    EXPECT_EQ(offered({"kestrovectl", "cache", root.path() + "/chart."}),
              std::vector<std::string>{root.path() + "/chart.svg"});
}

TEST(KestrovectlCompletion, OffersEveryCommandAndOptionOfTheTable) {
    // An empty word after the program name must offer every command in the table.
    const std::vector<std::string> commands = offered({"kestrovectl", ""});
    for (const Command* command : commandTable()) {
        SCOPED_TRACE(command->name);
        EXPECT_TRUE(contains(commands, command->name));
        // help's operand is a command name, so each name must be offered there too.
        EXPECT_TRUE(contains(offered({"kestrovectl", "help", ""}), command->name));
        // The prefix "--" must offer every option of the command; only containment is checked, so
        // other words such as global options may appear as well.
        const std::vector<std::string> options = offered({"kestrovectl", command->name, "--"});
        for (const CommandOption& option : command->options)
            EXPECT_TRUE(contains(options, option.name)) << option.name;
    }
}

}  // namespace
