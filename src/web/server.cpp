#include "web/server.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "util/text.hpp"
#ifdef _WIN32
#include "util/file_io.hpp"
#endif
#include "web/application.hpp"
#include "web/spool.hpp"

namespace halvorn::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After answering a request that is refused before its body is read, the rest of the body is read
// and dropped for a short while so that the client sees the answer instead of a reset connection.
constexpr std::chrono::seconds kDrainIdleTimeout{5};
constexpr std::chrono::seconds kDrainTimeout{30};
// What one connection writes in one turn before the others on its thread get theirs; the rest waits
// for the socket like a full buffer would.
constexpr std::uint64_t kWriteTurnBytes = 2 * 1024 * 1024;
// Descriptors kept free of connections for files, pipes and the listener.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMinConnections = 16;
// The first piece of memory a body gets; it doubles from there.
constexpr std::size_t kFirstBodyReservation = 16 * 1024;
// Bodies are read in pieces of up to this size; an idle connection keeps no such buffer.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// Request bodies held in memory, counted across every connection.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

    bool try_acquire(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// A share of the budget, given back when it is destroyed (with the request that holds the body).
class BodyReservation {
  public:
    BodyReservation() = default;
    explicit BodyReservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    BodyReservation(BodyReservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyReservation& operator=(BodyReservation&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::move(other.budget_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BodyReservation() { release(); }

    std::size_t bytes() const { return bytes_; }
    bool grow_to(std::size_t bytes) {
        if (bytes <= bytes_) return true;
        if (!budget_ || !budget_->try_acquire(bytes - bytes_)) return false;
        bytes_ = bytes;
        return true;
    }
    void release() {
        if (budget_ && bytes_ > 0) budget_->release(bytes_);
        bytes_ = 0;
    }

  private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
};

struct BodySettings {
    std::shared_ptr<MemoryBudget> budget;
    std::filesystem::path spool_directory;  // empty: every body stays in memory
    std::size_t spool_threshold = kSpoolThresholdBytes;
};

bool is_multipart(std::string_view content_type) {
    return util::istarts_with_ascii(util::trim(content_type), "multipart/form-data");
}

// A request body in memory within the shared budget, or, for a large multipart body, in a spool file.
struct RequestBody {
    struct value_type {
        std::string bytes;
        std::unique_ptr<SpoolFile> spool;
        BodyReservation reservation;
        const BodySettings* settings = nullptr;
        bool over_budget = false;  // why reading stopped: answered with 503

        // Gives memory and file back at once (a refused request keeps its parser a while longer).
        void discard() {
            std::string().swap(bytes);
            reservation.release();
            spool.reset();
        }
    };

    class reader {
      public:
        // Made with the parser, before the header arrives; init() runs once it has.
        template <bool IsRequest, class Fields>
        reader(http::header<IsRequest, Fields>& header, value_type& body) : body_(body), fields_(header) {
            static_assert(std::is_same_v<Fields, http::fields>);
        }

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& error) {
            error = {};
            if (length) length_ = *length;
            may_spool_ =
                body_.settings && !body_.settings->spool_directory.empty() && is_multipart(content_type());
            if (may_spool_ && length && *length > body_.settings->spool_threshold) start_spool();
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& error) {
            const std::size_t extra = beast::buffer_bytes(buffers);
            error = {};
            try {
                if (!body_.spool && may_spool_ &&
                    body_.bytes.size() + extra > body_.settings->spool_threshold)
                    start_spool();
                if (body_.spool) {
                    for (auto piece : beast::buffers_range_ref(buffers))
                        body_.spool->append({static_cast<const char*>(piece.data()), piece.size()});
                    return extra;
                }
                if (!make_room(body_.bytes.size() + extra)) {
                    body_.over_budget = true;
                    error = asio::error::no_memory;
                    return 0;
                }
                for (auto piece : beast::buffers_range_ref(buffers))
                    body_.bytes.append(static_cast<const char*>(piece.data()), piece.size());
                return extra;
            } catch (const std::system_error&) {
                // The spool file could not be written (a full disk): as busy as an exhausted budget.
            } catch (const std::bad_alloc&) {
                // Likewise when the memory itself runs out.
            }
            body_.over_budget = true;
            error = asio::error::no_memory;
            return 0;
        }

        void finish(beast::error_code& error) { error = {}; }

      private:
        std::string_view content_type() const {
            auto type = fields_[http::field::content_type];
            return {type.data(), type.size()};
        }

        // Grows the buffer (doubling, never past a declared length) within the budget. A body whose
        // next step does not fit is refused: a step never goes past a declared length, so the whole
        // body could not have fitted either, and creeping on in small steps would copy the body again
        // for every piece.
        bool make_room(std::size_t needed) {
            if (needed <= body_.bytes.capacity() && needed <= body_.reservation.bytes()) return true;
            std::size_t wanted = std::max({needed, 2 * body_.bytes.capacity(), kFirstBodyReservation});
            if (length_) wanted = std::max<std::size_t>(needed, std::min<std::uint64_t>(wanted, *length_));
            if (!body_.reservation.grow_to(wanted)) return false;
            // A fresh string gets exactly the capacity asked for (reserve on a full one may double it).
            std::string larger;
            larger.reserve(wanted);
            larger.append(body_.bytes);
            body_.bytes.swap(larger);
            return true;
        }

        void start_spool() {
            try {
                body_.spool = SpoolFile::create(body_.settings->spool_directory);
            } catch (const std::system_error&) {
                may_spool_ = false;  // no spool directory after all: memory, within the budget
                return;
            }
            body_.spool->append(body_.bytes);
            std::string().swap(body_.bytes);
            body_.reservation.release();
        }

        value_type& body_;
        const http::fields& fields_;
        std::optional<std::uint64_t> length_;
        bool may_spool_ = false;
    };
};

// A response as it goes on the wire: its head as one block of text, then the body from memory or a
// byte range of an open file. Written without blocking, from whichever thread has it, until the
// socket's buffer is full; `sent` counts what went out.
struct Outgoing {
    std::string head;
    std::string body;
    std::optional<FileBody> file;  // sent with sendfile, at its own offset, so responses can share it
    std::uint64_t sent = 0;
    bool drain_after = false;

    std::uint64_t total() const {
        return head.size() + (file ? file->length : static_cast<std::uint64_t>(body.size()));
    }
    bool done() const { return sent == total(); }
};

enum class WriteProgress { kDone, kWouldBlock, kFailed };

// Writes what the socket takes now, up to one turn. kFailed: the peer is gone, or the file shrank
// under us (rather than send a wrong length, the connection then ends).
#ifdef _WIN32
// Windows has no sendfile for a non-blocking socket: the file's bytes are read at their offset and
// sent from a buffer; what the socket did not take is read again next time.
WriteProgress write_available(tcp::socket::native_handle_type socket, Outgoing& out) {
    constexpr std::size_t kFilePieceBytes = 64 * 1024;
    thread_local std::vector<char> file_piece(kFilePieceBytes);
    const std::uint64_t turn_end = out.sent + kWriteTurnBytes;
    while (!out.done()) {
        if (out.sent >= turn_end) return WriteProgress::kWouldBlock;
        WSABUF pieces[2];
        DWORD count = 0;
        const std::uint64_t in_head = std::min<std::uint64_t>(out.sent, out.head.size());
        if (in_head < out.head.size()) {
            pieces[count++] = {static_cast<ULONG>(out.head.size() - in_head), out.head.data() + in_head};
        }
        if (!out.file) {
            const auto in_body = static_cast<std::size_t>(out.sent - in_head);
            if (in_body < out.body.size()) {
                const auto left = std::min<std::size_t>(out.body.size() - in_body, 0x7fffffff);
                pieces[count++] = {static_cast<ULONG>(left), out.body.data() + in_body};
            }
        } else if (count == 0) {
            const std::uint64_t in_file = out.sent - out.head.size();
            const auto wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>({out.file->length - in_file, turn_end - out.sent, kFilePieceBytes}));
            const long long read = util::read_at(out.file->file->descriptor(), file_piece.data(), wanted,
                                                 out.file->offset + in_file);
            if (read <= 0) return WriteProgress::kFailed;
            pieces[count++] = {static_cast<ULONG>(read), file_piece.data()};
        }
        DWORD written = 0;
        if (::WSASend(socket, pieces, count, &written, 0, nullptr, nullptr) != 0) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) continue;
            return error == WSAEWOULDBLOCK ? WriteProgress::kWouldBlock : WriteProgress::kFailed;
        }
        out.sent += written;
    }
    return WriteProgress::kDone;
}
#else
WriteProgress write_available(int socket, Outgoing& out) {
    const std::uint64_t turn_end = out.sent + kWriteTurnBytes;
    while (!out.done()) {
        if (out.sent >= turn_end) return WriteProgress::kWouldBlock;
        if (out.sent < out.head.size() || !out.file) {
            iovec pieces[2];
            int count = 0;
            const std::uint64_t in_head = std::min<std::uint64_t>(out.sent, out.head.size());
            if (in_head < out.head.size()) {
                pieces[count++] = {out.head.data() + in_head, out.head.size() - in_head};
            }
            if (!out.file) {
                const auto in_body = static_cast<std::size_t>(out.sent - in_head);
                if (in_body < out.body.size()) {
                    pieces[count++] = {out.body.data() + in_body, out.body.size() - in_body};
                }
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = static_cast<std::size_t>(count);
            // The file follows in the same segments rather than a short one of its own.
            const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (out.file && out.file->length > 0 ? MSG_MORE : 0);
            const ssize_t written = ::sendmsg(socket, &message, flags);
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? WriteProgress::kWouldBlock
                                                               : WriteProgress::kFailed;
            }
            out.sent += static_cast<std::uint64_t>(written);
            continue;
        }
        const std::uint64_t in_file = out.sent - out.head.size();
        auto offset = static_cast<off_t>(out.file->offset + in_file);
        const auto wanted =
            static_cast<std::size_t>(std::min(out.file->length - in_file, turn_end - out.sent));
        const ssize_t written = ::sendfile(socket, out.file->file->descriptor(), &offset, wanted);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? WriteProgress::kWouldBlock
                                                           : WriteProgress::kFailed;
        }
        if (written == 0) return WriteProgress::kFailed;
        out.sent += static_cast<std::uint64_t>(written);
    }
    return WriteProgress::kDone;
}
#endif

