#include "telemetry/telemetry_runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace halvorn::telemetry {

// Shared with every sender thread, so a sender that outlives the runtime still finds it.
struct TelemetryRuntime::Senders {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

TelemetryRuntime::TelemetryRuntime(TelemetryContext context, std::function<std::string()> app_version,
                                   std::chrono::milliseconds timeout)
    : context_(std::move(context)),
      app_version_(std::move(app_version)),
      timeout_(timeout),
      senders_(std::make_shared<Senders>()) {}

TelemetryRuntime::~TelemetryRuntime() { wait_until_idle(kSenderWaitAtEnd); }

void TelemetryRuntime::send_event(std::string_view event_name, util::Json properties) const {
    std::string name(event_name);
    std::string version = app_version_ ? app_version_() : std::string();
    {
        std::lock_guard lock(senders_->mutex);
        ++senders_->running;
    }
    try {
        // The thread owns copies of everything it reads: it never touches the core.
        std::thread sender([senders = senders_, context = context_, timeout = timeout_, name,
                            version = std::move(version), properties = std::move(properties)] {
            platform::set_current_thread_name(sender_thread_name(name));
            // The outcome is for nobody: a failed event is neither reported nor retried.
            (void)telemetry::send_event(context, version, name, properties, timeout);
            std::lock_guard lock(senders->mutex);
            --senders->running;
            senders->idle.notify_all();
        });
        sender.detach();
    } catch (...) {
        // No thread to be had: the event is dropped.
        std::lock_guard lock(senders_->mutex);
        --senders_->running;
        senders_->idle.notify_all();
    }
}

bool TelemetryRuntime::wait_until_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(senders_->mutex);
    return senders_->idle.wait_for(lock, limit, [this] { return senders_->running == 0; });
}

std::string sender_thread_name(std::string_view event_name) {
    std::string name = "halvorn-telemetry-" + std::string(event_name);
    for (char& c : name) {
        if (c == '.') c = '-';
    }
    return name;
}

}  // namespace halvorn::telemetry
