/*
 * Answers each connection with the reply stored for the exact request target, or a plain 404, and
 * records the request. The test thread and the connection handlers share the replies and the
 * record under one mutex, and a condition variable cuts delayed replies short at destruction.
 */
#include "fake_http_server.hpp"

#include <atomic>
#include <condition_variable>

namespace halvorn::testing {

struct FakeHttpServer::State {
    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    std::atomic<bool> stopping{false};
};

FakeHttpServer::FakeHttpServer()
    : state_(std::make_shared<State>()),
      listener_(
          std::make_unique<LoopbackListener>("fake HTTP server", [this](int client) { answer(client); })) {}

// The flag is set under the mutex so that a handler about to wait cannot miss the wake-up. Delayed
// replies are released before the listener is stopped.
FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    listener_->stop();
}

std::string FakeHttpServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void FakeHttpServer::serve(std::string target, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[std::move(target)] = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeHttpServer::answer(int client) {
    auto request = read_request(client);
    if (!request) return;
    FakeReply reply{404, "Not Found", {{"Content-Type", "text/plain"}}};
    {
        std::unique_lock lock(state_->mutex);
        if (auto found = state_->replies.find(request->target); found != state_->replies.end())
            reply = found->second;
        // The move must follow the lookup, which reads the target. Recording before the delay lets
        // a test see a request whose reply is still pending.
        state_->requests.push_back(std::move(*request));
        if (reply.delay.count() > 0) {
            // Waiting releases the mutex, so other requests and serve() go on meanwhile.
            state_->stopping_signal.wait_for(lock, reply.delay, [this] { return state_->stopping.load(); });
        }
    }
    send_all(client, reply_head(reply.status, reply.headers, reply.body.size()) + reply.body);
    shutdown_sending(client);
}

}  // namespace halvorn::testing
