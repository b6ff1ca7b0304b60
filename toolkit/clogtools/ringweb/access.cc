/*
 * Decides whether a client address with a name and password may go on, and writes the users file
 * that this decision rests on. Access::load must succeed before the first check, since users,
 * dummy hash and key are then read without a lock. A check goes from the failure count of the
 * address to the cache of verified credentials, and only then to the slow hash, whose outcome
 * feeds one or the other. addUser goes the other way: password from the terminal or a pipe, hash,
 * then the whole file replaced.
 */
#include "access.h"

#include "clogtime.h"
#include "clogtools.h"
#include "robust.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using clogtools::fail;
using clogtools::failFile;

namespace ringweb {

namespace {

constexpr size_t kMostPassword = 1024;
constexpr size_t kMostName = 64;

// Equal bytes, in a time that depends on the lengths alone.
bool sameBytes(const std::string &a, const std::string &b) {
    // A length mismatch is set here and can't be undone by the loop, so an empty result from
    // hashLike never equals a stored hash.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t k = 0; k < n; ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
    return diff == 0;
}

// A ':' would end the name early in the users file. The bytes are taken as unsigned so that those
// from 0x80 up, as in UTF-8 names, pass; as negative chars they would count as control bytes. The
// limit is in bytes, not characters.
bool goodName(const std::string &name) {
    if (name.empty() || name.size() > kMostName) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    return true;
}

// A salted yescrypt hash of the password; empty when the library could not
// make one.
std::string hashPassword(const std::string &password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return std::string();
    auto data = std::make_unique<struct crypt_data>();
    const char *h = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    // The result points into the crypt_data, so it must be copied before the wipe below.
    std::string out = h && h[0] == '$' ? h : "";
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

// The password hashed with the setting (salt and cost) of `stored`.
std::string hashLike(const std::string &password, const std::string &stored) {
    // The struct is tens of kilobytes, hence on the heap. crypt_rn reads only the setting at the
    // front of the stored hash, so the right password gives back the whole stored string.
    auto data = std::make_unique<struct crypt_data>();
    const char *h = crypt_rn(password.c_str(), stored.c_str(), data.get(), sizeof *data);
    std::string out = h ? h : "";
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

} // namespace

bool Access::load(const char *path) {
    std::ifstream in(path);
    if (!in) {
        failFile(path, std::strerror(errno));
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        // Without a colon the name becomes empty. An empty hash fails the test for '$' below:
        // compare may start at the very end of the line.
        const std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos || !goodName(name) || line.compare(colon + 1, 1, "$") != 0) {
            failFile(path, "line " + std::to_string(number) + " is not NAME:HASH");
            return false;
        }
        // When a name comes twice, the later line wins.
        users_[name] = line.substr(colon + 1);
    }
    if (users_.empty()) {
        failFile(path, "no users");
        return false;
    }
    unsigned char noise[32];
    if (gnutls_rnd(GNUTLS_RND_KEY, key_, sizeof key_) != 0 || gnutls_rnd(GNUTLS_RND_NONCE, noise, sizeof noise) != 0) {
        fail("no random bytes");
        return false;
    }
    // The c_str() cuts the noise at its first zero byte, if it has one.
    dummy_ = hashPassword(std::string(reinterpret_cast<char *>(noise), sizeof noise).c_str());
    if (dummy_.empty()) {
        fail("cannot hash a password");
        return false;
    }
    return true;
}

// Credentials are remembered under a hash keyed with a secret of this
// process, so the cache holds nothing a password could be found from.
Access::Digest Access::keyed(const std::string &name, const std::string &password) const {
    std::string msg = name;
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // give the same digest.
    msg += '\0';
    msg += password;
    Digest d{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_, sizeof key_, msg.data(), msg.size(), d.data());
    explicit_bzero(&msg[0], msg.size());
    return d;
}

// Called with mutex_ held. Goes through all entries even after a match, and a hit doesn't lengthen
// the entry's life.
bool Access::cached(const Digest &d, long long now) {
    bool found = false;
    for (const Cached &c : cache_) {
        unsigned char diff = 0;
        for (size_t k = 0; k < d.size(); ++k) diff |= static_cast<unsigned char>(c.digest[k] ^ d[k]);
        found |= diff == 0 && c.until > now;
    }
    return found;
}

// Called with mutex_ held. Takes the first expired slot, else grows up to the limit, else
// overwrites the entry that would expire soonest.
void Access::remember(const Digest &d, long long now) {
    Cached entry{d, now + kCredentialCacheMs};
    for (Cached &c : cache_)
        if (c.until <= now) {
            c = entry;
            return;
        }
    if (cache_.size() < kCredentialCacheSize) {
        cache_.push_back(entry);
        return;
    }
    size_t oldest = 0;
    for (size_t k = 1; k < cache_.size(); ++k)
        if (cache_[k].until < cache_[oldest].until) oldest = k;
    cache_[oldest] = entry;
}

// Called with mutex_ held. The window runs from the first failure, not the last: ten failures
// between 0 and 30000 ms refuse the address until 60000 ms, when its record is dropped and
// counting starts anew.
bool Access::blocked(const std::string &addr, long long now) {
    const auto it = failures_.find(addr);
    if (it == failures_.end()) return false;
    if (now - it->second.since >= kFailureWindowMs) {
        failures_.erase(it);
        return false;
    }
    return it->second.count >= kMostFailures;
}

void Access::failed(const std::string &addr, long long now) {
    if (failures_.size() >= kMostAddresses) {
        for (auto it = failures_.begin(); it != failures_.end();)
            it = now - it->second.since >= kFailureWindowMs ? failures_.erase(it) : std::next(it);
        // Still full: the newcomer is counted in place of all, rather than
        // letting the table grow.
        if (failures_.size() >= kMostAddresses) failures_.clear();
    }
    // try_emplace leaves an existing record alone, so `since` stays at the first failure of the
    // window.
    auto &f = failures_.try_emplace(addr, Failures{0, now}).first->second;
    ++f.count;
}

// An unknown name is hashed against a made-up hash of the same cost, so it
// costs as much as a wrong password.
bool Access::verify(const std::string &name, const std::string &password) {
    const auto it = users_.find(name);
    const std::string &stored = it != users_.end() ? it->second : dummy_;
    std::string got;
    {
        std::lock_guard<std::mutex> one(hashMutex_);
        got = hashLike(password, stored);
    }
    // The second test is what keeps an unknown name out, even if the password happened to match
    // the dummy hash.
    return sameBytes(got, stored) && it != users_.end();
}

Verdict Access::check(const std::string &addr, const char *name, const char *password) {
    const long long now = clogtools::monotonicMs();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Comes before the cache, so a blocked address is refused even with good credentials. Such
        // refusals aren't counted and don't prolong the block.
        if (blocked(addr, now)) return Verdict::TooMany;
    }
    if (!name || !password || std::strlen(password) > kMostPassword) {
        // A request without a name is refused but not counted; a name with a missing or overlong
        // password counts as a failure.
        if (name) {
            std::lock_guard<std::mutex> g(mutex_);
            failed(addr, now);
        }
        return Verdict::Refused;
    }
    const Digest d = keyed(name, password);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (cached(d, now)) return Verdict::Allowed;
    }
    // Runs without mutex_, so requests answered from the cache don't wait for a hash.
    const bool ok = verify(name, password);
    std::lock_guard<std::mutex> g(mutex_);
    // The clock is read again because waiting for hashMutex_ and hashing take time; the entry's
    // life starts once the password is verified.
    if (ok) remember(d, clogtools::monotonicMs());
    else failed(addr, now);
    return ok ? Verdict::Allowed : Verdict::Refused;
}

