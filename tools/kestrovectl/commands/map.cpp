// map [CATEGORY LINK ...] | map --remove CATEGORY ...: the host's links,
// what each looks like and the mapping suggested; a link mapped to a
// category, by an alternative name now and a systemd .link file at every
// boot; or a mapping undone.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "commands/commands.h"
#include "common/text_format.h"
#include "link_survey.h"
#include "output_format.h"
#include "platform/link_names.h"
#include "platform/platform.h"
#include "written_file.h"

namespace {

// The only option is the flag --remove, which takes no value, so with it every operand is read as
// a category.
constexpr CommandOption OPTIONS[] = {
    {"--remove", nullptr},
};

// Always passed through platform::hostPath before use, both for the .link file's path and for the
// folder created before writing it.
constexpr const char* LINK_FOLDER = "/etc/systemd/network";

// The name a link must carry, as its own or an alternative name, to count for the category;
// callers pass only categories from 0 to CATEGORY_COUNT - 1.
std::string watchedName(int category) {
    return std::string(platform::WATCHED_INTERFACE_NAMES[category]);
}

// The "10-" prefix makes this file sort before 99-default.link, so it is the first .link file that
// matches the link; for the category name wifi this gives hostPath("/etc/systemd/network") +
// "/10-kestrove-wifi.link".
std::string linkFilePath(int category) {
    return platform::hostPath(LINK_FOLDER) + "/10-kestrove-" + CATEGORY_NAMES[category] + ".link";
}

// The names are escaped and separated by ", ", and "-" stands for none, so the table's last column
// is never blank.
std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + escapedName(name);
    return text.empty() ? "-" : text;
}

// --- the list ------------------------------------------------------------

std::string lookShown(const SurveyedLink& link) {
    // A driver, when known, is shown instead of the kind, never both: a link with driver "e1000e"
    // and kind "bridge" gets only ", driver e1000e".
    std::string text = lookText(link.look);
    if (!link.driver.empty())
        text += ", driver " + escapedName(link.driver);
    else if (!link.kind.empty())
        text += " (" + escapedName(link.kind) + ")";
    return text;
}

// One line a category: the link that feeds it, or the command that maps
// the link suggested for it.
std::string categoryLines(const std::vector<SurveyedLink>& links) {
    // suggested[category] holds the link suggested for that category, or an empty string when none
    // is suggested; it is read only for categories that no link feeds yet.
    const std::vector<std::string> suggested = suggestedLinks(links);
    std::string out;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        std::string feeder;
        // Only the first link in survey order that feeds the category is shown; any later one is
        // left out of this line.
        for (const SurveyedLink& link : links) {
            if (categoryFed(link) == category) {
                feeder = link.name;
                break;
            }
        }
        std::string text;
        // A link whose own name is the watched name is shown alone; otherwise the watched name
        // points at the link's real name, for example "en0 ← wlp2s0".
        if (!feeder.empty())
            text = feeder == watchedName(category) ? feeder : watchedName(category) + " \u2190 " + escapedName(feeder);
        else if (!suggested[category].empty())
            text = formatText("not counted; to map it: sudo kestrovectl map %s %s", CATEGORY_NAMES[category],
                              suggested[category].c_str());
        else
            text = formatText("not counted; no link looks like one (sudo kestrovectl map %s LINK)",
                              CATEGORY_NAMES[category]);
        // Category names are padded to 10 columns, so the texts start in one column below the
        // table.
        out += "  " + padRight(CATEGORY_NAMES[category], 10) + text + "\n";
    }
    return out;
}

