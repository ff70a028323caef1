#include "settings/settings.h"

uint64_t parseSizeValue(const char* text) {
    static_cast<void>(text);
    return 0;
}
