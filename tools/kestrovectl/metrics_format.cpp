/*
 * Renders a UsageSummary as Prometheus or OpenMetrics text. formatMetrics walks fixed tables of
 * families and uses pointers to members to pick each period's totals and each category's limit
 * fields. It feeds these to MetricsText, which must get family() before that family's samples.
 * MetricsText holds back a family's HELP and TYPE lines until its first sample, so a family whose
 * samples are all skipped leaves no trace.
 */
#include "metrics_format.h"

#include <cinttypes>
#include <cstdint>

#include "output_format.h"

namespace {

struct Family {
    const char* name;  // without "_total"
    const char* type;  // "counter" or "gauge"
    const char* help;
};

// block selects one TrafficTotals member of UsageSummary, so a single loop serves every period.
struct PeriodFamily {
    Family family;
    TrafficTotals UsageSummary::*block;
};

// The periods in the order of summary --json.
constexpr PeriodFamily PERIOD_FAMILIES[] = {
    {{"kestrove_today_bytes", "gauge", "Bytes counted today, since local midnight."}, &UsageSummary::today},
    {{"kestrove_week_bytes", "gauge", "Bytes counted this week, since the week's first day."}, &UsageSummary::thisWeek},
    {{"kestrove_billing_period_bytes", "gauge", "Bytes counted this billing period, since the billing day."},
     &UsageSummary::billingPeriod},
    {{"kestrove_all_time_bytes", "counter", "Bytes counted since the usage log began."}, &UsageSummary::allTime},
    {{"kestrove_since_boot_bytes", "counter", "Bytes counted since the machine booted."}, &UsageSummary::sinceBoot},
    {{"kestrove_pending_bytes", "gauge", "Bytes counted and not yet written to the usage log."},
     &UsageSummary::pending},
};

// The direction index is added to 2 * category to pick a COUNTERS entry, so this order must match
// that array's layout.
constexpr const char* DIRECTIONS[2] = {"received", "sent"};

struct LimitedCategory {
    int category;
    uint64_t UsageSummary::*limit;
    uint32_t UsageSummary::*alerted;
};
// The categories whose monthly limit and alert flag formatMetrics reports.
constexpr LimitedCategory LIMITED[] = {
    {wifi, &UsageSummary::wifiMonthlyLimit, &UsageSummary::wifiAlerted},
    {gprs, &UsageSummary::gprsMonthlyLimit, &UsageSummary::gprsAlerted},
};

class MetricsText {
public:
    explicit MetricsText(MetricsFormat format) : format_(format) {}

    // The family of the samples that follow. Its HELP and TYPE lines come
    // with its first sample: a family without samples is left out.
    void family(const Family& family) {
        // Counters get _total on each sample. In Prometheus the HELP and TYPE lines use that
        // suffixed name too, while OpenMetrics names the family without it. For example,
        // kestrove_all_time_bytes samples as kestrove_all_time_bytes_total in both formats.
        sampleName_ = family.name;
        std::string named = family.name;
        if (std::string_view(family.type) == "counter") {
            sampleName_ += "_total";
            if (format_ == MetricsFormat::prometheus)
                named = sampleName_;
        }
        header_ = "# HELP " + named + " " + metricsHelpText(family.help, format_) + "\n" + "# TYPE " + named + " " +
                  family.type + "\n";
    }

    // Writes the pending header once and then clears it, so later samples of the same family add
    // no header.
    void sample(const std::string& labels, const std::string& value) {
        text_ += header_;
        header_.clear();
        text_ += sampleName_;
        if (!labels.empty())
            text_ += "{" + labels + "}";
        text_ += " " + value + "\n";
    }

    // OpenMetrics text must end with the # EOF line; Prometheus text has none.
    std::string finish() {
        if (format_ == MetricsFormat::openMetrics)
            text_ += "# EOF\n";
        return text_;
    }

private:
    MetricsFormat format_;
    std::string sampleName_;
    std::string header_;
    std::string text_;
};

// Builds name="value" with the value escaped, for example direction="sent".
std::string label(const char* name, const char* value) {
    return std::string(name) + "=" + metricsLabelValue(value);
}

std::string number(uint64_t value) {
    return formatText("%" PRIu64, value);
}

}  // namespace

// Escapes backslash, double quote and newline, which a label value cannot hold raw; a"b becomes
// "a\"b".
std::string metricsLabelValue(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '\\')
            quoted += "\\\\";
        else if (c == '"')
            quoted += "\\\"";
        else if (c == '\n')
            quoted += "\\n";
        else
            quoted += c;
    }
    return quoted + "\"";
}

// Backslash and newline are escaped in both formats, but the double quote only for OpenMetrics.
std::string metricsHelpText(std::string_view text, MetricsFormat format) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '"' && format == MetricsFormat::openMetrics)
            escaped += "\\\"";
        else
            escaped += c;
    }
    return escaped;
}

std::string formatMetrics(const UsageSummary* summary, MetricsFormat format) {
    MetricsText out(format);
    out.family({"kestrove_up", "gauge", "Whether kestroved answered: 1 when it did, 0 when not (no figures then)."});
    // kestrove_up is always written, so when kestroved does not answer the output holds a 0 and
    // nothing else.
    out.sample("", summary != nullptr ? "1" : "0");
    if (summary == nullptr)
        return out.finish();

    for (const PeriodFamily& period : PERIOD_FAMILIES) {
        out.family(period.family);
        const TrafficTotals& totals = summary->*period.block;
        for (int category = 0; category < CATEGORY_COUNT; ++category) {
            // Each period writes CATEGORY_COUNT times 2 samples. Category c and direction d read
            // COUNTERS[2c+d], so the second category's sent bytes come from entry 3.
            for (int direction = 0; direction < 2; ++direction)
                out.sample(label("category", CATEGORY_NAMES[category]) + "," +
                               label("direction", DIRECTIONS[direction]),
                           number(totals.*COUNTERS[2 * category + direction]));
        }
    }

    out.family({"kestrove_monthly_limit_bytes", "gauge",
                "The monthly limit of the category's billing period; absent when none is set."});
    for (const LimitedCategory& limited : LIMITED) {
        // A zero limit means none is set, so no sample is written. If both limits are zero, the
        // family's header is dropped as well.
        if (summary->*limited.limit != 0)
            out.sample(label("category", CATEGORY_NAMES[limited.category]), number(summary->*limited.limit));
    }
    out.family({"kestrove_limit_alerted", "gauge",
                "Whether the limit alert was shown this billing period: 1 when it was, else 0."});
    // The alert flag is written for each limited category whatever its limit, as 1 for any nonzero
    // value.
    for (const LimitedCategory& limited : LIMITED)
        out.sample(label("category", CATEGORY_NAMES[limited.category]), summary->*limited.alerted != 0 ? "1" : "0");

    out.family({"kestrove_billing_day", "gauge", "The day of the month on which a billing period begins."});
    out.sample("", formatText("%" PRId32, summary->billDay));
    out.family({"kestrove_last_sample_timestamp_seconds", "gauge",
                "When kestroved last sampled the interfaces, in seconds since the epoch; absent before the first."});
    // A zero sampleTime means no sample has been taken yet, so this family is left out.
    if (summary->sampleTime != 0)
        out.sample("", formatText("%" PRId32, summary->sampleTime));
    return out.finish();
}
