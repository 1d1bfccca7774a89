#pragma once
// Host and port resolution, the hand-over to a running instance, and serving.

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/environment.hpp"
#include "util/json_file.hpp"

namespace halvorn::web {
class Server;
}

namespace halvorn::app {

class AppModule;

// A start-up failure; its text is printed to the console and the process exits with a failure.
class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    std::string host;
    int port = 0;
};

// HALVORN_GUIDE_HOST (when set and not empty) else bind_host, trimmed; HALVORN_GUIDE_PORT (when set
// and not empty) else bind_port, which must be a whole number from 1 to 65535. Throws StartupError
// with the administrator's message otherwise.
ListenAddress resolve_listen_address(const platform::Environment& environment, const util::Json& app_config);

// True when nothing accepts a TCP connection on the port (0.6 s probe; errors count as available).
bool port_is_available(const std::string& host, int port);

enum class ServeOutcome { kHandedOver, kStopped };

struct ServeHooks {
    // Called once the server listens (tests take the server to stop it).
    std::function<void(web::Server&)> on_listening;
};

// Resolves the address, writes the start-up log lines, hands over to a running instance or serves
// until the server stops. Throws StartupError on failure.
ServeOutcome run_server(AppModule& core, const ServeHooks& hooks = {});

}  // namespace halvorn::app