const char* reason_for(int status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? "Unknown" : reason.data();
}

bool status_has_no_body(int status) {
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The status line and header fields of a response. Length and connection fields are the server's:
// whatever the application set for them is replaced.
std::string serialize_head(const Response& response, unsigned version, bool keep_alive, bool with_length) {
    std::string head;
    std::size_t size = 64;
    for (const auto& [name, value] : response.headers.entries()) size += name.size() + value.size() + 4;
    head.reserve(size);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_for(response.status);
    head += "\r\n";
    for (const auto& [name, value] : response.headers.entries()) {
        if (util::iequals_ascii(name, "Content-Length") || util::iequals_ascii(name, "Connection") ||
            util::iequals_ascii(name, "Transfer-Encoding")) {
            continue;
        }
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (with_length) {
        head += "Content-Length: ";
        head += std::to_string(response.content_length());
        head += "\r\n";
    }
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told otherwise.
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// What a response must be to go on the wire: a status of three digits, header lines without line
// breaks and within the bound.
std::optional<std::string> unsendable_reason(const Response& response) {
    if (response.status < 100 || response.status > 999)
        return "invalid status " + std::to_string(response.status) + ": not three digits";
    for (const auto& [name, value] : response.headers.entries()) {
        // Three vectorised scans: find_first_of would call memchr on the set once per character.
        auto has_break = [](std::string_view text) {
            return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
                   text.find('\0') != std::string_view::npos;
        };
        if (name.empty() || has_break(name) || has_break(value)) {
            return "response header " + util::sanitize_utf8(name.substr(0, 64)) +
                   " holds a line break or is unnamed";
        }
        const std::size_t line = name.size() + 2 + value.size();
        if (line > kMaxResponseHeaderLineBytes) {
            return "response header " + util::sanitize_utf8(name.substr(0, 64)) + " is " +
                   std::to_string(line) + " bytes, over the limit of " +
                   std::to_string(kMaxResponseHeaderLineBytes);
        }
    }
    return std::nullopt;
}

class Connection;

// Everything the connections of one server share. Each connection runs on a strand of its own, so
// the registry of open connections, which all I/O threads touch, has a mutex.
struct Shared {
    const Application& application;
    asio::thread_pool& workers;
    ServerOptions options;
    BodySettings body_settings;
    std::size_t connection_cap = kMaxConnections;
    std::mutex open_mutex;
    std::list<std::weak_ptr<Connection>> open;  // guarded by open_mutex

    // Room for one more connection: false when every open connection is busy answering. The
    // connection that makes room leaves the registry at once and closes on its own strand.
    bool make_room();
    // A failure that belongs to no connection: to the 500 handler, which logs it.
    void report(std::exception_ptr failure) noexcept;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    enum class Phase {
        kWaiting,    // for the next request (idle keep-alive), or for the rest of its header
        kReceiving,  // the body of a request
        kBusy,       // with a worker
        kSending,    // writing the response
        kClosing,    // draining what a refused client still sends
    };

    Connection(tcp::socket socket, Shared& shared)
        : stream_(std::move(socket)),
          buffer_(kHeaderLimitBytes),
          shared_(shared),
          write_timer_(stream_.get_executor()) {
        beast::error_code ignored;
        auto endpoint = stream_.socket().remote_endpoint(ignored);
        if (!ignored) remote_address_ = endpoint.address().to_string();
        // Responses are written straight to the descriptor, and must never block a thread.
        stream_.socket().native_non_blocking(true, ignored);
    }

    // Registers the connection and reads its first request.
    void start() {
        {
            std::lock_guard lock(shared_.open_mutex);
            entry_ = shared_.open.insert(shared_.open.end(), weak_from_this());
            registered_ = true;
        }
        asio::dispatch(stream_.get_executor(),
                       [self = shared_from_this()] { self->guarded([&] { self->read_header(); }); });
    }

    Phase phase() const { return phase_.load(std::memory_order_relaxed); }
    Clock::time_point phase_since() const {
        return Clock::time_point(Clock::duration(phase_since_.load(std::memory_order_relaxed)));
    }

    // Leaves the registry; the caller holds shared.open_mutex.
    void unregister_locked() {
        if (registered_) {
            shared_.open.erase(entry_);
            registered_ = false;
        }
    }

    // Closes to make room for a new connection: at once, unless a worker has taken a request of it
    // in the meantime; that request is answered first. On the connection's strand.
    void evict() noexcept {
        try {
            if (phase() == Phase::kBusy) {
                evicted_ = true;
            } else {
                close();
            }
        } catch (...) {
            // Closing failed (memory): the connection ends at its own next step or time-out.
        }
    }

    void close() {
        {
            std::lock_guard lock(shared_.open_mutex);
            unregister_locked();
        }
        if (parser_) parser_->get().body().discard();
        beast::error_code ignored;
        write_timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    auto executor() { return stream_.get_executor(); }

  private:
    using Parser = http::request_parser<RequestBody>;

    const Application& application() const { return shared_.application; }

    void enter(Phase phase) {
        phase_.store(phase, std::memory_order_relaxed);
        phase_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // Runs a step of the connection; whatever it throws ends this connection only.
    template <class Step>
    void guarded(Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Logs the failure through the 500 handler and, when no byte of a response went out yet, sends
    // its page; then the connection closes.
    void fail(std::exception_ptr failure) noexcept {
        try {
            const bool can_answer = !failed_ && !response_started_ && stream_.socket().is_open();
            failed_ = true;
            auto request = std::make_shared<Request>(request_for_log());
            if (!can_answer) {
                close();
                asio::post(shared_.workers, [&application = application(), request, failure] {
                    application.handle_failure(*request, failure);
                });
                return;
            }
            keep_alive_ = false;
            head_request_ = request->method == "HEAD";
            enter(Phase::kBusy);
            stream_.expires_never();
            asio::post(shared_.workers, [self = shared_from_this(), request, failure] {
                self->send_from_worker(
                    self->sendable(*request, self->application().handle_failure(*request, failure)), true);
            });
        } catch (...) {
            close();
        }
    }

    // The request as far as it was read, for the error log.
    Request request_for_log() {
        Request request;
        request.method = "-";
        request.set_target("/");
        if (parser_ && parser_->is_header_done()) {
            const auto& message = parser_->get();
            request.method = std::string(message.method_string());
            request.set_target(std::string_view(message.target().data(), message.target().size()));
        }
        request.remote_address = remote_address_;
        return request;
    }

    std::chrono::milliseconds until_deadline() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    }

    void read_header() {
        enter(Phase::kWaiting);
        response_started_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimitBytes));
        parser_->body_limit(application().body_limit());
        parser_->get().body().settings = &shared_.body_settings;
        parser_->get().body().reservation = BodyReservation(shared_.body_settings.budget);
        deadline_ = Clock::now() + shared_.options.request_read_timeout;
        stream_.expires_after(std::min(shared_.options.idle_timeout, shared_.options.request_read_timeout));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->guarded([&] { self->on_header(error); });
                                });
    }

    void on_header(beast::error_code error) {
        if (error) {
            if (error == http::error::body_limit) {
                answer_oversized();  // a declared length over the limit is refused at the header
            } else if (error == http::error::header_limit || error == http::error::buffer_overflow) {
                send_transport_error(431, "Request Header Fields Too Large");
            } else if (error != http::error::end_of_stream && error != http::error::partial_message &&
                       error.category() == beast::error_code(http::error::bad_method).category()) {
                send_transport_error(400, "Bad Request");
            } else {
                close();  // closed, reset or idle past the time-out
            }
            return;
        }
        enter(Phase::kReceiving);
        const auto& header = parser_->get();
        auto length = parser_->content_length();
        if (length && *length > application().body_limit()) {
            answer_oversized();
            return;
        }
        // A declared body that stays in memory takes its whole share as soon as its header is in, so
        // that a request once admitted is never refused halfway because a later one got in while its
        // bytes were on their way; the one that does not fit is refused before its body is sent.
        if (length && *length > 0 && !goes_to_spool(header, *length) &&
            !parser_->get().body().reservation.grow_to(*length)) {
            answer_busy();
            return;
        }
        if (parser_->is_done()) {
            dispatch_request();
            return;
        }
        auto expect = header[http::field::expect];
        if (util::iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            auto interim =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
            stream_.expires_after(shared_.options.idle_timeout);
            http::async_write(
                stream_, *interim,
                [self = shared_from_this(), interim](beast::error_code write_error, std::size_t) {
                    self->guarded([&] {
                        if (write_error) return self->close();
                        self->read_body();
                    });
                });
            return;
        }
        read_body();
    }

    bool goes_to_spool(const http::fields& header, std::uint64_t length) const {
        const auto type = header[http::field::content_type];
        return !shared_.body_settings.spool_directory.empty() &&
               length > shared_.body_settings.spool_threshold &&
               is_multipart(std::string_view(type.data(), type.size()));
    }

    // Reads the body piece by piece so that the idle time-out counts from the last byte received,
    // within the deadline of the whole request.
    void read_body() {
        const auto left = until_deadline();
        if (left.count() <= 0) return close();
        // Reads never ask for more than the buffer's free capacity, so an unreserved one reads tiny pieces.
        if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
        stream_.expires_after(std::min(shared_.options.idle_timeout, left));
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                  self->guarded([&] { self->on_body(error); });
                              });
    }

    void on_body(beast::error_code error) {
        if (error == http::error::body_limit) return answer_oversized();
        if (error && parser_->get().body().over_budget) return answer_busy();
        // A chunked trailer that does not fit the buffer is a header too large.
        if (error == http::error::buffer_overflow) {
            return send_transport_error(431, "Request Header Fields Too Large");
        }
        if (error) return close();
        if (parser_->is_done()) return dispatch_request();
        read_body();
    }

    Request make_request(bool with_body) {
        Request request;
        auto& message = parser_->get();
        request.method = std::string(message.method_string());
        if (!request.set_target(std::string_view(message.target().data(), message.target().size()))) {
            request.set_target("/");
            request.target = std::string(message.target());
            request.store["_invalid_target"] = true;
        }
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        if (with_body) {
            request.body = std::move(message.body().bytes);
            request.body_file = std::move(message.body().spool);
        }
        request.remote_address = remote_address_;
        keep_alive_ = message.keep_alive();
        head_request_ = request.method == "HEAD";
        version_ = message.version();
        return request;
    }

    void dispatch_request() {
        enter(Phase::kBusy);
        stream_.expires_never();
        auto request = std::make_shared<Request>(make_request(true));
        // The memory of the body counts against the budget until the request is done with it.
        auto reservation = std::make_shared<BodyReservation>(std::move(parser_->get().body().reservation));
        if (request->store.contains("_invalid_target")) {
            send_transport_error(400, "Bad Request");
            return;
        }
        // "Has it changed?" of a file route is answered here from a stat: no hand-over to a handler
        // thread and back for an answer without a body.
        if (auto unchanged = application().handle_not_modified(*request)) {
            write_response(sendable(*request, std::move(*unchanged)), false);
            return;
        }
        asio::post(shared_.workers, [self = shared_from_this(), request, reservation]() mutable {
            Response response = self->respond(*request);
            request.reset();
            reservation.reset();
            self->send_from_worker(std::move(response), false);
        });
    }

    // The application's answer, checked before it goes to the I/O thread. Runs on a worker.
    Response respond(Request& request) noexcept {
        Response response;
        try {
            response = application().handle(request);
        } catch (...) {
            response = application().handle_failure(request, std::current_exception());
        }
        return sendable(request, std::move(response));
    }

    // The response itself, or the logged error page when it cannot go on the wire as it is.
    Response sendable(Request& request, Response response) noexcept {
        try {
            if (auto reason = unsendable_reason(response)) {
                response = application().handle_failure(request,
                                                        std::make_exception_ptr(UnsendableResponse(*reason)));
            }
            if (!unsendable_reason(response)) return response;
        } catch (...) {
            // Out of memory while checking: the bare page below.
        }
        // Even the error page carries such a header (an after-hook added it).
        Response bare;
        bare.status = 500;
        return bare;
    }

    // Writes a response made on a worker: as much as the socket takes at once goes out from the
    // worker, so that a short answer costs the I/O threads only the read of the next request; the
    // rest, if any, is written by the connection's strand as the socket drains.
    void send_from_worker(Response response, bool drain_after) noexcept {
        try {
            auto out = std::make_shared<Outgoing>(prepare(response, drain_after));
            response_started_ = true;
            const WriteProgress progress = write_available(stream_.socket().native_handle(), *out);
            asio::post(stream_.get_executor(), [self = shared_from_this(), out, progress] {
                self->guarded([&] { self->after_write_attempt(out, progress); });
            });
        } catch (...) {
            // Out of memory even for this: the connection is abandoned.
        }
    }

    void answer_oversized() {
        enter(Phase::kBusy);
        stream_.expires_never();
        auto request = std::make_shared<Request>(make_request(false));
        parser_->get().body().discard();
        keep_alive_ = false;
        asio::post(shared_.workers, [self = shared_from_this(), request] {
            Response response;
            try {
                response = self->application().handle_oversized(*request);
            } catch (...) {
                response = self->application().handle_failure(*request, std::current_exception());
            }
            self->send_from_worker(self->sendable(*request, std::move(response)), true);
        });
    }

    // The bodies in memory already fill the budget: try again shortly.
    void answer_busy() {
        parser_->get().body().discard();
        Response response = Response::text("Service Unavailable\n", 503);
        response.headers.set("Retry-After", std::to_string(kBusyRetryAfter.count()));
        keep_alive_ = false;
        head_request_ = false;
        write_response(response, true);
    }

    void send_transport_error(int status, std::string_view text) {
        Response response = Response::text(std::string(text) + "\n", status);
        keep_alive_ = false;
        head_request_ = false;
        write_response(response, true);
    }

    // The response as it goes on the wire. HEAD and bodiless answers keep their length field but
    // send no body.
    Outgoing prepare(const Response& response, bool drain_after) const {
        Outgoing out;
        const bool no_body = status_has_no_body(response.status);
        out.head = serialize_head(response, version_, keep_alive_, !no_body);
        out.drain_after = drain_after;
        if (!head_request_ && !no_body) {
            if (response.file) {
                out.file = *response.file;
            } else {
                out.body = response.body;
            }
        }
        return out;
    }

    // Writes a response made on the strand itself (refusals before the request reached a worker, and
    // answers for unchanged files).
    void write_response(const Response& response, bool drain_after) {
        auto out = std::make_shared<Outgoing>(prepare(response, drain_after));
        response_started_ = true;
        after_write_attempt(out, write_available(stream_.socket().native_handle(), *out));
    }

    void after_write_attempt(const std::shared_ptr<Outgoing>& out, WriteProgress progress) {
        if (progress == WriteProgress::kFailed) return close();
        if (progress == WriteProgress::kWouldBlock) return wait_to_write(out);
        if (out->drain_after) return drain();
        if (!keep_alive_ || evicted_) return close();
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        read_header();
    }

    // Waits until the socket takes more, piece after piece, so that a slow reader is cut off only
    // after an idle pause, not after a fixed time for the whole (possibly large) response.
    void wait_to_write(const std::shared_ptr<Outgoing>& out) {
        enter(Phase::kSending);
        const std::uint64_t wait = ++write_waits_;
        write_timer_.expires_after(shared_.options.idle_timeout);
        write_timer_.async_wait([self = shared_from_this(), wait](beast::error_code error) {
            if (error || wait != self->write_waits_) return;
            self->guarded([&] { self->close(); });
        });
        stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), out,
                                                              wait](beast::error_code error) {
            self->guarded([&] {
                if (wait != self->write_waits_) return;
                ++self->write_waits_;  // the timer of this wait is void
                self->write_timer_.cancel();
                if (error) return self->close();
                self->after_write_attempt(out, write_available(self->stream_.socket().native_handle(), *out));
            });
        });
    }

    void drain() {
        enter(Phase::kClosing);
        if (parser_) parser_->get().body().discard();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_buffer_ = std::make_shared<std::array<char, 65536>>();
        deadline_ = Clock::now() + kDrainTimeout;
        drain_some();
    }

    void drain_some() {
        const auto left = until_deadline();
        if (left.count() <= 0) return close();
        stream_.expires_after(std::min<std::chrono::milliseconds>(kDrainIdleTimeout, left));
        stream_.async_read_some(
            asio::buffer(*drain_buffer_),
            [self = shared_from_this()](beast::error_code error, std::size_t count) {
                self->guarded([&] {
                    self->drained_bytes_ += count;
                    if (error || self->drained_bytes_ > 2 * self->application().body_limit())
                        return self->close();
                    self->drain_some();
                });
            });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;  // at most kHeaderLimitBytes: a header or trailer must fit in it
    Shared& shared_;
    std::optional<Parser> parser_;
    std::string remote_address_;
    std::list<std::weak_ptr<Connection>>::iterator entry_;  // with registered_, under shared_.open_mutex
    bool registered_ = false;
    // Read by the I/O thread that looks for a connection to close at the cap.
    std::atomic<Phase> phase_{Phase::kWaiting};
    std::atomic<Clock::rep> phase_since_{Clock::now().time_since_epoch().count()};
    Clock::time_point deadline_ = Clock::now();
    asio::steady_timer write_timer_;  // the idle time-out while a response waits for the socket
    std::uint64_t write_waits_ = 0;
    bool evicted_ = false;
    bool keep_alive_ = true;
    bool head_request_ = false;
    bool response_started_ = false;
    bool failed_ = false;
    unsigned version_ = 11;
    std::shared_ptr<std::array<char, 65536>> drain_buffer_;
    std::size_t drained_bytes_ = 0;
};

