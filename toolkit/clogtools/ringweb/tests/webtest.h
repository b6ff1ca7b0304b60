// Test support for ringweb: the server started on a free loopback port, a
// small HTTP/1.1 client (replies whole, or an event stream read as it
// comes), and a small JSON reader for what comes back. Every read has a
// deadline.
#ifndef RINGWEB_WEBTEST_H
#define RINGWEB_WEBTEST_H

#include "cmdtest.h"

#include <cctype>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace webtest {

using cmdtest::Clock;
using cmdtest::msLeft;

// ---- JSON ----

struct Json {
    // Tells which of the fields below holds the value. The others keep their defaults, so
    // comparing all of them in operator== is enough to compare two values.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    bool has(const std::string &k) const { return kind == Object && members.count(k) > 0; }
    // A missing key, or a value that is not an object, gives one shared Null value, so j["a"]["b"]
    // works when "a" is absent. Use has() to tell an absent key from an explicit null. The
    // reference points into this value, so a parsed reply has to be kept in a variable while its
    // members are in use.
    const Json &operator[](const std::string &k) const {
        static const Json none;
        const auto it = members.find(k);
        return it == members.end() ? none : it->second;
    }
    // Numbers are held as double, so integers are exact only up to 2^53. A fraction is cut towards
    // zero: 2.9 gives 2.
    long long integer() const { return static_cast<long long>(num); }
    bool operator==(const Json &o) const {
        return kind == o.kind && b == o.b && num == o.num && str == o.str && items == o.items && members == o.members;
    }
};

// Recursive descent over s with one cursor, i_, which is never rewound; a reader therefore serves
// for one read(). It keeps a reference to s, which must outlive it.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    // The value, or false when s is not exactly one JSON value.
    bool read(Json *out) {
        if (!value(out, 0)) return false;
        space();
        // Anything but white space after the value makes the read fail, so "1 2" is refused.
        return i_ == s_.size();
    }

private:
    void space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Moves the cursor only on a match, so callers can try one literal after another at the same
    // place.
    bool lit(const char *w) {
        const size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    // Appends to out without clearing it, so out has to come in empty. The cursor must be at the
    // opening quote and ends just past the closing one.
    bool string(std::string *out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            // JSON wants control characters escaped; a raw newline or tab inside a string is
            // refused.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            c = s_[i_++];
            switch (c) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case '/': case '\\': case '"': *out += c; break;
            case 'u': {
                if (i_ + 4 > s_.size()) return false;
                const unsigned v = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
                i_ += 4;
                // The server writes \u00XX for single bytes; others write
                // any character, kept here as UTF-8.
                if (v <= 0xff) {
                    *out += static_cast<char>(v);
                } else if (v < 0x800) {
                    *out += static_cast<char>(0xc0 | (v >> 6));
                    *out += static_cast<char>(0x80 | (v & 0x3f));
                } else {
                    *out += static_cast<char>(0xe0 | (v >> 12));
                    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
                    *out += static_cast<char>(0x80 | (v & 0x3f));
                }
                break;
            }
            default: return false;
            }
        }
        // The loop also ends when the input runs out, which means the closing quote is missing.
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    // Fills out, which must be a fresh Json: arrays and strings are appended to, and null leaves
    // kind as it was. On failure out may be partly filled.
    bool value(Json *out, int depth) {
        // The outermost value has depth 0, so values nest 33 deep at most. The limit keeps the
        // recursion from using up the stack.
        if (depth > 32) return false;
        space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') {
            out->kind = Json::Object;
            ++i_;
            space();
            // The empty object is handled before the loop, because the loop expects a key at once.
            // That also refuses a comma just before the closing brace.
            if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
            for (;;) {
                space();
                std::string k;
                if (!string(&k)) return false;
                space();
                if (!lit(":")) return false;
                if (!value(&out->members[k], depth + 1)) return false;
                space();
                if (lit("}")) return true;
                if (!lit(",")) return false;
            }
        }
        if (c == '[') {
            out->kind = Json::Array;
            ++i_;
            space();
            if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
            for (;;) {
                // The element is made in place first and then parsed into; a failure leaves it in
                // the array, but the whole read fails with it.
                out->items.emplace_back();
                if (!value(&out->items.back(), depth + 1)) return false;
                space();
                if (lit("]")) return true;
                if (!lit(",")) return false;
            }
        }
        if (c == '"') {
            out->kind = Json::String;
            return string(&out->str);
        }
        if (lit("true")) return out->kind = Json::Bool, out->b = true, true;
        if (lit("false")) return out->kind = Json::Bool, true;
        if (lit("null")) return true;
        // Whatever is left must be a number: the run of characters a number may contain is taken
        // and given to stod. An empty run means the character starts no JSON value.
        size_t end = i_;
        while (end < s_.size() && std::strchr("+-0123456789.eE", s_[end])) ++end;
        if (end == i_) return false;
        out->kind = Json::Number;
        out->num = std::stod(s_.substr(i_, end - i_));
        i_ = end;
        return true;
    }

    const std::string &s_;
    size_t i_ = 0;
};

