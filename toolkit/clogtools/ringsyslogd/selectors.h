// Which messages go to which log: selectors in syslog.conf's form.
//
//   # comment
//   auth,authpriv.*          /var/log/auth.clog
//   *.info;auth,authpriv.none /var/log/messages.clog
//   *.crit                    /var/log/urgent.clog
//
// A selector is one or more FACILITIES.SEVERITY joined by ';'. FACILITIES
// is '*' or facility names joined by ','; SEVERITY is a severity name
// (that one and every more severe one), '*' (all) or 'none' (takes those
// facilities out again). Later parts win over earlier ones.
#ifndef RINGSYSLOGD_SELECTORS_H
#define RINGSYSLOGD_SELECTORS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ringsyslogd {

class Selector {
public:
    // Every facility, every severity.
    static Selector all();
    // False, with *why in words, when text is not a selector.
    bool parse(const std::string &text, std::string *why);
    bool matches(int pri) const;

private:
    uint8_t severities_[24] = {}; // bit s: severity s is taken
};

struct Route {
    Selector selector;
    std::string log;
};

// The routes of a selector file's text: one selector and one log a line,
// separated by blanks. False, with *why naming the line, on a wrong line.
bool parseRoutes(const std::string &text, std::vector<Route> *routes, std::string *why);

} // namespace ringsyslogd

#endif
