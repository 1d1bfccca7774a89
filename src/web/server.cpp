#include "web/server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <optional>

#include "util/text.hpp"
#include "web/application.hpp"

namespace halvorn::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After answering a request that is refused before its body is read, the rest of the body is read
// and dropped for a short while so that the client sees the answer instead of a reset connection.
constexpr std::chrono::seconds kDrainIdleTimeout{5};
constexpr std::size_t kFileChunkBytes = 256 * 1024;

// The body of a pass-through response: a byte range of an open file, read with pread so several
// responses can share one descriptor.
struct FileRangeBody {
    using value_type = FileBody;

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
      public:
        using const_buffers_type = asio::const_buffer;

        template <bool IsRequest, class Fields>
        writer(const http::header<IsRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& error) {
            position_ = body_.offset;
            remaining_ = body_.length;
            buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkBytes, remaining_)));
            error = {};
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& error) {
            if (remaining_ == 0) {
                error = {};
                return boost::none;
            }
            auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
            ssize_t count =
                ::pread(body_.file->descriptor(), buffer_.data(), wanted, static_cast<off_t>(position_));
            if (count <= 0) {
                // The file shrank or failed under us: end the connection rather than send a wrong length.
                error = count == 0 ? beast::error_code(http::error::short_read)
                                   : beast::error_code(errno, beast::system_category());
                return boost::none;
            }
            position_ += static_cast<std::uint64_t>(count);
            remaining_ -= static_cast<std::uint64_t>(count);
            error = {};
            return std::make_pair(const_buffers_type(buffer_.data(), static_cast<std::size_t>(count)),
                                  remaining_ > 0);
        }

      private:
        const value_type& body_;
        std::uint64_t position_ = 0;
        std::uint64_t remaining_ = 0;
        std::vector<char> buffer_;
    };
};

const char* reason_for(int status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason.empty() ? "Unknown" : reason.data();
}