// Without ok, a failed parse cannot be told from a partly filled or Null value; pass ok where the
// text itself is under test.
inline Json parseJson(const std::string &s, bool *ok = nullptr) {
    Json j;
    const bool fine = JsonReader(s).read(&j);
    if (ok) *ok = fine;
    return j;
}

// ---- HTTP ----

inline int connectLoopback(int port) {
    // The descriptor belongs to the caller on success. Close-on-exec keeps programs started later
    // by the test from inheriting it and holding the connection open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // This is the socket call: webtest::send is declared further down, and would hide it if it
        // came before this function. MSG_NOSIGNAL turns a write to a closed connection into an
        // error instead of a SIGPIPE that would end the test program.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part of the bytes; the next round goes on from there.
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string request(const std::string &target, const std::vector<std::string> &headers,
                           const std::string &host = "127.0.0.1", const std::string &method = "GET",
                           const std::string &body = std::string()) {
    // Asking for the connection to be closed lets the end of the stream mark the end of a body
    // that has no length. Entries of headers are whole lines such as "Name: value", without the
    // line end.
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const std::string &h : headers) r += h + "\r\n";
    if (method != "GET") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

struct Reply {
    int status = 0; // 0: no reply
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    Json json() const { return parseJson(body); }
};

// The head of a reply at the start of raw; the length of the head, 0 when
// it is not all there yet.
inline size_t parseHead(const std::string &raw, Reply *r) {
    // The blank line ends the head. For the caller, the returned length is the offset where the
    // body starts: end plus the four bytes of the separator.
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::istringstream in(raw.substr(0, end));
    std::string line, version;
    std::getline(in, line);
    std::istringstream first(line);
    // From "HTTP/1.1 200 OK" this takes the version and 200; the reason text is ignored.
    first >> version >> r->status;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so lookups elsewhere can use one spelling. When a
        // name is repeated, the last value stays.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r->headers[name] = line.substr(v);
    }
    return end + 4;
}

