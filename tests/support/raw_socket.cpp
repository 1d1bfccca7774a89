/*
 * Drives both ends of a TCP connection with bare POSIX calls, so a test decides which bytes go out
 * and when. The client half keeps its whole state in one descriptor, where -1 means not connected;
 * a failed connect, a move and close() all lead there. Its two reading methods consume the same
 * stream, so bytes taken by one are gone for the other. The server half serves one client at a
 * time on a background thread until its destructor raises the stop flag and joins.
 */
#include "raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace halvorn::testing {

RawConnection::RawConnection(const std::string& host, int port) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // A refused connection puts the descriptor back to -1, so the failure shows through
    // connected() and nothing is thrown.
    if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

bool RawConnection::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; otherwise SIGPIPE would end
        // the test process. A call may take only part: if 60 of 100 bytes go, the next starts at
        // offset 60 with 40 left.
        ssize_t count = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::string RawConnection::receive(std::chrono::milliseconds timeout, const std::string& until) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (descriptor_ >= 0) {
        // Waits are cut from one deadline, so a trickling peer cannot stretch them: with 500 ms
        // allowed and a chunk at 200 ms, the next poll gets 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{descriptor_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
        // Searches everything received so far, so a marker split across two reads is still found;
        // the result may run past it.
        if (!until.empty() && received.find(until) != std::string::npos) break;
    }
    return received;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    if (descriptor_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{descriptor_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, 0);
        // Pending data is discarded on the way to EOF, and a receive error such as a reset counts
        // as closed too.
        if (count <= 0) return true;
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct FixedReplyServer::Thread {
    std::thread thread;
    std::atomic<bool> stop{false};
};

FixedReplyServer::FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(descriptor_, 64);
    socklen_t length = sizeof address;
    ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::thread([this] {
        while (!thread_->stop) {
            pollfd waiting{descriptor_, POLLIN, 0};
            // The short time-out lets an idle thread notice the stop flag within about 100 ms.
            if (::poll(&waiting, 1, 100) <= 0) continue;
            int client = ::accept(descriptor_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[8192];
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 1000) > 0) (void)::recv(client, buffer, sizeof buffer, 0);
            (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

FixedReplyServer::~FixedReplyServer() {
    thread_->stop = true;
    // Joined before the descriptor is closed, because the thread still polls and accepts on it.
    thread_->thread.join();
    ::close(descriptor_);
}

}  // namespace halvorn::testing
