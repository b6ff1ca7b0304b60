// The client side of a TLS connection on GnuTLS, over a connected
// non-blocking socket: the server's certificate checked against a CA file
// and a name, and a certificate of the client's own when one is given.
#ifndef CLOGTOOLS_TLSCLIENT_H
#define CLOGTOOLS_TLSCLIENT_H

#include <cstddef>
#include <string>

namespace clogtools {

struct TlsSettings {
    std::string caFile;   // the CA the server's certificate must come from
    std::string name;     // the name (or address) it must be made out to
    std::string certFile; // the client's certificate, and its key
    std::string keyFile;
};

class TlsClient {
public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Loads the files; false, with *why in words, when one cannot be used.
    bool setup(const TlsSettings &s, std::string *why);
    // The handshake over fd, within timeoutMs; a byte readable on wakeFd
    // gives it up. False, with *why in words: a certificate refused says
    // what is wrong with it.
    bool start(int fd, int timeoutMs, int wakeFd, std::string *why);
    // Sends all of the bytes; false, with *why, when the connection broke.
    bool send(const char *p, size_t n, int timeoutMs, int wakeFd, std::string *why);
    // Whether the server ended the connection (a read would tell at once).
    bool closedByPeer(std::string *why);
    // Ends the session, telling the server; the socket stays the caller's.
    void end();

private:
    bool wait(int fd, bool writing, int timeoutMs, int wakeFd, std::string *why);

    struct State;
    State *st_;
};

} // namespace clogtools

#endif
