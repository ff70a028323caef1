#include "settings/settings.h"

int32_t loadSettings(UsageSummary* summary) {
    if (summary == nullptr)
        return -1;
    // No settings file is read yet: the billing day and the limits keep the
    // values the summary holds.
    return 0;
}

void loadSettingsAtStart(UsageSummary* summary) {
    static_cast<void>(loadSettings(summary));
}