// ---- --add-user ----

namespace {

// One line of fd, without its newline; false at an empty end or a line too
// long.
bool readLine(int fd, std::string *out) {
    out->clear();
    char c;
    ssize_t n;
    bool any = false;
    // Read byte by byte so that nothing after the newline is taken from the descriptor. A last
    // line without a newline is accepted, and a bare newline gives true with an empty string.
    while ((n = clogsys::readSome(fd, &c, 1)) != 0) {
        if (n < 0) return false;
        any = true;
        if (c == '\n') break;
        if (out->size() >= kMostPassword) return false;
        *out += c;
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return any;
}

// Asked on the terminal without echo.
bool askPassword(const char *prompt, std::string *out) {
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline is still echoed, so the next output starts on its own line.
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const bool got = readLine(STDIN_FILENO, out);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got;
}

// Clears the password on each way out of addUser, early returns included.
struct Wiped {
    std::string s;
    ~Wiped() {
        if (!s.empty()) explicit_bzero(&s[0], s.size());
    }
};

// The file as it is, less the user's own line; false when it cannot be read.
bool otherLines(const char *file, const std::string &name, std::string *out) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing file counts as empty, so the first user creates it. O_NOFOLLOW makes a symbolic
    // link at this path an error.
    if (fd < 0) return errno == ENOENT;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return false;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") != 0) *out += line + "\n";
    return true;
}

// Written beside the file, created exclusively (mode 0600), then renamed
// over it: a reader sees the old file or the new one.
bool replaceFile(const char *file, const std::string &text) {
    std::string tmp = std::string(file) + ".XXXXXX";
    // mkostemp writes the real name into tmp, which rename and unlink need. Being in the same
    // directory, the file can be renamed without crossing file systems.
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        failFile(file, std::strerror(errno));
        return false;
    }
    bool fine = fchmod(fd, 0600) == 0;
    fine = fine && clogsys::writeAll(fd, text.data(), text.size());
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    fine = fine && fsync(fd) == 0;
    const int e = errno;
    // close stands first so that it runs even after a failed step.
    fine = close(fd) == 0 && fine;
    if (!fine || rename(tmp.c_str(), file) != 0) {
        const int why = fine ? errno : e;
        unlink(tmp.c_str());
        failFile(file, std::strerror(why));
        return false;
    }
    return true;
}

} // namespace

int addUser(const char *file, const char *name) {
    if (!goodName(name)) {
        clogtools::failUsage(std::string("invalid user name '") + name + "' (1 to " + std::to_string(kMostName) +
                             " bytes, no spaces, control bytes or ':')");
        return 1;
    }
    Wiped password, again;
    if (isatty(STDIN_FILENO)) {
        if (!askPassword("Password: ", &password.s) || !askPassword("Password again: ", &again.s)) {
            fail("no password read");
            return 1;
        }
        if (!sameBytes(password.s, again.s)) {
            fail("the passwords differ");
            return 1;
        }
    } else if (!readLine(STDIN_FILENO, &password.s)) {
        fail("no password read from standard input");
        return 1;
    }
    if (password.s.empty()) {
        fail("empty password");
        return 1;
    }
    const std::string hash = hashPassword(password.s);
    if (hash.empty()) {
        fail("cannot hash the password");
        return 1;
    }
    std::string text;
    if (!otherLines(file, name, &text)) {
        failFile(file, std::strerror(errno));
        return 1;
    }
    // A replaced user moves to the end of the file.
    text += std::string(name) + ":" + hash + "\n";
    return replaceFile(file, text) ? 0 : 1;
}

} // namespace ringweb