bool Shared::make_room() {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(open_mutex);
        // Connections that ended through a failure outside their own steps leave an empty entry.
        open.remove_if([](const std::weak_ptr<Connection>& entry) { return entry.expired(); });
        if (open.size() < connection_cap) return true;
        // The longest idle or draining first, then the request that has been arriving the longest,
        // then the response that has been going out the longest (a reader that never reads); a
        // request with a worker is never cut.
        int victim_rank = 3;
        for (const auto& entry : open) {
            auto connection = entry.lock();
            if (!connection) continue;
            int rank;
            switch (connection->phase()) {
                case Connection::Phase::kWaiting:
                case Connection::Phase::kClosing:
                    rank = 0;
                    break;
                case Connection::Phase::kReceiving:
                    rank = 1;
                    break;
                case Connection::Phase::kSending:
                    rank = 2;
                    break;
                default:
                    continue;
            }
            if (!victim || rank < victim_rank ||
                (rank == victim_rank && connection->phase_since() < victim->phase_since())) {
                victim = std::move(connection);
                victim_rank = rank;
            }
        }
        if (!victim) return false;
        victim->unregister_locked();
    }
    asio::post(victim->executor(), [victim] { victim->evict(); });
    return true;
}

void Shared::report(std::exception_ptr failure) noexcept {
    try {
        asio::post(workers, [&application = application, failure] {
            Request request;
            request.method = "-";
            request.set_target("/");
            application.handle_failure(request, failure);
        });
    } catch (...) {
        // Nothing left to log with.
    }
}

