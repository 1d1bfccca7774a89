/*
 * Probes whether a TCP port answers and finds this machine's IPv4 addresses, through one small set
 * of helpers written twice, for Winsock and for POSIX. The public functions first check
 * sockets_usable, then open a socket or resolve a name, and turn a failed system call into false
 * or an empty string. Socket and AddressList own what the system hands out, so the early returns
 * release it. Apart from the once-only Winsock start-up, no state is kept between calls.
 */
#include "platform/sockets.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <array>

namespace halvorn::platform {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

// Winsock wants one start-up per process before any call; it is never cleaned up, as the process
// uses sockets until it ends.
bool winsock_ready() {
    // A local static is initialised once even when several threads arrive together; a failed
    // start-up is kept too, so later calls do not try again.
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

NativeSocket open_socket(int type, bool non_blocking) {
    if (!winsock_ready()) return kNoSocket;
    // WSA_FLAG_NO_HANDLE_INHERIT: a child process must not keep a probe open.
    NativeSocket handle = ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == kNoSocket) return kNoSocket;
    u_long enable = 1;
    if (non_blocking && ::ioctlsocket(handle, FIONBIO, &enable) != 0) {
        ::closesocket(handle);
        return kNoSocket;
    }
    return handle;
}

void close_socket(NativeSocket handle) { ::closesocket(handle); }

// Reads the thread's last error, so it must follow connect directly, before another socket call
// can overwrite it.
bool connect_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// True when the connection is ready for writing within the time-out (the attempt then completed).
bool wait_writable(NativeSocket handle, std::chrono::milliseconds timeout) {
    WSAPOLLFD waiting{handle, POLLWRNORM, 0};
    return ::WSAPoll(&waiting, 1, static_cast<INT>(timeout.count())) > 0;
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;

NativeSocket open_socket(int type, bool non_blocking) {
    return ::socket(AF_INET, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
}

void close_socket(NativeSocket handle) { ::close(handle); }

bool connect_in_progress() { return errno == EINPROGRESS; }

// poll also counts an error or hang-up as an event, so a refused connection ends the wait with
// true; the caller must then read SO_ERROR to tell success from failure.
bool wait_writable(NativeSocket handle, std::chrono::milliseconds timeout) {
    pollfd waiting{handle, POLLOUT, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}
#endif

// Owns one handle and closes it on destruction; copying is forbidden because two owners would
// close the same handle twice.
class Socket {
  public:
    explicit Socket(NativeSocket handle) : handle_(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (handle_ != kNoSocket) close_socket(handle_);
    }
    NativeSocket get() const { return handle_; }
    bool valid() const { return handle_ != kNoSocket; }

  private:
    NativeSocket handle_;
};

// Frees the list that getaddrinfo writes through head; a null head means there is nothing to free.
struct AddressList {
    addrinfo* head = nullptr;
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

std::string address_text(const in_addr& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (!::inet_ntop(AF_INET, &address, text.data(), text.size())) return "";
    return text.data();
}

bool sockets_usable() {
#ifdef _WIN32
    return winsock_ready();
#else
    return true;
#endif
}

}  // namespace

bool tcp_connection_accepted(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (!sockets_usable()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    std::string service = std::to_string(port);
    // Resolves the name before the wait begins, so the time-out does not cover the look-up; just
    // the first address is tried afterwards.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head) != 0 || !addresses.head)
        return false;

    Socket probe(open_socket(SOCK_STREAM, true));
    if (!probe.valid()) return false;
    int result =
        ::connect(probe.get(), addresses.head->ai_addr, static_cast<socklen_t>(addresses.head->ai_addrlen));
    if (result == 0) return true;
    if (!connect_in_progress()) return false;
    if (!wait_writable(probe.get(), timeout)) return false;
    // Writable means the attempt has ended, not that it succeeded: SO_ERROR holds its outcome, 0
    // for a connection or a code such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return false;
    return error == 0;
}

std::string local_ipv4_toward(const std::string& remote_ipv4, int port) {
    if (!sockets_usable()) return "";
    Socket probe(open_socket(SOCK_DGRAM, false));
    if (!probe.valid()) return "";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    // Accepts dotted numbers only: "localhost" gives 0 here, and so an empty result.
    if (::inet_pton(AF_INET, remote_ipv4.c_str(), &remote.sin_addr) != 1) return "";
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return "";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    return address_text(local.sin_addr);
}

std::string host_name_ipv4() {
    if (!sockets_usable()) return "";
    // One byte less than the array is offered, 255 of 256, so the last one stays zero and ends the
    // name even if it was cut.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), static_cast<int>(name.size() - 1)) != 0) return "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    AddressList found;
    if (::getaddrinfo(name.data(), nullptr, &hints, &found.head) != 0 || !found.head) return "";
    if (!found.head->ai_addr || found.head->ai_family != AF_INET) return "";
    return address_text(reinterpret_cast<const sockaddr_in*>(found.head->ai_addr)->sin_addr);
}

}  // namespace halvorn::platform
