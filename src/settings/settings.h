// The user's settings (billing day and monthly limits) and the reset request
// that the front end may leave behind: their keys, their one reading, and
// what the daemon does with them. Their figures are size values
// (size_value.h), read as property values (property_values.h).
#pragma once

#include <cstdint>

#include "accounting/sampler.h"
#include "accounting/usage_summary.h"
#include "platform/platform.h"

class UsageLog;

// The front end's preference domain and its settings property list.
inline constexpr const char* PREFERENCE_DOMAIN = "org.kestrove.app";
inline constexpr const char* SETTINGS_PLIST_PATH =
    "/private/var/mobile/Library/Preferences/org.kestrove.app.config.plist";
inline constexpr const char* RESET_PLIST_PATH = "/private/var/mobile/Documents/Kestrove/reset.plist";

// The keys the front end writes: the settings' billing day and monthly
// limits, and the reset request's time and starting figures.
inline constexpr const char* BILL_DAY_KEY = "GPRSBillDate";
inline constexpr const char* WIFI_LIMIT_KEY = "WIFIMonDataUsage";
inline constexpr const char* GPRS_LIMIT_KEY = "GPRSMonDataUsage";
inline constexpr const char* RESET_TIMESTAMP_KEY = "timestamp";
inline constexpr const char* RESET_WIFI_KEY = "wifi";
inline constexpr const char* RESET_GPRS_KEY = "gprs";
inline constexpr const char* RESET_HOTSPOT_KEY = "hotspot";

// The settings list as the daemon reads it: each of its three values as
// written (null when absent), and what the daemon takes from them. The
// daemon uses the figures; kestrovectl shows both.
struct SettingsReading {
    platform::PropertyValue billDayWritten = nullptr;
    platform::PropertyValue wifiLimitWritten = nullptr;
    platform::PropertyValue gprsLimitWritten = nullptr;
    int32_t billDay = 1;
    uint64_t wifiLimit = 0;
    uint64_t gprsLimit = 0;
};

// The one reading of a loaded settings list. The billing day is a string or
// a number, a value of any other type counting as absent, that is day 1;
// each limit a size figure (sizeFigureOf). The values written live as long
// as `settings`.
SettingsReading readSettings(const platform::PropertyList& settings);

// Reads the settings into the summary; a changed billing day counts the
// billing period again from the log for the new day, keeps every other
// total and the sampler's readings (the running summary knows them exactly),
// adds the usage still pending to the new period (of `waiting`, where given,
// each day's part that lies in it; else all of it), clears both alert flags
// and reads the limits again. `marks`, where given, learn the new period's
// start. 0 when it has run to the end, -1 for a null summary and when a
// changed billing day could not be applied.
int32_t loadSettings(UsageSummary* summary, const UsageLog& log, PeriodMarks* marks = nullptr,
                     const WaitingUsage* waiting = nullptr);

// The settings property list as the front end left it; empty when there is
// none that can be read.
platform::PropertyList readSettingsList();

// The billing day that a start recovers the summary for: the settings'
// day, or 1 without settings. Known before the summary cache is judged, so
// that a rebuild at the start counts for that day at once.
int32_t billDayAtStart(const platform::PropertyList& settings);

// loadSettings for the start, from the list that billDayAtStart read: a
// changed billing day is taken even when the summary cannot be rebuilt for
// it (the totals are then kept), so that an empty or damaged log cannot keep
// the daemon from starting.
void loadSettingsAtStart(UsageSummary* summary, const UsageLog& log, const platform::PropertyList& settings,
                         PeriodMarks* marks = nullptr, const WaitingUsage* waiting = nullptr);

struct ResetRequest {
    bool loaded = false;
    int32_t timestamp = 0;
    uint64_t gprs = 0;
    uint64_t wifi = 0;
    uint64_t hotspot = 0;
};

// A reset request list as start-up reads it: the request, and for
// kestrovectl each value as written (null when absent) and whether the
// request is ignored. The values written live as long as the list.
struct ResetRequestReading {
    ResetRequest request;
    // Its "timestamp" is of another type than a string or a number: the
    // request is not loaded (never due), though its figures are read; taken
    // as absent, it would make the request due at once.
    bool ignored = false;
    platform::PropertyValue timestampWritten = nullptr;
    platform::PropertyValue gprsWritten = nullptr;
    platform::PropertyValue wifiWritten = nullptr;
    platform::PropertyValue hotspotWritten = nullptr;
};

// The one reading of a loaded reset request list.
ResetRequestReading readResetRequestList(const platform::PropertyList& file);

// Whether a read request is due at a start, and if not, why, in the order
// they are told apart: not loaded (or ignored); due; no boot time known;
// a negative time, which is never before a boot; before the boot, but the
// daemon has started in this boot already; not before the boot.
enum class ResetTiming { notLoaded, due, noBootTime, negativeTime, ranThisBoot, afterBoot };

// A request is due when its time is before the boot `boot`, both taken as
// unsigned, so that a negative time never is, and the daemon has not
// started yet in this boot (`ranThisBoot`): a request is applied at the
// first start after it, and the boot time moves with the wall clock, so a
// request made in this boot could look older than the boot after a step.
ResetTiming resetRequestTiming(const ResetRequest& request, int32_t boot, bool ranThisBoot);

// Whether a read request is due now: resetRequestTiming for bootTime().
bool resetRequestDue(const ResetRequest& request, bool ranThisBoot = false);

// Reads the reset request; when it is due, wipes the recorded usage
// (UsageLog::wipeRecordedUsage).
void readResetRequest(ResetRequest* request, bool ranThisBoot = false);

// When the request is due, seeds the open usage log with its starting
// figures (cellular, wifi, hotspot) and its time as the epoch, and then
// deletes the request file. -1 when a write failed (the request stays, to be
// applied again at the next start).
int seedResetRequest(const ResetRequest* request, UsageLog& log, bool ranThisBoot = false);
