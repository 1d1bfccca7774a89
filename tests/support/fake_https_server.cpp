/*
 * Makes a throwaway certificate authority with the openssl program and runs a loopback TLS server
 * on the server certificate it signs. The authority must be built first, because the server loads
 * the certificate and key files in its constructor. Each connection then goes through handshake,
 * request, lookup, optional delay and encrypted reply. Replies, recorded requests and the stop
 * flag live in one state object, guarded by a mutex and shared with the connection handlers.
 */
#include "fake_https_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/process.hpp"

namespace halvorn::testing {

namespace {

// The directory becomes the working directory of the child, which is why callers can pass bare
// file names such as "ca.pem". A non-zero exit throws with the tool's own error text, so a failed
// step stops the ones that depend on its files.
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

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

// The steps build on each other: a self-signed authority, then a server key with its signing
// request, then the certificate signed with the authority's key. -nodes leaves the keys
// unencrypted, so no step stops to ask for a passphrase.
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

// The listener is declared last and so destroyed first, while the context and the maps its
// handlers use still exist.
struct FakeHttpsServer::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    std::atomic<bool> stopping{false};
    std::unique_ptr<SSL_CTX, ContextFree> context;
    std::unique_ptr<LoopbackListener> listener;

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
    // The handler captures a plain pointer because the state owns the listener: a shared pointer
    // here would form a cycle and keep both alive for ever.
    state_->listener =
        std::make_unique<LoopbackListener>("fake HTTPS server", [state = state_.get()](int client) {
            // A client that never finishes its handshake must not hold the server up when it stops.
            timeval limit{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The receive limit stays on the socket after the handshake, so it also bounds each
            // wait for request data.
            state->answer(client);
        });
}

// Setting the flag under the mutex keeps a handler that is about to wait from missing the
// notification. Delayed replies wake before the listener is stopped.
FakeHttpsServer::~FakeHttpsServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    state_->listener->stop();
}

int FakeHttpsServer::port() const { return state_->listener->port(); }

std::string FakeHttpsServer::url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void FakeHttpsServer::serve(std::string target, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeHttpsServer::State::answer(int client) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl) return;
    // SSL_set_fd does not hand over ownership: freeing the SSL object leaves the socket open.
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();  // a client that refused our certificate: nothing to answer
        return;
    }
    // read_request gets its bytes through this callback, so it parses decrypted data. The cap of 1
    // << 20 keeps the size within the int that SSL_read takes.
    auto request = read_request([&ssl](char* buffer, std::size_t capacity) -> long {
        return SSL_read(ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 20)));
    });
    if (!request) return;
    FakeReply reply{404, "Not Found", {{"Content-Type", "text/plain"}}};
    {
        std::unique_lock lock(mutex);
        if (auto found = replies.find(request->target); found != replies.end()) reply = found->second;
        // The request is moved only after the lookup has used its target, and recorded before the
        // delay, so tests can see it while the reply is pending.
        requests.push_back(std::move(*request));
        if (reply.delay.count() > 0) {
            stopping_signal.wait_for(lock, reply.delay, [this] { return stopping.load(); });
        }
    }
    const std::string response = reply_head(reply.status, reply.headers, reply.body.size()) + reply.body;
    std::string_view rest(response);
    // Sends at most 1 << 20 bytes a round and advances by what was written: a response of 2.5
    // times that size takes at least three rounds. A count of zero or less means the connection
    // failed, and the rest is dropped.
    while (!rest.empty()) {
        const int count =
            SSL_write(ssl.get(), rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
        if (count <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    // Sends the TLS closing alert, by which the client can tell a finished reply from a cut
    // connection.
    SSL_shutdown(ssl.get());
}

}  // namespace halvorn::testing
