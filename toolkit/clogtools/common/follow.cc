/*
 * Lets the environment override the name-check period, and appends through the library's reopening
 * policy.
 */
#include "follow.h"

#include "clogtools.h"

#include <cstdlib>

namespace clogtools {

long long nameCheckPeriodMs(long long fallback) {
    uint32_t ms;
    const char *s = std::getenv("CLOG_NAME_CHECK_MS");
    // Values such as 5s or 4294967296 do not parse, so fallback stands.
    return s && parseU32(s, &ms) ? ms : fallback;
}

int appendByRule(ClogObject *h, const char *text, NameWatch &names, bool *reopened) {
    int moved = 0;
    const int rc = clog_write_kept(h, names.keep(), text, &moved);
    if (reopened) *reopened = moved != 0;
    return rc;
}

} // namespace clogtools
