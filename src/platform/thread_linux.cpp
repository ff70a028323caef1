#include <pthread.h>
#include <signal.h>

#include "platform/platform.h"

namespace platform {

int startDetachedThread(void* (*entry)(void*), void* argument, pthread_t& handle) {
    // A new thread inherits the mask of the one that starts it: block every
    // signal around the start, so that the thread never takes one, not even
    // before its first instruction.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int started = pthread_create(&handle, nullptr, entry, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0)
        return started;
    // Nothing ever joins it: its resources go back when it ends.
    pthread_detach(handle);
    return 0;
}

}  // namespace platform
