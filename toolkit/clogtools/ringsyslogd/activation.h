// Running under a service manager: the sockets it hands over (socket
// activation: LISTEN_PID, LISTEN_FDS, descriptors from 3 on) and the
// notifications it waits for (NOTIFY_SOCKET: "READY=1", "STOPPING=1").
#ifndef RINGSYSLOGD_ACTIVATION_H
#define RINGSYSLOGD_ACTIVATION_H

#include <string>
#include <vector>

namespace ringsyslogd {

// The descriptors handed to this process, marked close-on-exec; none when
// LISTEN_PID names another process or the variables are not set. The
// variables are removed, so that no child takes them for its own.
std::vector<int> passedSockets();

// Sends state to the service manager when NOTIFY_SOCKET names one (a path,
// or "@name" for an abstract socket); does nothing otherwise. False when a
// manager was named but could not be told.
bool notifyManager(const std::string &state);

} // namespace ringsyslogd

#endif