// Nothing is printed when the survey fails; otherwise the table and the category lines go out
// together in one fputs.
int listLinks() {
    std::vector<SurveyedLink> links;
    std::string error;
    if (!surveyLinks(links, error))
        return fail(error);
    // The header is one of the rows, so columnWidths also covers the header texts.
    std::vector<std::vector<std::string>> rows = {{"link", "looks like", "other names"}};
    for (const SurveyedLink& link : links)
        rows.push_back({escapedName(link.name), lookShown(link), joinedNames(link.alternativeNames)});
    const std::vector<size_t> widths = columnWidths(rows);
    std::string out;
    for (const auto& row : rows)
        out += padRight(row[0], widths[0]) + "  " + padRight(row[1], widths[1]) + "  " + row[2] + "\n";
    out += "\n" + categoryLines(links);
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

// --- mapping -------------------------------------------------------------

struct Mapping {
    // Stays -1 only until categoryNamed sets it; mapLinks returns before a Mapping with a negative
    // category is used.
    int category = -1;
    platform::HostLink link;
};

// The text of the .link file: the link matched by its permanent address
// (its address where it has none, its kernel name where it has no address
// at all), Debian's default naming kept, since only the first .link file
// that matches a link is applied, and the watched name added.
std::string linkFileText(const Mapping& mapping) {
    // The address rules are tried in order: the permanent address, then the current address unless
    // it is all zeros, then the kernel name.
    const platform::HostLink& link = mapping.link;
    std::string match;
    if (!link.permanentAddress.empty())
        match = "PermanentMACAddress=" + link.permanentAddress;
    else if (!link.address.empty() && link.address != "00:00:00:00:00:00")
        match = "MACAddress=" + link.address;
    else
        match = "OriginalName=" + link.name;
    // NamePolicy and AlternativeNamesPolicy repeat the default naming, because a link that matches
    // this file no longer reaches 99-default.link; AlternativeName then adds the watched name at
    // each appearance.
    return formatText("# Written by kestrovectl map: this link counts as %s (alternative name %s).\n"
                      "# \"kestrovectl map --remove %s\" removes it. Only the first .link file that\n"
                      "# matches a link applies, so this one repeats 99-default.link's naming.\n"
                      "[Match]\n"
                      "%s\n"
                      "\n"
                      "[Link]\n"
                      "NamePolicy=keep kernel database onboard slot path\n"
                      "AlternativeNamesPolicy=database onboard slot path\n"
                      "MACAddressPolicy=persistent\n"
                      "AlternativeName=%s\n",
                      CATEGORY_NAMES[mapping.category], watchedName(mapping.category).c_str(),
                      CATEGORY_NAMES[mapping.category], match.c_str(), watchedName(mapping.category).c_str());
}

// Matches the kernel name or any alternative name and returns the first link in list order that
// matches; the pointer points into `links`, so it is only valid while that vector lives unchanged.
const platform::HostLink* linkNamed(const std::vector<platform::HostLink>& links, const std::string& name) {
    for (const platform::HostLink& link : links) {
        if (link.name == name)
            return &link;
        for (const std::string& alternative : link.alternativeNames) {
            if (alternative == name)
                return &link;
        }
    }
    return nullptr;
}

// Puts the one link in a list of its own, so only that link's names are searched.
bool hasName(const platform::HostLink& link, const std::string& name) {
    return linkNamed({link}, name) != nullptr;
}

// errno is read when this is called, so the call must come right after the failure that set it;
// the hint is only added for EPERM or EACCES.
std::string rootHint(const std::string& what) {
    return what + (errno == EPERM || errno == EACCES ? " (as root: sudo kestrovectl map ...)" : "");
}

// Checks a mapping against the links as they are: the link is there, the
// watched name names no other link, the link feeds no other category.
bool checkMapping(const Mapping& mapping, const std::vector<platform::HostLink>& links, std::string& problem) {
    // Each category's watched name is looked up in the current links, so a mapping is also judged
    // by names given earlier, outside this run.
    for (int other = 0; other < CATEGORY_COUNT; ++other) {
        const platform::HostLink* holder = linkNamed(links, watchedName(other));
        // For example, mapping wifi to the link with index 3 while its watched name is on index 5
        // is refused; the same index passes, so mapping a link again only rewrites its .link file.
        if (other == mapping.category && holder != nullptr && holder->index != mapping.link.index) {
            problem = watchedName(other) + " already names " + escapedName(holder->name) +
                      formatText(": kestrovectl map --remove %s first", CATEGORY_NAMES[other]);
            return false;
        }
        // The link already carries another category's watched name, and it would count twice.
        if (other != mapping.category && holder != nullptr && holder->index == mapping.link.index) {
            problem = escapedName(mapping.link.name) + " already counts as " + CATEGORY_NAMES[other] + " (" +
                      watchedName(other) + formatText("): kestrovectl map --remove %s first", CATEGORY_NAMES[other]);
            return false;
        }
    }
    return true;
}

// The alternative name is added first and the .link file second; the name is left alone when the
// link already has it, but the file is still written, so running the command again restores a
// missing file.
int mapLink(const Mapping& mapping) {
    const std::string watched = watchedName(mapping.category);
    const std::string shown = escapedName(mapping.link.name);
    std::string error;
    if (hasName(mapping.link, watched)) {
        std::printf("%s already counts as %s (%s)\n", shown.c_str(), CATEGORY_NAMES[mapping.category], watched.c_str());
    } else if (platform::addAlternativeName(mapping.link.index, watched, error) != 0) {
        return fail(rootHint("cannot give " + shown + " the alternative name " + watched + ": " + error));
    } else {
        std::printf("%s counts as %s from now on: it has the alternative name %s\n", shown.c_str(),
                    CATEGORY_NAMES[mapping.category], watched.c_str());
    }
    const std::string path = linkFilePath(mapping.category);
    std::error_code made;
    // A failure here is only kept in `made`, since writeFileAtomically then fails and reports the
    // problem itself.
    std::filesystem::create_directories(platform::hostPath(LINK_FOLDER), made);
    // The alternative name given above is not taken back when this fails; the message says it
    // lasts until the link goes.
    if (!writeFileAtomically(path, linkFileText(mapping), error))
        return fail(rootHint(error) + "; " + watched + " stays on " + shown + " until the link goes");
    std::printf("wrote %s: %s again whenever the link appears (at every boot)\n", path.c_str(), watched.c_str());
    return EXIT_OK;
}

// Every pair is checked before any link is changed, so a bad pair leaves the host untouched;
// mapping then stops at the first failure, and the pairs before it stay applied.
int mapLinks(const Invocation& invocation) {
    const std::vector<std::string>& operands = invocation.operands;
    // operands is not empty here, because runMap lists the links when there are none, so back() is
    // the category left without a link.
    if (operands.size() % 2 != 0)
        return usageError(operands.back() + " needs a link: map CATEGORY LINK", invocation.command);
    std::vector<platform::HostLink> links;
    std::string error;
    // One snapshot of the links serves every check, so it does not show names added within this
    // run; the loop over earlier mappings below catches clashes between pairs instead.
    if (platform::listHostLinks(links, error) != 0)
        return fail(error);
    std::vector<Mapping> mappings;
    for (size_t i = 0; i < operands.size(); i += 2) {
        Mapping mapping;
        mapping.category = categoryNamed(operands[i]);
        if (mapping.category < 0)
            return usageError("unknown category \"" + escapedName(operands[i]) + "\" (wifi, cellular or hotspot)",
                              invocation.command);
        const platform::HostLink* link = linkNamed(links, operands[i + 1]);
        if (link == nullptr)
            return fail("no link is named " + escapedName(operands[i + 1]) + " (kestrovectl map lists them)");
        mapping.link = *link;
        // For example, "wifi eth0 hotspot eth0" is refused because eth0 would count twice, and
        // "wifi eth0 wifi eth1" because wifi would get two links.
        for (const Mapping& earlier : mappings) {
            if (earlier.category == mapping.category || earlier.link.index == mapping.link.index)
                return usageError("a category takes one link, and a link counts once", invocation.command);
        }
        if (std::string problem; !checkMapping(mapping, links, problem))
            return fail(problem);
        mappings.push_back(mapping);
    }
    for (const Mapping& mapping : mappings) {
        if (const int status = mapLink(mapping); status != EXIT_OK)
            return status;
    }
    return EXIT_OK;
}

// --- undoing -------------------------------------------------------------

int removeMapping(int category, const std::vector<platform::HostLink>& links) {
    const std::string watched = watchedName(category);
    bool undone = false;
    const platform::HostLink* link = linkNamed(links, watched);
    std::string error;
    // A link whose kernel name is the watched name cannot lose it as an alternative name, so only
    // the .link file is removed.
    if (link != nullptr && link->name == watched) {
        std::printf("%s is the link's own name, not an alternative one: it stays\n", watched.c_str());
    } else if (link != nullptr) {
        if (platform::removeAlternativeName(link->index, watched, error) != 0)
            return fail(rootHint("cannot take " + watched + " from " + escapedName(link->name) + ": " + error));
        std::printf("%s taken from %s: %s is not counted now\n", watched.c_str(), escapedName(link->name).c_str(),
                    CATEGORY_NAMES[category]);
        undone = true;
    }
    const std::string path = linkFilePath(category);
    std::error_code removed;
    // std::filesystem::remove returns false without an error when the file is absent, so a missing
    // file only leads to the "was not mapped" check below.
    if (std::filesystem::remove(path, removed)) {
        std::printf("removed %s\n", path.c_str());
        undone = true;
    } else if (removed) {
        // errno is set from the error code so that rootHint can spot EPERM or EACCES.
        errno = removed.value();
        return fail(rootHint("cannot remove " + path + ": " + removed.message()));
    }
    // The message is only printed when nothing was found; a link that has the watched name as its
    // own name was already reported above.
    if (!undone && link == nullptr)
        std::printf("%s was not mapped: no link is named %s and %s is not there\n", CATEGORY_NAMES[category],
                    watched.c_str(), path.c_str());
    return EXIT_OK;
}

int removeMappings(const Invocation& invocation) {
    if (invocation.operands.empty())
        return usageError("--remove needs a category: wifi, cellular or hotspot", invocation.command);
    std::vector<int> categories;
    // Every operand is checked as a category before the links are listed or anything is removed.
    for (const std::string& operand : invocation.operands) {
        const int category = categoryNamed(operand);
        if (category < 0)
            return usageError("unknown category \"" + escapedName(operand) + "\" (wifi, cellular or hotspot)",
                              invocation.command);
        categories.push_back(category);
    }
    std::vector<platform::HostLink> links;
    std::string error;
    if (platform::listHostLinks(links, error) != 0)
        return fail(error);
    for (const int category : categories) {
        if (const int status = removeMapping(category, links); status != EXIT_OK)
            return status;
    }
    return EXIT_OK;
}

// --remove wins over everything else, so "map --remove wifi" never tries to read "wifi" as a
// CATEGORY LINK pair.
int runMap(const Invocation& invocation) {
    if (invocation.has("--remove"))
        return removeMappings(invocation);
    if (invocation.operands.empty())
        return listLinks();
    return mapLinks(invocation);
}

}  // namespace

const Command MAP_COMMAND = {
    .name = "map",
    .synopsis = "[CATEGORY LINK ...] | --remove CATEGORY ...",
    .summary = "list the links and what they look like; map one to a category",
    .help = "Without operands, lists the host's links with what each looks like (wlan,\n"
            "wwan, ppp, USB tethering, ethernet, a bridge that may serve a hotspot), from\n"
            "/sys/class/net, and for each category the link that feeds it or the command\n"
            "that maps the link suggested for it.\n"
            "\n"
            "  CATEGORY LINK    count LINK as wifi (en0), cellular (pdp_ip0) or hotspot\n"
            "                   (pdp_ip2): the name is added to the link as an alternative\n"
            "                   name now, and /etc/systemd/network/10-kestrove-CATEGORY.link\n"
            "                   adds it whenever the link appears, matched by its permanent\n"
            "                   address (as root)\n"
            "  --remove         undo both for each CATEGORY given\n",
    .options = OPTIONS,
    // More pairs than categories repeat one, which mapLinks refuses.
    .operand = "CATEGORY LINK ...",
    .maxOperands = 64,
    .run = runMap,
};
