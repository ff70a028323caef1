// Whether systemd starts the daemon again after it has ended by itself, as
// `kestrovectl stop` tells it: the service unit whose control group holds
// the daemon's process, and that unit's Restart= and RestartSec= settings,
// asked of systemctl or, without one, read from the installed unit files.
// Every host path goes through platform::hostPath, so that a test root
// stands in for /proc, systemctl and the unit folders.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// A unit's restart settings.
struct RestartSetting {
    std::string restart = "no";  // Restart=
    double delaySeconds = 0.1;   // RestartSec=, systemd's default 100 ms
};

// What becomes of the daemon once it has ended with status 0.
struct ServiceOutlook {
    enum class Kind {
        unknown,       // its process or its unit could not be looked at
        noService,     // it did not run as a systemd service
        restarts,      // `unit` starts it again after `delaySeconds`
        staysStopped,  // `unit` does not restart a clean exit
    };
    Kind kind = Kind::unknown;
    std::string unit;
    RestartSetting setting;
};

// The systemd service whose control group holds a process, from the text
// of its /proc/PID/cgroup: "kestroved.service" for "0::/system.slice/
// kestroved.service". "" when the process belongs to no service (a session
// scope, a plain process); nullopt for a text without a systemd hierarchy.
std::optional<std::string> serviceUnitOfCgroup(std::string_view cgroupText);

// A systemd time span ("5s", "1min 30s", "100ms", "5" for seconds); false
// for anything else, "infinity" included.
bool readTimeSpan(std::string_view text, double& seconds);

// The setting from `systemctl show --property=LoadState --property=Restart
// --property=RestartUSec`; false unless the unit is loaded and both
// properties are there and readable.
bool restartFromShow(std::string_view showOutput, RestartSetting& setting);

// Applies the [Service] section's Restart= and RestartSec= of one unit file
// or drop-in to `setting`; false when a value given cannot be read.
bool applyUnitFile(std::string_view unitText, RestartSetting& setting);

// Whether Restart= restarts a process that ended with status 0.
bool restartsCleanExit(std::string_view restart);

// The unit of the process `pid` (call it while the process still runs), as
// serviceUnitOfCgroup; nullopt when its cgroup file cannot be read.
std::optional<std::string> serviceUnitOfProcess(pid_t pid);

// What becomes of a daemon that ran in `unit` ("" for none): systemctl is
// asked for at most `timeoutSeconds`; without an answer the unit files in
// systemd's system folders are read.
ServiceOutlook serviceOutlook(const std::optional<std::string>& unit, double timeoutSeconds);

// What `stop` prints about it: one line, or two where the second says how
// to change it; without a line end. Each line fits 80 columns for a unit
// name of up to 30 characters.
std::string outlookLine(const ServiceOutlook& outlook);
