// The stop of the server, asked for by SIGINT or SIGTERM: a flag the
// connections' threads read (an atomic, not the commands' volatile one, as
// several threads read it), and the byte every wait of stopping.h sees.
#ifndef RINGWEB_STOP_H
#define RINGWEB_STOP_H

#include "stopping.h"

#include <atomic>

namespace ringweb {

inline std::atomic<bool> stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

inline void askStop(int) {
    stopAsked.store(true);
    clogtools::wake();
}

} // namespace ringweb

#endif
