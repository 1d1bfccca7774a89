/*
 * Passes bytes from a producer to a callback on a second thread, and words two failure messages.
 * feed() gathers bytes and hand_over() queues each full piece, while run() takes pieces off and
 * calls the callback outside the lock. The mutex guards the queue and both flags, and one
 * condition variable wakes either side. finish() comes once, after the last feed().
 */
#include "managed_epg_backend/stream_check.hpp"

#include <utility>

namespace halvorn::managed_epg_backend {

namespace {

// Pieces waiting for the consumer before the producer waits: bounds the memory at a few MiB.
constexpr std::size_t kMaxQueuedPieces = 8;

}  // namespace

std::string invalid_xml_message(std::string_view file_name, const util::XmlProblem& problem) {
    return "Invalid XMLTV XML from " + std::string(file_name) + ": " + problem.to_string();
}

std::string not_xmltv_message(std::string_view file_name) {
    return std::string(file_name) + " is XML but not XMLTV (<tv> root missing).";
}

PieceQueueThread::PieceQueueThread(std::function<bool(std::string_view)> consume)
    : consume_(std::move(consume)), thread_([this] { run(); }) {
    // The thread is already running, but it never touches this buffer, which belongs to the
    // producer.
    gathering_.reserve(kPieceBytes);
}

PieceQueueThread::~PieceQueueThread() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        stopped_ = true;  // nobody waits for the outcome any more
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PieceQueueThread::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = std::min(kPieceBytes - gathering_.size(), bytes.size());
        gathering_.append(bytes.data(), length);
        bytes.remove_prefix(length);
        if (gathering_.size() >= kPieceBytes) {
            std::string piece;
            piece.reserve(kPieceBytes);
            std::swap(piece, gathering_);
            hand_over(std::move(piece));
        }
    }
}

void PieceQueueThread::hand_over(std::string piece) {
    std::unique_lock lock(mutex_);
    // With 8 pieces queued, the producer blocks here until run() takes one or the consumer stops.
    changed_.wait(lock, [this] { return stopped_ || queue_.size() < kMaxQueuedPieces; });
    if (stopped_) return;
    queue_.push_back(std::move(piece));
    changed_.notify_all();
}

void PieceQueueThread::finish() {
    if (!gathering_.empty()) hand_over(std::exchange(gathering_, std::string()));
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // The join makes the thread's write to failure_ visible here without the lock.
    if (failure_) std::rethrow_exception(failure_);
}

void PieceQueueThread::run() {
    for (;;) {
        std::string piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) return;  // ended, everything consumed
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        bool more = false;
        try {
            more = consume_(piece);
        } catch (...) {
            // An exception leaving the thread function would end the process. `more` is still
            // false, so the rest is dropped as after a false return.
            failure_ = std::current_exception();
        }
        if (!more) {
            std::lock_guard lock(mutex_);
            // The thread does not exit yet: it waits with an empty queue until ended_ is set.
            stopped_ = true;
            queue_.clear();
            changed_.notify_all();
        }
    }
}

}  // namespace halvorn::managed_epg_backend
