#include "follow.h"

#include "clogtools.h"

#include <cstdlib>

namespace clogtools {

long long nameCheckPeriodMs(long long fallback) {
    uint32_t ms;
    const char *s = std::getenv("CLOG_NAME_CHECK_MS");
    return s && parseU32(s, &ms) ? ms : fallback;
}

int appendByRule(ClogObject *h, const char *text, NameWatch &names, bool *reopened) {
    int moved = 0, again = 0;
    // A name that leads to no log yet is looked at again a period later;
    // the lines go on into the log the handle holds meanwhile.
    if (names.due()) clog_reopen(h, 0, &moved);
    int rc = clog_write_rec(h, text);
    if (rc == CLOG_ERR_NOTCLOG) {
        const int r = clog_reopen(h, kReopenWaitMs, &again);
        names.restart();
        rc = r == CLOG_OK ? clog_write_rec(h, text) : r;
    }
    if (reopened) *reopened = moved || again;
    return rc;
}

} // namespace clogtools
