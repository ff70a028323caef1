/*
 * Process entry point: runs the daemon and exits with runDaemon's status, which is always 0.
 */
#include "daemon/daemon.h"

int main() {
    return runDaemon();
}
