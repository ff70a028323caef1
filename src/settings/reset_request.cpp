#include "settings/settings.h"

void readResetRequest(ResetRequest* request) {
    *request = ResetRequest{};
}

int seedResetRequest(const ResetRequest* request) {
    static_cast<void>(request);
    return 0;
}