bool status_has_no_body(int status) {
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, const Application& application, asio::thread_pool& workers,
               std::chrono::milliseconds idle_timeout)
        : stream_(std::move(socket)),
          application_(application),
          workers_(workers),
          idle_timeout_(idle_timeout) {
        beast::error_code ignored;
        auto endpoint = stream_.socket().remote_endpoint(ignored);
        if (!ignored) remote_address_ = endpoint.address().to_string();
    }

    void start() { read_header(); }

  private:
    using Parser = http::request_parser<http::string_body>;

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimitBytes));
        parser_->body_limit(application_.body_limit());
        stream_.expires_after(idle_timeout_);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
    }

    void on_header(beast::error_code error) {
        if (error) {
            if (error == http::error::body_limit) {
                answer_oversized();  // a declared length over the limit is refused at the header
            } else if (error == http::error::header_limit) {
                send_transport_error(431, "Request Header Fields Too Large");
            } else if (error != http::error::end_of_stream && error != http::error::partial_message &&
                       error.category() == beast::error_code(http::error::bad_method).category()) {
                send_transport_error(400, "Bad Request");
            } else {
                close();  // closed, reset or idle past the time-out
            }
            return;
        }
        const auto& header = parser_->get();
        auto length = parser_->content_length();
        if (length && *length > application_.body_limit()) {
            answer_oversized();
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
            stream_.expires_after(idle_timeout_);
            http::async_write(
                stream_, *interim,
                [self = shared_from_this(), interim](beast::error_code write_error, std::size_t) {
                    if (write_error) return self->close();
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    // Reads the body piece by piece so that the idle time-out counts from the last byte received.
    void read_body() {
        stream_.expires_after(idle_timeout_);
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                  if (error == http::error::body_limit) return self->answer_oversized();
                                  if (error) return self->close();
                                  if (self->parser_->is_done()) return self->dispatch_request();
                                  self->read_body();
                              });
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
        if (with_body) request.body = std::move(message.body());
        request.remote_address = remote_address_;
        keep_alive_ = message.keep_alive();
        head_request_ = request.method == "HEAD";
        version_ = message.version();
        return request;
    }

    void dispatch_request() {
        stream_.expires_never();
        auto request = std::make_shared<Request>(make_request(true));
        if (request->store.contains("_invalid_target")) {
            send_transport_error(400, "Bad Request");
            return;
        }
        asio::post(workers_, [self = shared_from_this(), request] {
            auto response = std::make_shared<Response>(self->application_.handle(*request));
            asio::post(self->stream_.get_executor(),
                       [self, response] { self->write_response(*response, false); });
        });
    }

    void answer_oversized() {
        stream_.expires_never();
        auto request = std::make_shared<Request>(make_request(false));
        keep_alive_ = false;
        asio::post(workers_, [self = shared_from_this(), request] {
            auto response = std::make_shared<Response>(self->application_.handle_oversized(*request));
            asio::post(self->stream_.get_executor(),
                       [self, response] { self->write_response(*response, true); });
        });
    }

    void send_transport_error(int status, std::string_view text) {
        Response response = Response::text(std::string(text) + "\n", status);
        keep_alive_ = false;
        head_request_ = false;
        write_response(response, true);
    }

    template <class Body>
    void fill_headers(http::response<Body>& message, const Response& response) {
        message.result(static_cast<unsigned>(response.status));
        message.reason(reason_for(response.status));
        for (const auto& [name, value] : response.headers.entries()) {
            if (util::iequals_ascii(name, "Content-Length") || util::iequals_ascii(name, "Connection") ||
                util::iequals_ascii(name, "Transfer-Encoding")) {
                continue;
            }
            message.insert(name, value);
        }
        if (!status_has_no_body(response.status)) {
            message.set(http::field::content_length, std::to_string(response.content_length()));
        }
        message.keep_alive(keep_alive_);
    }

    void write_response(const Response& response, bool drain_after) {
        if (response.file && !head_request_ && !status_has_no_body(response.status)) {
            auto message = std::make_shared<http::response<FileRangeBody>>();
            message->version(version_);
            fill_headers(*message, response);
            message->body() = *response.file;
            write_message(message, drain_after);
        } else {
            auto message = std::make_shared<http::response<http::string_body>>();
            message->version(version_);
            fill_headers(*message, response);
            if (!head_request_ && !status_has_no_body(response.status)) message->body() = response.body;
            write_message(message, drain_after);
        }
    }

    template <class Body>
    void write_message(std::shared_ptr<http::response<Body>> message, bool drain_after) {
        auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
        write_some(message, serializer, drain_after);
    }

    // Writes piece by piece so that a slow reader is cut off only after an idle pause, not after a
    // fixed time for the whole (possibly large) response.
    template <class Body>
    void write_some(std::shared_ptr<http::response<Body>> message,
                    std::shared_ptr<http::response_serializer<Body>> serializer, bool drain_after) {
        stream_.expires_after(idle_timeout_);
        http::async_write_some(stream_, *serializer,
                               [self = shared_from_this(), message, serializer, drain_after](
                                   beast::error_code error, std::size_t) {
                                   if (error) return self->close();
                                   if (!serializer->is_done()) {
                                       return self->write_some(message, serializer, drain_after);
                                   }
                                   if (drain_after) return self->drain();
                                   if (!self->keep_alive_) return self->close();
                                   self->buffer_.consume(0);
                                   self->read_header();
                               });
    }

    void drain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_buffer_ = std::make_shared<std::array<char, 65536>>();
        drain_some();
    }

    void drain_some() {
        stream_.expires_after(kDrainIdleTimeout);
        stream_.async_read_some(asio::buffer(*drain_buffer_),
                                [self = shared_from_this()](beast::error_code error, std::size_t count) {
                                    self->drained_bytes_ += count;
                                    if (error || self->drained_bytes_ > 2 * self->application_.body_limit())
                                        return self->close();
                                    self->drain_some();
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    const Application& application_;
    asio::thread_pool& workers_;
    std::chrono::milliseconds idle_timeout_;
    std::string remote_address_;
    bool keep_alive_ = true;
    bool head_request_ = false;
    unsigned version_ = 11;
    std::shared_ptr<std::array<char, 65536>> drain_buffer_;
    std::size_t drained_bytes_ = 0;
};

}  // namespace

struct Server::Impl {
    Impl(const Application& app, ServerOptions server_options)
        : application(app),
          options(std::move(server_options)),
          workers(static_cast<std::size_t>(options.worker_threads)),
          acceptor(io),
          retry_timer(io) {}

    void accept() {
        acceptor.async_accept(asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors or a transient failure: pause instead of spinning.
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](beast::error_code) { accept(); });
                return;
            }
            std::make_shared<Connection>(std::move(socket), application, workers, options.idle_timeout)
                ->start();
            accept();
        });
    }

    const Application& application;
    ServerOptions options;
    asio::io_context io{1};
    asio::thread_pool workers;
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
    auto address =
        asio::ip::make_address(impl_->options.host == "localhost" ? "127.0.0.1" : impl_->options.host);
    tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(false));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->accept();
}

std::uint16_t Server::port() const {
    beast::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

void Server::run() {
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace halvorn::web
