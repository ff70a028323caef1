/*
 * Builds the status view as text from a StatusFacts. formatStatus joins the daemon line and a line
 * per link category. When there are figures, it adds the billing period with each limit, the
 * alert, the usage log and the sample time. Every line goes through labelled or continued, which
 * reserve a 15-column label field so that follow-on lines indent under their label. Figures read
 * from the cache are measured as of their sample time, not the present, so the period and its
 * estimates stand as they did at the save.
 */
#include "status_format.h"

#include <cinttypes>
#include <ctime>

#include "output_format.h"
#include "platform/platform.h"
#include "usage_estimate.h"

namespace {

// The label column of the view.
constexpr size_t LABEL_WIDTH = 15;

std::string labelled(const std::string& label, const std::string& text) {
    return padRight(label, LABEL_WIDTH) + text + "\n";
}

// A follow-on line: blank where the label would be, so its text lines up under the labelled line
// above.
std::string continued(const std::string& text) {
    return std::string(LABEL_WIDTH, ' ') + text + "\n";
}

// "2026-03-01 14:05", the local date and minute of `time`.
std::string minuteText(int32_t time) {
    return localTimeFormatted(time, "%Y-%m-%d %H:%M");
}

// The pid shows only when above 0 and the uptime only when 0 or more, e.g. "running, pid 812, up 3
// days 4 h". The unknown case leaves the switch, so the return below also catches any other value.
std::string daemonLines(const StatusFacts& facts) {
    switch (facts.daemon) {
    case StatusFacts::Daemon::running: {
        std::string text = "running";
        if (facts.pid > 0)
            text += formatText(", pid %d", static_cast<int>(facts.pid));
        if (facts.upSeconds >= 0)
            text += ", up " + durationText(facts.upSeconds);
        return labelled("kestroved", text);
    }
    case StatusFacts::Daemon::stopped:
        return labelled("kestroved", "not running; start it with: sudo systemctl start kestroved");
    case StatusFacts::Daemon::unknown:
        break;
    }
    return labelled("kestroved", "unknown: " + facts.daemonProblem);
}

// The first category's line carries the "links" label. A category with no host link is reported as
// uncounted. One fed by a link of another name shows the watched name, an arrow, and that link.
// Only the first uncounted category's watched name goes into the closing hint, so the hint appears
// at most once.
std::string linkLines(const StatusFacts& facts) {
    std::string out;
    const char* unfed = nullptr;
    for (int category = 0; category < CATEGORY_COUNT; ++category) {
        const char* watched = platform::WATCHED_INTERFACE_NAMES[category].data();
        const std::string& link = facts.links[category];
        std::string text = padRight(CATEGORY_NAMES[category], 10);
        if (link.empty()) {
            text += formatText("no link is %s: %s is not counted", watched, CATEGORY_NAMES[category]);
            unfed = unfed == nullptr ? watched : unfed;
        } else {
            text += link == watched ? link : std::string(watched) + " \u2190 " + link;
        }
        out += category == 0 ? labelled("links", text) : continued(text);
    }
    if (unfed != nullptr)
        out += continued(formatText("to map one: sudo ip link property add dev LINK altname %s", unfed));
    return out;
}

// COUNTERS holds a category's received counter at 2 × category and its sent counter right after,
// so this is the category's whole billing-period use.
uint64_t periodUse(const UsageSummary& summary, int category) {
    return summary.billingPeriod.*COUNTERS[2 * category] + summary.billingPeriod.*COUNTERS[2 * category + 1];
}

// `estimated` is only ever set here, never cleared, so across calls it records whether any limit
// showed an estimate. limitWording always yields at least one phrase, so front() has something to
// read.
std::string limitLines(const char* label, uint64_t limit, uint64_t used, const BillingPeriodSpan& period, int32_t now,
                       const ToolOptions& options, bool& estimated) {
    const LimitWording wording = limitWording(limit, used, period, now, options);
    estimated = estimated || wording.estimated;
    std::string out = labelled(label, wording.phrases.front());
    for (size_t i = 1; i < wording.phrases.size(); ++i)
        out += continued(wording.phrases[i]);
    return out;
}

std::string periodLines(const StatusFacts& facts, const ToolOptions& options) {
    const UsageSummary& summary = facts.summary;
    // Saved figures stand as of their save.
    const int32_t now = facts.fromCache ? summary.sampleTime : facts.now;
    // The period is taken around the same moment as the figures, so saved figures are set against
    // the period they were counted in.
    const BillingPeriodSpan period = billingPeriodAround(now, summary.billDay);
    std::string out = labelled("billing period", periodDatesText(period, summary.billDay));
    if (!period.dated)
        out += continued("kestroved begins no new one and counts all usage in this one");
    bool estimated = false;
    out += limitLines("wifi", summary.wifiMonthlyLimit, periodUse(summary, wifi), period, now, options, estimated);
    out += limitLines("cellular", summary.gprsMonthlyLimit, periodUse(summary, gprs), period, now, options, estimated);
    out += labelled("hotspot", formatSize(periodUse(summary, hotspot), options) + " used");
    // Hotspot has no limit here; only the wifi and cellular limits make an estimate possible.
    const bool anyLimit = summary.wifiMonthlyLimit != 0 || summary.gprsMonthlyLimit != 0;
    // Without a shown estimate, a footnote gives when estimates begin: firstEstimateTime, the
    // period start plus MIN_ESTIMATE_SECONDS.
    if (estimated)
        out += continued("estimates: use so far / share of the period passed");
    else if (anyLimit && period.dated)
        out +=
            continued("estimates from " + minuteText(firstEstimateTime(period)) + ", after a whole day of the period");
    return out;
}

std::string alertText(const UsageSummary& summary) {
    std::string raised;
    if (summary.wifiAlerted != 0)
        raised = "wifi";
    if (summary.gprsAlerted != 0)
        raised += raised.empty() ? "cellular" : " and cellular";
    return raised.empty() ? std::string("none this period") : "raised for " + raised + " this period";
}

// The per-day average needs figures, a nonzero epoch and at least one whole day, and the day count
// is truncated. For example, 3,000,000 bytes with 200,000 seconds gone gives 2 days and 1,500,000
// bytes a day.
std::string logLines(const StatusFacts& facts, const ToolOptions& options) {
    if (facts.logSize < 0)
        return labelled("usage log", "unknown (it cannot be read)");
    std::string text = formatSize(static_cast<uint64_t>(facts.logSize), options);
    const int32_t epoch = facts.haveSummary ? facts.summary.logEpoch : 0;
    const int64_t days = (int64_t{facts.now} - epoch) / 86400;
    if (facts.haveSummary && epoch > 0 && days >= 1)
        text += ", about " + formatSize(static_cast<uint64_t>(facts.logSize / days), options) + " a day since " +
                localDateText(epoch);
    return labelled("usage log", text);
}

}  // namespace

