/*
 * Writes positions in the logs as the text of an event id and reads them back, so formatId and
 * parseId must keep to one layout: a bare number for one log, comma-separated pairs for several.
 */
#include "eventid.h"

#include "clogtools.h"

namespace ringweb {

std::string formatId(const std::vector<Position> &at) {
    if (at.size() == 1) return std::to_string(at[0].last);
    std::string id;
    for (const Position &p : at) {
        if (!id.empty()) id += ',';
        id += std::to_string(p.created) + ":" + std::to_string(p.last);
    }
    return id;
}

bool parseId(const std::string &id, size_t logs, std::vector<Position> *at, bool *identified) {
    at->assign(logs, Position());
    *identified = logs > 1;
    if (logs == 1) return clogtools::parseU32(id.c_str(), &(*at)[0].last);
    size_t from = 0;
    for (size_t k = 0; k < logs; ++k) {
        // Each log but the last needs a comma after its pair: for two logs "5:41" is refused
        // below, and the last pair runs to the end.
        const size_t end = k + 1 < logs ? id.find(',', from) : id.size();
        if (end == std::string::npos) return false;
        const std::string part = id.substr(from, end - from);
        const size_t colon = part.find(':');
        if (colon == std::string::npos || !clogtools::parseU32(part.substr(0, colon).c_str(), &(*at)[k].created) ||
            !clogtools::parseU32(part.substr(colon + 1).c_str(), &(*at)[k].last))
            return false;
        from = end + 1;
    }
    return true;
}

} // namespace ringweb