// The most connections the descriptor limit leaves room for.
std::size_t descriptor_room() {
#ifdef _WIN32
    // Sockets are handles there, without a per-process descriptor limit.
    return SIZE_MAX;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return std::max(kMinConnections, soft > kReservedDescriptors ? soft - kReservedDescriptors : 0);
#endif
}

}  // namespace

// I/O threads when the options leave it open: one per CPU the process may run on, within bounds.
int io_thread_count(const ServerOptions& options) {
    if (options.io_threads > 0) return options.io_threads;
#ifdef _WIN32
    DWORD_PTR allowed = 0;
    DWORD_PTR system = 0;
    int cpus = ::GetProcessAffinityMask(::GetCurrentProcess(), &allowed, &system)
                   ? std::popcount(static_cast<std::uint64_t>(allowed))
                   : 1;
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
#endif
    return std::clamp(cpus, 1, kMaxIoThreads);
}

struct Server::Impl {
    Impl(const Application& app, ServerOptions server_options)
        : io_threads(io_thread_count(server_options)),
          io(io_threads),
          workers(static_cast<std::size_t>(server_options.worker_threads)),
          shared{app, workers, std::move(server_options), {}, kMaxConnections, {}, {}},
          acceptor(io),
          retry_timer(io) {
        shared.body_settings.budget = std::make_shared<MemoryBudget>(shared.options.body_memory_budget);
        shared.body_settings.spool_directory = app.spool_directory();
        shared.body_settings.spool_threshold = shared.options.spool_threshold;
        shared.connection_cap = std::max<std::size_t>(1, shared.options.max_connections);
    }