// A chunked body made whole; false while it is not all there.
inline bool unchunk(const std::string &raw, std::string *out) {
    // Starts over on every call, so send() can try again with the same bytes plus more. For
    // "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the chunk needs 1+2+5+2 = 10 bytes,
    // and the next size is read at 10, where 0 ends the body.
    out->clear();
    size_t at = 0;
    for (;;) {
        const size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) return false;
        const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (n == 0) return true;
        if (raw.size() < eol + 2 + n + 2) return false;
        out->append(raw, eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

// One GET, its whole reply.
inline Reply send(int port, const std::string &method, const std::string &target, const std::string &body,
                  const std::vector<std::string> &headers = {}, const std::string &host = "127.0.0.1",
                  int timeoutMs = 10000) {
    // Stays at status 0 when the connection, the sending or the head of the reply fails. Once the
    // head is there, a body cut short by the deadline is returned as far as it came.
    Reply r;
    const int fd = connectLoopback(port);
    if (fd < 0 || !sendAll(fd, request(target, headers, host, method, body))) {
        if (fd >= 0) close(fd);
        return r;
    }
    std::string raw;
    // One deadline for the whole reply; each poll gets only what is left of it, so a server that
    // trickles bytes cannot stretch the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed the connection, which is the normal end for a body with
        // neither a length nor chunks.
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
        // Some servers keep the connection whatever the client asks.
        Reply h;
        const size_t at = parseHead(raw, &h);
        std::string whole;
        if (at > 0 && h.headers.count("content-length") &&
            raw.size() >= at + std::stoul(h.headers["content-length"]))
            break;
        if (at > 0 && h.headers["transfer-encoding"] == "chunked" && unchunk(raw.substr(at), &whole)) break;
    }
    close(fd);
    // Parsed once more into r, since the Reply used in the loop lives for one round only.
    const size_t head = parseHead(raw, &r);
    if (head == 0) return Reply();
    // Looking the header up with [] adds an empty "transfer-encoding" entry when the server sent
    // none, so its presence in the returned map proves nothing.
    if (r.headers["transfer-encoding"] == "chunked") unchunk(raw.substr(head), &r.body);
    else if (r.headers.count("content-length")) r.body = raw.substr(head, std::stoul(r.headers["content-length"]));
    else r.body = raw.substr(head);
    return r;
}

inline Reply get(int port, const std::string &target, const std::vector<std::string> &headers = {},
                 const std::string &host = "127.0.0.1", int timeoutMs = 10000) {
    return send(port, "GET", target, std::string(), headers, host, timeoutMs);
}

// text as a JSON string, quotes included.
inline std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else out += c;
    }
    return out + "\"";
}

// One server-sent event.
struct Event {
    // The type an event has when the stream names none, which is what messages() selects by.
    std::string type = "message";
    std::string id;
    // Tells an event with an empty id from one with no id field.
    bool hasId = false;
    std::string data;
    Json json() const { return parseJson(data); }
};

// An event stream read as it comes; the connection closed at its end.
class EventReader {
public:
    EventReader(int port, const std::string &target, const std::vector<std::string> &headers = {},
                int rcvbuf = 0) {
        // The socket is made here rather than by connectLoopback() because the receive buffer has
        // to be set before connecting to bound the window offered to the server.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer makes a client that does not read fall
        // behind soon.
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
            !sendAll(fd_, request(target, headers))) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~EventReader() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice.
    EventReader(const EventReader &) = delete;
    EventReader &operator=(const EventReader &) = delete;

    bool connected() const { return fd_ >= 0; }
    // Filled by next(), so it has status 0 until waitHead() or read() has seen the whole head.
    const Reply &head() const { return head_; }
    // The id of the last event that carried one.
    const std::string &lastId() const { return lastId_; }

