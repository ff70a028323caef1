// The test doubles in force, for the platform's own implementation files.
#pragma once

#include "platform/platform.h"

namespace platform {
const Overrides& overrides();
}
