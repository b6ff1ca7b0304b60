// Who may read: the users file of --users, HTTP Basic credentials checked
// against it, the credentials verified lately, and the addresses that failed
// too often. And ringweb --add-user, which writes the file.
//
// The file holds one "NAME:HASH" a line, HASH a salted yescrypt hash
// ("$y$..."); lines starting with '#' and empty lines are passed over.
#ifndef RINGWEB_ACCESS_H
#define RINGWEB_ACCESS_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ringweb {

// A verified credential is taken again without hashing for this long.
constexpr long long kCredentialCacheMs = 5 * 60 * 1000;
constexpr size_t kCredentialCacheSize = 64;
// An address that fails this often within the window is refused until the
// window ends.
constexpr int kMostFailures = 10;
constexpr long long kFailureWindowMs = 60 * 1000;
constexpr size_t kMostAddresses = 4096;

enum class Verdict { Allowed, Refused, TooMany };

class Access {
public:
    // Reads the users file; false, with a message said, when it cannot be
    // read or holds a line that is not a user.
    bool load(const char *path);

    // Whether `addr` (the client's address, as bytes) may go on with these
    // credentials (null: none were sent).
    Verdict check(const std::string &addr, const char *name, const char *password);

    // How long, in seconds, an address refused for too many failures waits.
    static int retryAfterSeconds() { return static_cast<int>(kFailureWindowMs / 1000); }

private:
    using Digest = std::array<unsigned char, 32>;
    struct Cached {
        Digest digest;
        long long until;
    };
    struct Failures {
        int count;
        long long since;
    };
    bool verify(const std::string &name, const std::string &password);
    Digest keyed(const std::string &name, const std::string &password) const;
    bool cached(const Digest &d, long long now);
    void remember(const Digest &d, long long now);
    bool blocked(const std::string &addr, long long now);
    void failed(const std::string &addr, long long now);

    std::map<std::string, std::string> users_;
    std::string dummy_; // hashed for an unknown name, so that it costs as much as a known one
    unsigned char key_[32] = {};
    std::mutex mutex_;      // guards cache_ and failures_
    std::mutex hashMutex_;  // one slow hash at a time: each takes much memory
    std::vector<Cached> cache_;
    std::map<std::string, Failures> failures_;
};

// ringweb --add-user FILE NAME: the password asked twice on the terminal, or
// one line of standard input; the user's line added or replaced. The exit
// status.
int addUser(const char *file, const char *name);

} // namespace ringweb

#endif