    // Events until `count` of them (comments aside) came, or the deadline;
    // what came.
    std::vector<Event> read(size_t count, int timeoutMs = 5000) {
        std::vector<Event> got;
        // Events set aside by waitHead() are older than those still in the buffers, so they go out
        // first.
        while (!pending_.empty() && got.size() < count) {
            got.push_back(pending_.front());
            pending_.erase(pending_.begin());
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count) {
            Event e;
            // Buffered events are used up before waiting for more bytes, so poll is not asked to
            // report data that was already received.
            if (next(&e)) {
                got.push_back(e);
                continue;
            }
            if (!pump(msLeft(deadline))) break;
        }
        return got;
    }
    // Until the head of the reply came: the stream is placed then.
    bool waitHead(int timeoutMs = 5000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Event e;
        while (!headDone_) {
            // The call that completes the head may also yield the first event, which is kept for
            // read(). Further ones stay in body_.
            if (next(&e)) pending_.push_back(e);
            if (!headDone_ && !pump(msLeft(deadline))) return false;
        }
        return true;
    }
    // Lines of type "message" only, from what read() gives.
    static std::vector<Event> messages(const std::vector<Event> &all) {
        std::vector<Event> out;
        for (const Event &e : all)
            if (e.type == "message") out.push_back(e);
        return out;
    }

private:
    // More bytes; false at the deadline or the end.
    bool pump(int ms) {
        if (fd_ < 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // The next whole event of the body read so far.
    bool next(Event *e) {
        if (!headDone_) {
            const size_t h = parseHead(raw_, &head_);
            if (h == 0) return false;
            headDone_ = true;
            chunked_ = head_.headers["transfer-encoding"] == "chunked";
            raw_.erase(0, h);
        }
        // Chunks are taken off as they come whole.
        if (chunked_) {
            for (;;) {
                const size_t eol = raw_.find("\r\n");
                if (eol == std::string::npos) break;
                const size_t n = std::stoul(raw_.substr(0, eol), nullptr, 16);
                if (raw_.size() < eol + 2 + n + 2) break;
                // Chunk borders need not match event borders: an event split over two chunks is
                // joined in body_.
                body_.append(raw_, eol + 2, n);
                raw_.erase(0, eol + 2 + n + 2);
            }
        } else {
            body_ += raw_;
            raw_.clear();
        }
        for (;;) {
            // A blank line ends an event. Blocks with no known field, such as a keep-alive
            // comment, are dropped and the search goes on.
            const size_t end = body_.find("\n\n");
            if (end == std::string::npos) return false;
            const std::string block = body_.substr(0, end);
            body_.erase(0, end + 2);
            std::istringstream in(block);
            std::string line;
            bool any = false;
            *e = Event();
            while (std::getline(in, line)) {
                if (line.empty() || line[0] == ':') continue;
                const size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
                // Only one space after the colon belongs to the syntax; more are part of the
                // value.
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (field == "event") e->type = value, any = true;
                else if (field == "data") e->data += (e->data.empty() ? "" : "\n") + value, any = true;
                else if (field == "id") e->id = value, e->hasId = true, lastId_ = value;
            }
            if (any) return true;
        }
    }

    int fd_ = -1;
    std::string raw_, body_;
    Reply head_;
    bool headDone_ = false, chunked_ = false;
    // Set when an event is parsed, so it can already be that of an event waiting in pending_.
    std::string lastId_;
    std::vector<Event> pending_; // came while waiting for the head
};

// ---- The server ----

// ringweb started on a free port of 127.0.0.1 with `args` (the logs last).
class Server {
public:
    explicit Server(const std::vector<std::string> &args, const std::string &program = RINGWEB_PATH) {
        // Port 0 lets the system choose a free port, so tests can run side by side; the real one
        // is read from the output below.
        std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        proc_ = std::make_unique<cmdtest::Process>(program, all, false);
        if (proc_->readUntilContains("/\n", 5000)) {
            const std::string &out = proc_->out();
            // The port follows the last colon, and atoi stops at the slash: output ending in
            // ":40123/" gives 40123. Without such a line within five seconds port() stays 0.
            const size_t colon = out.rfind(':');
            port_ = std::atoi(out.c_str() + colon + 1);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    cmdtest::Process &process() { return *proc_; }

private:
    std::unique_ptr<cmdtest::Process> proc_;
    int port_ = 0;
};

// The resident memory of process pid, in KiB; -1 when it cannot be told.
inline long residentKb(pid_t pid) {
    // The file is made of "Name: value" lines. The number is read after the six characters of
    // "VmRSS:", with atol skipping the blanks before it and stopping at the unit. A process that
    // is gone has no such file, which gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace webtest

#endif
