// The notification-area icon: a start-up failure goes to the log and nothing else happens; a started
// icon answers clicks and its menu commands on its own thread.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.hpp"
#include "platform/tray_windows.hpp"
#include "platform/windows_support.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// What the tray did, as its actions saw it.
class TrayRecorder {
  public:
    platform::TrayActions actions(std::string icon_path) {
        platform::TrayActions actions;
        actions.icon_path = std::move(icon_path);
        actions.open = [this] { record("open"); };
        actions.shut_down = [this] { record("shut down"); };
        actions.log = [this](const std::string& line) { record("log: " + line); };
        return actions;
    }

    // The first event, waiting for it.
    std::string first_event() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [this] { return !events_.empty(); }))
            return "(nothing within 30 s)";
        return events_.front();
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(WindowsTray, MissingIconIsLoggedAndTheServerGoesOn) {
    TempDir directory;
    const std::string icon = platform::from_wide((directory / "favicon.ico").native());
    TrayRecorder recorder;
    EXPECT_TRUE(platform::start_tray_icon(recorder.actions(icon)));
    EXPECT_EQ(recorder.first_event(), "log: Windows tray icon failed to start: Tray icon not found: " + icon);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(WindowsTray, StartedIconOpensOnClickOnceForADoubleClickAndShutsDownFromItsMenu) {
    const std::string icon = std::string(HALVORN_SOURCE_DIR) + "/resources/static/favicon.ico";
    // The tray thread may outlive a failed test; what it reports to must outlive it too.
    static TrayRecorder recorder;
    ASSERT_TRUE(platform::start_tray_icon(recorder.actions(icon)));
    const std::string outcome = recorder.first_event();
    if (outcome != "log: Windows tray icon started.") {
        // Wine without a display has no notification area: the failure is logged, nothing else.
        ASSERT_TRUE(outcome.starts_with("log: Windows tray icon failed to start: ")) << outcome;
        EXPECT_EQ(outcome.find("Tray icon not found"), std::string::npos) << outcome;
        GTEST_SKIP() << "no notification area here; logged: " << outcome;
    }
    HWND window = ::FindWindowW(platform::kTrayWindowClass, L"Halvorn Guide");
    ASSERT_NE(window, nullptr);
    // A double click arrives as up, double-click, up: one browser window.
    ::SendMessageW(window, platform::kTrayNotifyMessage, 1, WM_LBUTTONUP);
    ::SendMessageW(window, platform::kTrayNotifyMessage, 1, WM_LBUTTONDBLCLK);
    ::SendMessageW(window, platform::kTrayNotifyMessage, 1, WM_LBUTTONUP);
    ::SendMessageW(window, WM_COMMAND, platform::kTrayOpenCommand, 0);
    ::SendMessageW(window, WM_COMMAND, platform::kTrayShutDownCommand, 0);
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"log: Windows tray icon started.", "open", "open",
                                        "log: Shutdown requested from Windows tray.", "shut down"}));
}

}  // namespace
}  // namespace halvorn::testing
