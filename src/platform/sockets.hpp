#pragma once
// TCP probes.

#include <chrono>
#include <string>

namespace halvorn::platform {

// True when an IPv4 TCP connection to host:port is accepted within the time-out. A host that does
// not resolve, or any failure to create the probe, gives false.
bool tcp_connection_accepted(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace halvorn::platform
