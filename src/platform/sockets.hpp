#pragma once
// TCP probes and the local network address.

#include <chrono>
#include <string>

namespace halvorn::platform {

// True when an IPv4 TCP connection to host:port is accepted within the time-out. A host that does
// not resolve, or any failure to create the probe, gives false.
bool tcp_connection_accepted(const std::string& host, int port, std::chrono::milliseconds timeout);

// The local IPv4 address the system would send from to reach remote_ipv4:port, learnt by
// connecting a datagram socket (which sends nothing); empty when there is no route or on failure.
std::string local_ipv4_toward(const std::string& remote_ipv4, int port);
// The first IPv4 address the machine's own host name resolves to; empty when it does not resolve.
std::string host_name_ipv4();

}  // namespace halvorn::platform
