/*
 * Defines a global acquireInstanceLock that takes no arguments and always returns 0.
 */
#include "daemon/daemon.h"

int acquireInstanceLock() {
    return 0;
}
