/*
 * Answers HTTP requests through libmicrohttpd on a socket that is already listening. For each
 * request handle passes over a body, lets admitted judge the password or the Host header, checks
 * the method and then picks the route: lines as one JSON reply, an event stream, or a page asset
 * held in memory. Connections have threads of their own and share one ServerConfig, so it must
 * outlive the daemon; serve sees to that by stopping the daemon before it returns.
 */
#include "server.h"

#include "clogtime.h"
#include "clogtools.h"
#include "selection.h"
#include "snapshot.h"
#include "stop.h"
#include "stream.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

using clogtools::fail;

namespace ringweb {

namespace {

const char kJson[] = "application/json";

// Headers every reply carries: nothing cached, nothing sniffed, the page
// loads only its own files and talks only to its own server.
void commonHeaders(struct MHD_Response *r) {
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    // What is not listed falls back to 'none'. As 'unsafe-inline' is absent, inline scripts and
    // styles are barred too: the page has to keep them in files of their own.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

MHD_Result reply(struct MHD_Connection *c, unsigned status, const std::string &body, const char *type,
                 const char *retryAfter = nullptr) {
    // The library sends the body after this function has returned, when the caller's string may be
    // gone, hence the copy.
    struct MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", type);
    if (retryAfter) MHD_add_response_header(r, "Retry-After", retryAfter);
    const MHD_Result ret = MHD_queue_response(c, status, r);
    // Gives up only our own reference; a queued response is kept by the connection until it is
    // sent.
    MHD_destroy_response(r);
    return ret;
}

MHD_Result replyError(struct MHD_Connection *c, unsigned status, const std::string &why) {
    return reply(c, status, errorJson(why), kJson);
}

// Called once for each query argument. One without a value, as in "?p", arrives with a null value
// and is stored as empty, which parseSelection then refuses.
MHD_Result collectParam(void *cls, enum MHD_ValueKind, const char *key, const char *value) {
    static_cast<Params *>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// The client's address, as its bytes: failures are counted by it.
std::string clientAddress(struct MHD_Connection *c) {
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return std::string();
    const struct sockaddr *sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        // Four bytes here and eight for IPv6, so keys of the two families cannot be equal.
        return std::string(reinterpret_cast<const char *>(&in->sin_addr), sizeof in->sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        // A /64 is one client: one host may hold all of its addresses.
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        return std::string(reinterpret_cast<const char *>(&in6->sin6_addr), 8);
    }
    return std::string();
}

// Without credentials the server answers only to the names of the loopback
// address, so that a page elsewhere cannot reach it through a name of its
// own that it points at 127.0.0.1.
bool loopbackHost(const char *host) {
    // A request without a Host header is refused as well.
    if (!host) return false;
    std::string_view h(host);
    if (!h.empty() && h.front() == '[') {
        const size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        return h.substr(1, close - 1) == "::1";
    }
    // Cuts off the port: "localhost:8514" becomes "localhost". A name without a colon stays whole.
    const size_t colon = h.rfind(':');
    if (colon != std::string_view::npos) h = h.substr(0, colon);
    if (h == "localhost") return true;
    struct in_addr a;
    const std::string name(h);
    return inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Whether the request may go on; when not, the refusal is queued in *ret.
bool admitted(ServerConfig &cfg, struct MHD_Connection *c, MHD_Result *ret) {
    if (!cfg.access) {
        if (loopbackHost(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) return true;
        *ret = replyError(c, MHD_HTTP_FORBIDDEN, "this server answers to the loopback address only");
        return false;
    }
    char *password = nullptr;
    char *name = MHD_basic_auth_get_username_password(c, &password);
    // Both name and password are null when the request has no credentials; check is asked all the
    // same and its verdict decides.
    const Verdict v = cfg.access->check(clientAddress(c), name, password);
    if (password) {
        // Freed memory keeps its contents, so the password is wiped first; explicit_bzero is not
        // optimized away as a plain memset before a free may be.
        explicit_bzero(password, std::strlen(password));
        MHD_free(password);
    }
    if (name) MHD_free(name);
    if (v == Verdict::Allowed) return true;
    if (v == Verdict::TooMany) {
        *ret = reply(c, 429, errorJson("too many failed attempts; try again later"), kJson,
                     std::to_string(Access::retryAfterSeconds()).c_str());
        return false;
    }
    // Not sent by reply(), since MHD_queue_basic_auth_fail_response has to do the queueing: it
    // adds the 401 status and the challenge that makes a browser ask for a password.
    const std::string body = errorJson("authentication required");
    struct MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) {
        *ret = MHD_NO;
        return false;
    }
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", kJson);
    *ret = MHD_queue_basic_auth_fail_response(c, "ringweb", r);
    MHD_destroy_response(r);
    return false;
}

// Translates the results of fill: -1 ends the stream in good order, -2 breaks the connection off,
// and other values are handed on as the number of bytes written to buf.
ssize_t readStream(void *cls, uint64_t, char *buf, size_t max) {
    const ssize_t n = static_cast<EventStream *>(cls)->fill(buf, max);
    if (n == -1) return MHD_CONTENT_READER_END_OF_STREAM;
    if (n == -2) return MHD_CONTENT_READER_END_WITH_ERROR;
    return n;
}

void freeStream(void *cls) { delete static_cast<EventStream *>(cls); }

MHD_Result follow(ServerConfig &cfg, struct MHD_Connection *c, Selection sel) {
    // A browser's EventSource sends this header by itself when it reconnects; an empty one counts
    // as none.
    const char *last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
    // The client's own id is newer than the one its URL was made with.
    const std::string id = last && *last ? last : sel.after;
    // sel is moved from only now, after id has been copied, because id may come from sel.after.
    auto stream = std::make_unique<EventStream>(cfg.logs, std::move(sel));
    int status;
    std::string body;
    // A start that fails is still an ordinary reply with its own status, as no stream header has
    // gone out yet; the unique_ptr then frees the stream.
    if (!stream->start(id, &status, &body)) return reply(c, static_cast<unsigned>(status), body, kJson);
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) stream->setClientFd(info->connect_fd);
    struct MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, readStream,
                                                               stream.get(), freeStream);
    if (!r) return MHD_NO;
    // From here on the response owns the stream and frees it through freeStream. Releasing it
    // before the test above would leak it when no response could be made; not releasing it would
    // delete it twice.
    stream.release();
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
    // Tells a reverse proxy that knows this header to pass events on at once instead of gathering
    // them.
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    // If queueing failed, this drops the last reference, and the stream is freed with it.
    MHD_destroy_response(r);
    return ret;
}

MHD_Result handle(void *cls, struct MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *, size_t *uploadSize, void **state) {
    // The library calls this several times for one request, with *state kept between the calls and
    // null at first. The address of cfg serves there only as a mark that the headers were seen;
    // nothing reads it back.
    ServerConfig &cfg = *static_cast<ServerConfig *>(cls);
    // The first call brings the headers; a body, which no route takes, is
    // passed over before the answer.
    if (!*state) {
        *state = &cfg;
        return MHD_YES;
    }
    // Setting the size to 0 reports the piece as consumed. The library comes back with more, and
    // with 0 once the body is over; only then is an answer queued.
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    MHD_Result ret;
    // Comes before method and path, so a client that is not admitted gets no hint of which pages
    // exist.
    if (!admitted(cfg, c, &ret)) return ret;
    // HEAD takes the same way as GET; the library leaves out the body itself.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return replyError(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served");
    const std::string path(url);
    if (path == "/api/lines" || path == "/api/follow") {
        const bool lines = path == "/api/lines";
        Params params;
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectParam, &params);
        Selection sel;
        std::string why;
        if (!parseSelection(params, lines ? Endpoint::Lines : Endpoint::Follow, clogtools::wallClockUs(), &sel, &why))
            return replyError(c, MHD_HTTP_BAD_REQUEST, why);
        // The stream outlives this call, so it gets the Selection for itself; linesReply is done
        // with it before handle returns.
        if (!lines) return follow(cfg, c, std::move(sel));
        std::string body;
        const int status = linesReply(cfg.logs, sel, &body);
        return reply(c, static_cast<unsigned>(status), body, kJson);
    }
    // The path must equal an asset's path in full, and no file is opened by a name from the
    // request.
    for (size_t k = 0; k < kAssetCount; ++k)
        if (path == kAssets[k].path)
            return reply(c, MHD_HTTP_OK,
                         std::string(reinterpret_cast<const char *>(kAssets[k].data), kAssets[k].size),
                         kAssets[k].type);
    return replyError(c, MHD_HTTP_NOT_FOUND, "no such page");
}

} // namespace

// Runs until a stop is asked for and returns the exit status: 0 after a stop, 1 when the server
// could not start.
int serve(ServerConfig &cfg) {
    // With a thread for each connection, a long-lived stream does not hold up other clients.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (cfg.ipv6) flags |= MHD_USE_IPv6;
    const bool tls = !cfg.tlsCert.empty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            fail("this libmicrohttpd serves no HTTPS");
            return 1;
        }
        flags |= MHD_USE_TLS;
    }
    // The array is read up to the first MHD_OPTION_END. Without TLS the key entry already is one,
    // so the certificate entry after it is not looked at.
    struct MHD_OptionItem opts[] = {
        {MHD_OPTION_LISTEN_SOCKET, cfg.listenFd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, kMostConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMostPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, nullptr},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, tls ? const_cast<char *>(cfg.tlsKey.c_str()) : nullptr},
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, tls ? const_cast<char *>(cfg.tlsCert.c_str()) : nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // Port 0 has no effect here, as the socket handed over in opts is used instead.
    struct MHD_Daemon *d = MHD_start_daemon(flags, 0, nullptr, nullptr, handle, &cfg, MHD_OPTION_ARRAY, opts,
                                            MHD_OPTION_END);
    if (!d) {
        fail(tls ? "cannot start the server (is the certificate or key unusable?)" : "cannot start the server");
        return 1;
    }
    // The pipe cuts the wait short, but stopAsked alone ends the loop; the timeout of 1000 ms has
    // it looked at once a second even if nothing arrives on the pipe.
    struct pollfd stop = {clogtools::wakePipe[0], POLLIN, 0};
    while (!stopAsked.load()) poll(&stop, 1, 1000);
    MHD_stop_daemon(d);
    return 0;
}

} // namespace ringweb
