// reset [--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]: a reset request
// for the daemon's first start after the next boot.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "command_line.h"
#include "commands/commands.h"
#include "common/data_folder.h"
#include "output_format.h"
#include "platform/platform.h"
#include "property_list_file.h"
#include "settings/settings.h"
#include "settings_files.h"

namespace {

constexpr CommandOption OPTIONS[] = {
    {"--wifi", "SIZE"},
    {"--cellular", "SIZE"},
    {"--hotspot", "SIZE"},
};

// The starting figures of a reset request; an omitted one is 0.
struct ResetFigures {
    SizeArgument wifi;
    SizeArgument cellular;
    SizeArgument hotspot;
};

// Writes the reset request, stamped now, in place of any request there, and
// says when the daemon will act on it.
int writeResetRequest(const ResetFigures& figures, const ToolOptions& options) {
    ListFolder folder;
    std::string error;
    if (!folder.open(platform::hostPath(DATA_FOLDER), true, error))
        return fail(error);
    // Held from the read of the request it replaces to the replacement.
    if (!folder.lockForEdit(options.timeoutSeconds, error))
        return fail(error);
    // The request it replaces, as readResetRequestList (start-up's own
    // reading) takes it.
    struct stat old;
    const bool replacing = fstatat(folder.fd(), RESET_PLIST_NAME, &old, AT_SYMLINK_NOFOLLOW) == 0;
    const platform::PropertyList previous = platform::loadPropertyListAt(folder.fd(), RESET_PLIST_NAME);

    const int32_t now = platform::currentTime();
    // In the key order the phone's front end writes them.
    const PlistTree request(plist_new_dict());
    plist_dict_set_item(request.get(), RESET_GPRS_KEY, plist_new_string(figures.cellular.text.c_str()));
    plist_dict_set_item(request.get(), RESET_HOTSPOT_KEY, plist_new_string(figures.hotspot.text.c_str()));
    plist_dict_set_item(request.get(), RESET_TIMESTAMP_KEY, plist_new_uint(static_cast<uint64_t>(int64_t{now})));
    plist_dict_set_item(request.get(), RESET_WIFI_KEY, plist_new_string(figures.wifi.text.c_str()));
    if (!replaceWithXml(folder, RESET_PLIST_NAME, request.get(), error))
        return fail(error);

    std::printf("reset request written to %s\n", folder.pathOf(RESET_PLIST_NAME).c_str());
    const ResetRequestReading replaced = previous ? readResetRequestList(previous) : ResetRequestReading{};
    if (replacing && replaced.timestampWritten != nullptr)
        std::printf("  it replaces the request of %s\n", localTimeText(replaced.request.timestamp).c_str());
    else if (replacing)
        std::printf("  it replaces the file that was there\n");
    std::printf("  %-16s %s\n", "requested at", localTimeText(now).c_str());
    const std::pair<const char*, const SizeArgument*> lines[] = {
        {"wifi", &figures.wifi}, {"cellular", &figures.cellular}, {"hotspot", &figures.hotspot}};
    for (const auto& [label, figure] : lines)
        std::printf("  %-16s %s\n", label, fullSize(figure->bytes, options).c_str());
    std::printf("Nothing changes now: at its first start after the next boot, kestroved wipes\n"
                "the recorded usage and starts again from these figures (a request is due\n"
                "only once it predates the boot).\n");
    return EXIT_OK;
}

int runReset(const Invocation& invocation) {
    ResetFigures figures;
    const std::pair<const char*, SizeArgument*> options[] = {
        {"--wifi", &figures.wifi}, {"--cellular", &figures.cellular}, {"--hotspot", &figures.hotspot}};
    for (const auto& [name, figure] : options) {
        std::string problem;
        if (invocation.has(name) && !readSizeArgument(invocation.valueOf(name), false, *figure, problem))
            return usageError(std::string(name) + " \"" + invocation.valueOf(name) + "\": " + problem,
                              invocation.command);
    }
    return writeResetRequest(figures, invocation.options);
}

}  // namespace

const Command RESET_COMMAND = {
    .name = "reset",
    .synopsis = "[--wifi SIZE] [--cellular SIZE] [--hotspot SIZE]",
    .summary = "ask for the usage to be wiped after the next boot",
    .help = "Writes a reset request, stamped now, into the data folder in place of any\n"
            "request there. Nothing changes at once: at its first start after the next\n"
            "boot, the daemon wipes the recorded usage and starts again from these\n"
            "figures, 0 for those not given.\n"
            "\n"
            "  --wifi SIZE, --cellular SIZE, --hotspot SIZE   the starting figures\n",
    .options = OPTIONS,
    .run = runReset,
};