    void accept() {
        acceptor.async_accept(asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors or a transient failure: pause instead of spinning.
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](beast::error_code) { accept(); });
                return;
            }
            try {
                if (shared.make_room()) {
                    std::make_shared<Connection>(std::move(socket), shared)->start();
                } else {
                    beast::error_code ignored;
                    socket.close(ignored);  // every connection is being answered: refuse this one
                }
            } catch (...) {
                shared.report(std::current_exception());
            }
            accept();
        });
    }

    int io_threads;
    asio::io_context io;
    asio::thread_pool workers;
    Shared shared;
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
};

Server::Server(const Application& application, ServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {}

Server::~Server() {
    stop();
    impl_->workers.join();
}

void Server::listen() {
    auto address = asio::ip::make_address(
        impl_->shared.options.host == "localhost" ? "127.0.0.1" : impl_->shared.options.host);
    tcp::endpoint endpoint(address, impl_->shared.options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(false));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->shared.connection_cap =
        std::max<std::size_t>(1, std::min(impl_->shared.options.max_connections, descriptor_room()));
    impl_->accept();
}

std::uint16_t Server::port() const {
    beast::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

void Server::run() {
    auto guard = asio::make_work_guard(impl_->io);
    auto serve = [this] {
        while (true) {
            try {
                impl_->io.run();
                return;
            } catch (...) {
                // A handler outside any connection's own guard failed: log it and keep serving.
                impl_->shared.report(std::current_exception());
            }
        }
    };
    std::vector<std::thread> others;
    try {
        for (int i = 1; i < impl_->io_threads; ++i) others.emplace_back(serve);
    } catch (...) {
        impl_->io.stop();
        for (auto& thread : others) thread.join();
        throw;
    }
    serve();
    for (auto& thread : others) thread.join();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace halvorn::web
