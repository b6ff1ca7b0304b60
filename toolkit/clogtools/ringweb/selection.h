// Which lines a request asks for: the query parameters of /api/lines and
// /api/follow (p, t, g, facility, since, until, n, after), read strictly, and the test
// each line is put to. Patterns come from the network: bounded in length and
// matched in linear time.
#ifndef RINGWEB_SELECTION_H
#define RINGWEB_SELECTION_H

#include "lineinfo.h"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ringweb {

// The newest lines /api/lines gives unless told, and the most it gives.
constexpr uint32_t kDefaultLines = 1000;
constexpr uint32_t kMostLines = 10000;
// The longest pattern, tag or time accepted.
constexpr size_t kMostPattern = 512;
constexpr size_t kMostWord = 128;
// How far stamps may go back and still have their lines found by time, as
// ringcat allows.
constexpr int64_t kSlackUs = 75 * 60 * int64_t{1000000};

using Params = std::vector<std::pair<std::string, std::string>>;

struct Selection {
    ringcat::Filter filter; // p, t and facility
    std::unique_ptr<RE2> pattern;
    bool haveSince = false, haveUntil = false;
    int64_t since = 0, until = 0;
    uint32_t count = kDefaultLines;
    std::string after; // the event id to go on after (/api/follow)
    int64_t now = 0;

    bool selecting() const { return haveSince || haveUntil || filter.active() || pattern; }
    // p, t, facility and g.
    bool pass(const ringcat::LineInfo &info, const char *text, size_t len) const;
};

enum class Endpoint { Lines, Follow };

// Reads the parameters of a request to `which`. False, with why, for an
// unknown or repeated parameter, an empty or malformed value, or one that
// endpoint does not take.
bool parseSelection(const Params &params, Endpoint which, int64_t nowUs, Selection *sel, std::string *why);

} // namespace ringweb

#endif
