// The HTTP side: the routes, the checks every request passes (method, host,
// credentials), the replies; served by libmicrohttpd, a thread for each
// connection, so that a stream may wait on its logs.
#ifndef RINGWEB_SERVER_H
#define RINGWEB_SERVER_H

#include "access.h"

#include <memory>
#include <string>
#include <vector>

namespace ringweb {

// Connections served at once, in all and from one address.
constexpr unsigned kMostConnections = 64;
constexpr unsigned kMostPerAddress = 16;
// A connection that takes or gives nothing for this long is closed: a
// client that stopped reading lets go of its thread.
constexpr unsigned kIdleSeconds = 60;

struct ServerConfig {
    std::vector<std::string> logs;
    std::unique_ptr<Access> access; // null: no --users
    std::string tlsCert, tlsKey;    // PEM; empty: plain HTTP
    int listenFd = -1;
    bool ipv6 = false;
};

// Serves until a stop is asked for (stopping.h). The exit status.
int serve(ServerConfig &config);

// One of the files of the page, embedded in the command.
struct Asset {
    const char *path;
    const char *type;
    const unsigned char *data;
    size_t size;
};
extern const Asset kAssets[];
extern const size_t kAssetCount;

} // namespace ringweb

#endif
