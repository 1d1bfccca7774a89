#include "fake_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"

namespace halvorn::testing {

namespace {

constexpr std::size_t kMaxRequestHeadBytes = 65536;

void run_openssl(const std::vector<std::string>& arguments, const std::filesystem::path& directory) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.working_directory = directory;
    options.timeout = std::chrono::seconds(60);
    const auto result = platform::run_process(argv, options);
    if (result.exit_code != 0) {
        throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.standard_error);
    }
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : directory_(directory_holder_.path()) {
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes"};
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(),
              {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Halvorn Test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl(ca, directory_);
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), ec_key.begin(), ec_key.end());
    request.insert(request.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    run_openssl(request, directory_);
    write_file(directory_ / "server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                directory_);
}

struct FakeHttpsServer::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    std::atomic<bool> stopping{false};
    std::unique_ptr<SSL_CTX, ContextFree> context;
    int listener = -1;
    int port = 0;
    std::thread acceptor;
    std::vector<std::thread> connections;

    void accept_loop();
    void answer(int client);
};

FakeHttpsServer::FakeHttpsServer(const TestCertificateAuthority& authority)
    : state_(std::make_shared<State>()) {
    // OpenSSL writes to the socket itself (no MSG_NOSIGNAL): a client that hangs up during the
    // handshake must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    state_->context.reset(SSL_CTX_new(TLS_server_method()));
    if (!state_->context ||
        SSL_CTX_use_certificate_chain_file(state_->context.get(), authority.server_certificate().c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(state_->context.get(), authority.server_key().c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("fake HTTPS server: cannot load the test certificate");
    }
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listener < 0) throw std::runtime_error("fake HTTPS server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listener, 64) != 0) {
        ::close(state_->listener);
        throw std::runtime_error("fake HTTPS server: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    state_->port = ntohs(address.sin_port);
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

FakeHttpsServer::~FakeHttpsServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    state_->acceptor.join();
    for (auto& connection : state_->connections) connection.join();
    ::close(state_->listener);
}

int FakeHttpsServer::port() const { return state_->port; }

std::string FakeHttpsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

void FakeHttpsServer::serve(std::string target, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeHttpsServer::State::accept_loop() {
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A client that never finishes its handshake must not hold the server up when it stops.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard lock(mutex);
        connections.emplace_back([this, client] {
            answer(client);
            ::close(client);
        });
    }
}

void FakeHttpsServer::State::answer(int client) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl) return;
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();  // a client that refused our certificate: nothing to answer
        return;
    }
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16384];
        const int count = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (count <= 0 || buffer.size() > kMaxRequestHeadBytes) return;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    RecordedRequest request;
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    // The body, as far as Content-Length says (what a relay or an analytics endpoint received).
    std::size_t body_length = 0;
    if (auto declared = request.header("Content-Length")) {
        try {
            body_length = std::stoul(*declared);
        } catch (...) {
            body_length = 0;
        }
    }
    std::string body = buffer.substr(head_end + 4);
    while (body.size() < body_length) {
        char chunk[16384];
        const int count = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (count <= 0) break;
        body.append(chunk, static_cast<std::size_t>(count));
    }
    request.body = body.substr(0, body_length);
    FakeReply reply{404, "Not Found", {{"Content-Type", "text/plain"}}};
    {
        std::unique_lock lock(mutex);
        if (auto found = replies.find(request.target); found != replies.end()) reply = found->second;
        requests.push_back(std::move(request));
        if (reply.delay.count() > 0) {
            stopping_signal.wait_for(lock, reply.delay, [this] { return stopping.load(); });
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += reply.body;
    std::string_view rest(response);
    while (!rest.empty()) {
        const int count =
            SSL_write(ssl.get(), rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
        if (count <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    SSL_shutdown(ssl.get());
}

}  // namespace halvorn::testing
