// The TCP probe against a real loopback listener, and the local address of a datagram route.

#include "platform/sockets.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace halvorn::platform {
namespace {

using namespace std::chrono_literals;

// A listening IPv4 socket on an ephemeral loopback port.
class LoopbackListener {
  public:
    LoopbackListener() {
#ifdef _WIN32
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed struct leaves the port at 0, which asks the system for a free one.
        // getsockname later overwrites this struct with the address really bound, so port_ gets
        // the chosen number, converted from network byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Listening is enough for a probe to connect: the system completes connections into the
        // pending queue by itself, so nothing here has to call accept.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 4) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { close(); }
    int port() const { return port_; }
    // Resetting the handle makes a second call do nothing, so the destructor does not close again
    // after a test has closed the listener early. port_ keeps its value, which lets the test probe
    // the same port once it is shut.
    void close() {
#ifdef _WIN32
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
#else
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
#endif
    }

  private:
#ifdef _WIN32
    SOCKET socket_ = INVALID_SOCKET;
#else
    int socket_ = -1;
#endif
    int port_ = 0;
};

TEST(Sockets, ProbeIsAcceptedOnlyWhileSomethingListens) {
    LoopbackListener listener;
    EXPECT_TRUE(tcp_connection_accepted("127.0.0.1", listener.port(), 2s));
    EXPECT_TRUE(tcp_connection_accepted("localhost", listener.port(), 2s));
    listener.close();
    EXPECT_FALSE(tcp_connection_accepted("127.0.0.1", listener.port(), 2s));
}

TEST(Sockets, LocalAddressTowardARouteIsTheSourceTheSystemPicks) {
    // Nothing in this test listens on port 9; only the choice of source address matters.
    EXPECT_EQ(local_ipv4_toward("127.0.0.1", 9), "127.0.0.1");
    EXPECT_EQ(local_ipv4_toward("not an address", 9), "");
}

}  // namespace
}  // namespace halvorn::platform
