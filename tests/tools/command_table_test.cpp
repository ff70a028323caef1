// kestrovectl's command table against what is built from it and written
// about it: each entry's synopsis against the options it declares, the
// program's help, and the manual page.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_table.h"
#include "tools/tool_run.h"

namespace {

using namespace tool_testing;
using daemon_testing::ProgramRun;

// Checks kestrovectl's command table against the text that must agree with it, in three tests that
// each walk commandTable() in order. The first holds each entry to itself: a name that is unique
// and that findCommand maps back to the entry, a summary, a run function, and every declared
// option shown in both its synopsis and its help. The second runs the built program with --help,
// once for the whole program and once per command, and compares the listed commands and each usage
// line with the table. The third reads the manual page's source through manualPageLines and
// manualPageCommands. It requires the page's COMMANDS section to name exactly the table's
// commands, with the same synopses in lower case.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "--every SECONDS", or only the name of a flag.
std::string optionWithValue(const CommandOption& option) {
    // Name and value are joined by a single space, so a synopsis or help text that spaces or wraps
    // the pair differently fails the search in the first test.
    return option.value == nullptr ? option.name : std::string(option.name) + " " + option.value;
}

// The lines of the manual page's source, with font changes dropped and
// escaped minus signs made plain.
std::vector<std::string> manualPageLines() {
    // The page is found relative to the resources path fixed at build time; if it cannot be
    // opened, the loop reads nothing and the empty result fails the third test at its first
    // assertion.
    std::ifstream page(std::string(KESTROVE_RESOURCES_PATH) + "/../man/kestrovectl.1");
    std::vector<std::string> lines;
    for (std::string line; std::getline(page, line);) {
        std::string plain;
        for (size_t i = 0; i < line.size(); ++i) {
            // Each font escape is three characters long, so adding 2 here and 1 in the loop skips
            // all of them; for example "\fB\-\-wide\fR" becomes "--wide".
            if (line.compare(i, 3, "\\fB") == 0 || line.compare(i, 3, "\\fI") == 0 || line.compare(i, 3, "\\fR") == 0) {
                i += 2;
            } else if (line.compare(i, 2, "\\-") == 0) {
                plain += '-';
                // Skips the minus after the backslash, since a plain '-' has already been written
                // for the pair.
                ++i;
            } else {
                plain += line[i];
            }
        }
        lines.push_back(plain);
    }
    return lines;
}

// The commands of the page's COMMANDS section, name to synopsis: each is
// the bold tag of a paragraph at the section's own level (the paragraphs
// within .RS and .RE are a command's options or settings).
std::map<std::string, std::string> manualPageCommands(const std::vector<std::string>& page) {
    std::map<std::string, std::string> commands;
    // A page without this exact line yields an empty map, which the third test reports as a
    // failure of its own.
    auto line = std::find(page.begin(), page.end(), ".SH COMMANDS");
    if (line == page.end())
        return commands;
    int depth = 0;
    // The scan ends at the next section heading, which is any line starting with ".SH", or at the
    // end of the page.
    for (++line; line < page.end() && line->rfind(".SH", 0) != 0; ++line) {
        if (*line == ".RS")
            ++depth;
        else if (*line == ".RE")
            --depth;
        else if (*line == ".TP" && depth == 0 && line + 1 < page.end() && (line + 1)->rfind(".B ", 0) == 0) {
            const std::string tag = (line + 1)->substr(3);
            const size_t space = tag.find(' ');
            // A tag with no space is a command without a synopsis and maps to an empty string; if
            // a name appears twice, its last synopsis is kept.
            commands[tag.substr(0, space)] = space == std::string::npos ? "" : tag.substr(space + 1);
        }
    }
    return commands;
}

TEST(KestrovectlCommandTable, EveryEntryIsWholeAndItsSynopsisShowsWhatItReads) {
    std::set<std::string> names;
    for (const Command* command : commandTable()) {
        SCOPED_TRACE(command->name);
        // insert reports false for a name already in the set, so the second entry with that name
        // fails here.
        EXPECT_TRUE(names.insert(command->name).second) << "listed twice";
        // The lookup must return this very entry, so the pointers are compared rather than the
        // contents.
        EXPECT_EQ(findCommand(command->name), command);
        EXPECT_NE(std::string(command->summary), "");
        ASSERT_NE(command->run, nullptr);
        const std::string synopsis = command->synopsis;
        std::map<int, std::vector<std::string>> groups;
        for (const CommandOption& option : command->options) {
            EXPECT_NE(synopsis.find(optionWithValue(option)), std::string::npos) << option.name;
            EXPECT_NE(std::string(command->help).find(optionWithValue(option)), std::string::npos) << option.name;
            // Group 0 means the option belongs to no group; the other groups gather their members
            // in declaration order, which is the order they must have in the synopsis.
            if (option.exclusiveGroup != 0)
                groups[option.exclusiveGroup].push_back(optionWithValue(option));
        }
        // Options that exclude each other stand as one choice: "[--a | --b]".
        for (const auto& [group, members] : groups) {
            std::string choice = "[";
            for (const std::string& member : members)
                choice += (choice.size() > 1 ? " | " : "") + member;
            EXPECT_NE(synopsis.find(choice + "]"), std::string::npos) << "group " << group;
        }
        // A command that takes operands must name its operand and show it in brackets, as
        // optional, in the synopsis.
        if (command->maxOperands != 0) {
            ASSERT_NE(command->operand, nullptr);
            EXPECT_NE(synopsis.find(std::string("[") + command->operand + "]"), std::string::npos);
        }
    }
    // A name that is absent from the table makes findCommand return null.
    EXPECT_EQ(findCommand("state"), nullptr);
}

TEST(KestrovectlCommandTable, HelpOfTheProgramIsTheTable) {
    testing_support::TestRoot root;
    // Runs the program with only --help; its output must hold a "commands:" line, followed by one
    // line per command up to a blank line.
    const ProgramRun overview = kestrovectl(root, {"--help"});
    ASSERT_NO_FATAL_FAILURE(expectExit(overview, 0));
    std::vector<std::string> listed;
    const std::vector<std::string> lines = squeezedLines(overview.out);
    auto line = std::find(lines.begin(), lines.end(), "commands:");
    ASSERT_NE(line, lines.end()) << overview.out;
    // The first word of each line, up to its first space, is taken as the command name; the loop
    // stops at the first empty line after the heading.
    for (++line; line < lines.end() && !line->empty(); ++line)
        listed.push_back(line->substr(0, line->find(' ')));

    std::vector<std::string> table;
    for (const Command* command : commandTable()) {
        table.push_back(command->name);
        SCOPED_TRACE(command->name);
        // The overview must show each command's name and summary together on one line.
        EXPECT_TRUE(hasLine(overview.out, squeezed(std::string(command->name) + " " + command->summary)));
        if (command == findCommand("help"))
            continue;  // its --help is the overview
        const ProgramRun help = kestrovectl(root, {command->name, "--help"});
        ASSERT_NO_FATAL_FAILURE(expectExit(help, 0));
        const std::string synopsis = command->synopsis;
        // Only the first line of a command's help is compared. For a command "summary" with
        // synopsis "[--wide]", it must read "usage: kestrovectl [GLOBAL OPTIONS] summary
        // [--wide]", and with an empty synopsis nothing follows the name.
        EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "usage: kestrovectl [GLOBAL OPTIONS] " +
                                                               std::string(command->name) +
                                                               (synopsis.empty() ? "" : " " + synopsis));
    }
    // The two lists are compared as sequences, so the overview must list the table's commands in
    // the table's order, with none extra and none missing.
    EXPECT_EQ(listed, table);
}

TEST(KestrovectlCommandTable, ManualPageHasExactlyTheCommandsOfTheTableWithTheirSynopses) {
    const std::vector<std::string> page = manualPageLines();
    ASSERT_FALSE(page.empty()) << "the manual page's source was not found";
    const std::map<std::string, std::string> onPage = manualPageCommands(page);
    ASSERT_FALSE(onPage.empty()) << "no commands found in the page's COMMANDS section";
    for (const Command* command : commandTable()) {
        SCOPED_TRACE(command->name);
        const auto entry = onPage.find(command->name);
        if (entry == onPage.end()) {
            ADD_FAILURE() << "the page does not describe the command";
            continue;
        }
        // The page writes the metavariables in lower case.
        EXPECT_EQ(entry->second, lowerCase(command->synopsis));
    }
    // This is the reverse check: every command the page describes must be one that findCommand
    // knows.
    for (const auto& [name, synopsis] : onPage)
        EXPECT_NE(findCommand(name), nullptr) << "the page describes \"" << name << "\", which the table lacks";
}

}  // namespace
