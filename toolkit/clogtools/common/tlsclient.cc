/*
 * Runs client TLS sessions over a socket the caller owns, one at a time. setup() loads the
 * certificates once, before the first start(); each start() builds a fresh session on them and
 * shakes hands. send() and closedByPeer() need a start() that returned true. When a handshake or a
 * send cannot go on at once, wait() polls the socket together with the caller's wake descriptor
 * and the GnuTLS call is repeated.
 */
#include "tlsclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>

namespace clogtools {

struct TlsClient::State {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    std::string name;
};

TlsClient::TlsClient() : st_(new State) {}

TlsClient::~TlsClient() {
    // The session goes first, since it holds a pointer to the credentials freed next.
    end();
    if (st_->cred) gnutls_certificate_free_credentials(st_->cred);
    delete st_;
}

bool TlsClient::setup(const TlsSettings &s, std::string *why) {
    if (gnutls_certificate_allocate_credentials(&st_->cred) != GNUTLS_E_SUCCESS) {
        st_->cred = nullptr;
        *why = "out of memory";
        return false;
    }
    const int n = gnutls_certificate_set_x509_trust_file(st_->cred, s.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    // The result is the count of certificates loaded: zero fails too, as no server could then be
    // verified.
    if (n <= 0) {
        *why = s.caFile + ": " + (n == 0 ? std::string("no CA certificate in it") : gnutls_strerror(n));
        return false;
    }
    if (!s.certFile.empty()) {
        const int rc = gnutls_certificate_set_x509_key_file(st_->cred, s.certFile.c_str(), s.keyFile.c_str(),
                                                            GNUTLS_X509_FMT_PEM);
        if (rc != GNUTLS_E_SUCCESS) {
            *why = s.certFile + ", " + s.keyFile + ": " + gnutls_strerror(rc);
            return false;
        }
    }
    st_->name = s.name;
    return true;
}

bool TlsClient::wait(int fd, bool writing, int timeoutMs, int wakeFd, std::string *why) {
    struct pollfd p[2] = {{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
    const int n = poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    // The socket is looked at first, so when both descriptors are ready the work goes on. An error
    // or hang-up counts as ready: the next GnuTLS call meets it and gives the reason.
    if (n > 0 && (p[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) return true;
    *why = n > 0 ? "stopped" : "timed out";
    return false;
}

bool TlsClient::start(int fd, int timeoutMs, int wakeFd, std::string *why) {
    end();
    if (gnutls_init(&st_->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) {
        st_->session = nullptr;
        *why = "out of memory";
        return false;
    }
    gnutls_set_default_priority(st_->session);
    gnutls_credentials_set(st_->session, GNUTLS_CRD_CERTIFICATE, st_->cred);
    // A host name goes to the server (which may serve several); an
    // address is only checked against the certificate.
    unsigned char probe[16];
    if (inet_pton(AF_INET, st_->name.c_str(), probe) != 1 && inet_pton(AF_INET6, st_->name.c_str(), probe) != 1)
        gnutls_server_name_set(st_->session, GNUTLS_NAME_DNS, st_->name.data(), st_->name.size());
    // Makes the handshake itself check the chain and the name, so its success needs no further
    // check.
    gnutls_session_set_verify_cert(st_->session, st_->name.c_str(), 0);
    gnutls_transport_set_int(st_->session, fd);
    for (;;) {
        const int rc = gnutls_handshake(st_->session);
        if (rc == GNUTLS_E_SUCCESS) return true;
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            // Direction 1 means GnuTLS stopped while writing, 0 while reading; polling for the
            // wrong one could sleep until the timeout.
            if (!wait(fd, gnutls_record_get_direction(st_->session) == 1, timeoutMs, wakeFd, why)) {
                *why = "TLS handshake: " + *why;
                end();
                return false;
            }
            continue;
        }
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            const unsigned status = gnutls_session_get_verify_cert_status(st_->session);
            gnutls_datum_t text = {nullptr, 0};
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
            *why = "the collector's certificate was refused: " +
                   (text.data ? std::string(reinterpret_cast<char *>(text.data), text.size) : std::string("invalid"));
            gnutls_free(text.data);
        } else {
            *why = std::string("TLS handshake: ") + gnutls_strerror(rc);
        }
        gnutls_deinit(st_->session);
        st_->session = nullptr;
        return false;
    }
}

// Offers what is left until all is taken: if 16384 of 20000 bytes go first, the next call gets the
// other 3616. After a wait the same pointer and length are given again, as GnuTLS requires. Each
// wait has the full timeoutMs. On false, some of the bytes may already be sent.
bool TlsClient::send(const char *p, size_t n, int timeoutMs, int wakeFd, std::string *why) {
    const int fd = gnutls_transport_get_int(st_->session);
    size_t done = 0;
    while (done < n) {
        const ssize_t rc = gnutls_record_send(st_->session, p + done, n - done);
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            if (!wait(fd, true, timeoutMs, wakeFd, why)) return false;
            continue;
        }
        *why = gnutls_strerror(static_cast<int>(rc));
        return false;
    }
    return true;
}

// Tries to read one byte without waiting; nothing to read yet means still open. A data byte that
// does arrive is dropped, so this suits a server that sends no data of its own.
bool TlsClient::closedByPeer(std::string *why) {
    char c;
    const ssize_t rc = gnutls_record_recv(st_->session, &c, 1);
    // Records after the handshake (session tickets) are not an end.
    if (rc > 0 || (rc < 0 && !gnutls_error_is_fatal(static_cast<int>(rc)))) return false;
    *why = rc == 0 ? "the collector closed the connection" : gnutls_strerror(static_cast<int>(rc));
    return true;
}

// Sends the closing alert without waiting for the server's. Does nothing without a session, and
// keeps the credentials for another start().
void TlsClient::end() {
    if (!st_->session) return;
    gnutls_bye(st_->session, GNUTLS_SHUT_WR);
    gnutls_deinit(st_->session);
    st_->session = nullptr;
}

} // namespace clogtools
