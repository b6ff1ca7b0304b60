// Records that JSON loggers store as one object a line: pino's (numeric
// levels, epoch milliseconds), winston's (level names, ISO timestamps) and
// ringcat's own --json output. Read as fields for the filters, the time
// range and --json.
#ifndef RINGCAT_JSONRECORD_H
#define RINGCAT_JSONRECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ringcat {

struct JsonRecord {
    int severity = -1; // 0 emerg .. 7 debug; -1 when the record names no level
    int facility = -1;
    bool haveTime = false;
    int64_t timeUs = 0;
    bool haveMessage = false;
    std::string message, host, pid, tag; // decoded; empty when absent
};

// Whether text (len bytes) is one JSON object, strictly (UTF-8, nothing
// after it but spaces), and what its members say. rec may be NULL: then
// only the time is wanted, in *timeUs when not NULL.
bool readJsonRecord(const char *text, size_t len, JsonRecord *rec);

// The severity a level member gives: pino's numbers (10 trace .. 60 fatal,
// anything between taken as the level below it) or a name (syslog's, npm's
// as winston uses them, and trace/fatal/critical). -1 for none.
int levelSeverity(double number);
int levelSeverity(const std::string &name);

} // namespace ringcat

#endif
