#pragma once
// The analytics runtime: sends each event from its own short-lived background thread, so no request
// and no start-up step waits for the analytics endpoint. Filled by telemetry_integration; the feature
// events and the entry's "app.started" go through it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/operation_slot.hpp"
#include "telemetry/telemetry.hpp"
#include "util/json_file.hpp"

namespace halvorn::telemetry {

// The network exchange of one background event.
inline constexpr std::chrono::milliseconds kBackgroundSendTimeout{4000};
// How long the runtime's end waits for senders still running (each ends by its own time-out);
// the ones left then finish on their own.
inline constexpr std::chrono::milliseconds kSenderWaitAtEnd{6000};

class TelemetryRuntime {
  public:
    // `app_version` is asked at every send, so an event carries the version of the moment.
    TelemetryRuntime(TelemetryContext context, std::function<std::string()> app_version,
                     std::chrono::milliseconds timeout = kBackgroundSendTimeout);
    TelemetryRuntime(const TelemetryRuntime&) = delete;
    TelemetryRuntime& operator=(const TelemetryRuntime&) = delete;
    ~TelemetryRuntime();

    // Starts a detached thread that sends the event and drops the outcome; returns at once.
    void send_event(std::string_view event_name, util::Json properties = util::Json::object()) const;
    // Waits until no sender runs; false when `limit` passed first.
    bool wait_until_idle(std::chrono::milliseconds limit) const;
    const TelemetryContext& context() const { return context_; }

  private:
    struct Senders;
    TelemetryContext context_;
    std::function<std::string()> app_version_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Senders> senders_;
};

inline constexpr app::RuntimeKey<TelemetryRuntime> kTelemetryRuntime{"telemetry_runtime"};

// "halvorn-telemetry-" and the event name with every "." replaced by "-" (the system keeps the first
// 15 bytes as the thread's name).
std::string sender_thread_name(std::string_view event_name);

}  // namespace halvorn::telemetry
