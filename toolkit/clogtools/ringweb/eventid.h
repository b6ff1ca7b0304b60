// Where a reader of the logs stands, as the text of an event id: with one
// log the number of the last line dealt with ("41"); with several, each
// log's creation time and last number, in the order the logs were given
// ("1767480000:41,1767480003:7"), so that a log made anew under its name is
// told from the one the id was taken on.
#ifndef RINGWEB_EVENTID_H
#define RINGWEB_EVENTID_H

#include <cstdint>
#include <string>
#include <vector>

namespace ringweb {

struct Position {
    uint32_t created = 0; // the log's creation time (clog_get_createtime)
    uint32_t last = 0;    // the last number dealt with; the next is one after it
};

std::string formatId(const std::vector<Position> &at);

// The positions of an id for `logs` logs; false when it is not one. With one
// log, *identified is false: the id holds no creation time.
bool parseId(const std::string &id, size_t logs, std::vector<Position> *at, bool *identified);

} // namespace ringweb

#endif