// Gives at most two units, the larger whole and the next truncated: 273600 s is "3 days 4 h",
// 18720 s "5 h 12 min", 125 s "2 min". "days" is plural only from 2 days on.
std::string durationText(int64_t seconds) {
    if (seconds >= 86400)
        return formatText("%" PRId64 " day%s %" PRId64 " h", seconds / 86400, seconds >= 2 * 86400 ? "s" : "",
                          seconds % 86400 / 3600);
    if (seconds >= 3600)
        return formatText("%" PRId64 " h %" PRId64 " min", seconds / 3600, seconds % 3600 / 60);
    if (seconds >= 60)
        return formatText("%" PRId64 " min", seconds / 60);
    return formatText("%" PRId64 " s", seconds);
}

// Without figures, the figures line appears only for a stopped daemon (daemonProblem or "none
// saved"). With cached figures, their save time heads them and the closing sample-time line is
// dropped.
std::string formatStatus(const StatusFacts& facts, const ToolOptions& options) {
    std::string out = daemonLines(facts);
    out += linkLines(facts);
    if (!facts.haveSummary) {
        if (facts.daemon == StatusFacts::Daemon::stopped)
            out += labelled("figures", facts.daemonProblem.empty() ? "none saved" : facts.daemonProblem);
        out += logLines(facts, options);
        return out;
    }
    if (facts.fromCache)
        out += labelled("figures", "as saved at " + minuteText(facts.summary.sampleTime) + " (the summary cache)");
    out += periodLines(facts, options);
    out += labelled("alert", alertText(facts.summary));
    out += logLines(facts, options);
    if (!facts.fromCache)
        out += labelled("sample time", facts.summary.sampleTime == 0 ? "never" : minuteText(facts.summary.sampleTime));
    return out;
}

std::string periodDatesText(const BillingPeriodSpan& period, int32_t billDay) {
    if (!period.dated)
        return formatText("no dates: billing day %" PRId32 " falls outside 1901 to 2038", billDay);
    return localDateText(period.start) + " to " + localDateText(period.last) +
           formatText(", %d of %d days left (today included)", period.daysLeft, period.days);
}

// The first phrase gives the share to one decimal: 5 GiB of 10 GiB is "(50.0 %)". The second says
// how far over once used reaches the limit, or what is left when the period has no dates, or else
// the daily allowance: 6 GiB left over 6 days is 1 GiB a day.
LimitWording limitWording(uint64_t limit, uint64_t used, const BillingPeriodSpan& period, int32_t now,
                          const ToolOptions& options) {
    LimitWording wording;
    if (limit == 0) {
        wording.phrases.push_back(formatSize(used, options) + " used, no limit");
        return wording;
    }
    const LimitOutlook outlook = limitOutlook(limit, used, period, now);
    wording.phrases.push_back(formatSize(used, options) + " of " + formatSize(limit, options) +
                              formatText(" used (%.1f %%)", outlook.shareUsed * 100.0));
    if (outlook.passed)
        wording.phrases.push_back("over the limit by " + formatSize(used - limit, options));
    else if (!period.dated)
        wording.phrases.push_back(formatSize(limit - used, options) + " left under it");
    else
        wording.phrases.push_back(formatSize(outlook.dailyAllowance, options) + " a day left to stay under it");
    if (outlook.estimated) {
        wording.estimated = true;
        std::string text = "estimate " + formatSize(outlook.periodEstimate, options) + " by the period's end";
        // reachTime stays 0 unless the pace so far reaches the limit before the period ends.
        if (outlook.reachTime != 0)
            text += ", the limit on " + localDateText(outlook.reachTime);
        wording.phrases.push_back(text);
    }
    return wording;
}
