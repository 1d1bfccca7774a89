/*
 * Shows a notification-area icon with a menu from a thread of its own. start_tray_icon starts the
 * thread, which creates a TrayIcon and runs its message loop; clicks and menu choices come back
 * through window_procedure to handle, which calls the caller's actions. create must succeed before
 * run, and window, menu and icon stay with the one thread, as Windows delivers a window's messages
 * to the thread that made it. Shutting down posts the quit message that ends the loop, after which
 * the destructor releases what is left.
 */
#include "platform/tray_windows.hpp"

#include <windows.h>
// Only after windows.h, on which they build.
#include <shellapi.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/browser.hpp"
#include "platform/process.hpp"
#include "platform/windows_support.hpp"

namespace halvorn::platform {

namespace {

constexpr UINT kIconId = 1;
constexpr const wchar_t* kTitle = L"Halvorn Guide";

class TrayIcon {
  public:
    explicit TrayIcon(TrayActions actions) : actions_(std::move(actions)) {}
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    // The icon goes first, since the taskbar knows it by the window that is destroyed next; the
    // null checks let a create that stopped halfway be undone too.
    ~TrayIcon() {
        remove_icon();
        if (window_ != nullptr) ::DestroyWindow(window_);
        if (menu_ != nullptr) ::DestroyMenu(menu_);
        if (icon_ != nullptr) ::DestroyIcon(icon_);
    }

    // Loads the image, makes the window, the menu and the icon; throws with the reason on failure.
    void create() {
        const std::wstring icon_path = to_wide(actions_.icon_path);
        std::error_code error;
        if (!std::filesystem::is_regular_file(std::filesystem::path(icon_path), error)) {
            throw std::runtime_error("Tray icon not found: " + actions_.icon_path);
        }
        // Loaded from a file and not shared, the icon belongs to this object, which must destroy
        // it.
        icon_ = static_cast<HICON>(::LoadImageW(nullptr, icon_path.c_str(), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON),
                                                ::GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
        if (icon_ == nullptr) fail("Cannot load the tray icon " + actions_.icon_path);

        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &TrayIcon::window_procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = kTrayWindowClass;
        // The class stays registered until the process ends, so a second icon in the same process
        // finds it there and goes on.
        if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            fail("Cannot register the tray window");
        }
        // A hidden top-level window rather than a message-only one: only top-level windows hear that
        // the taskbar was re-created (Explorer restarted) and the icon must be added again.
        window_ = ::CreateWindowExW(0, kTrayWindowClass, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                    instance, this);
        if (window_ == nullptr) fail("Cannot create the tray window");
        // The number of this message is given out by the system at run time, so it is kept for
        // comparison in handle; 0 means it could not be registered.
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");

        menu_ = ::CreatePopupMenu();
        if (menu_ == nullptr || !::AppendMenuW(menu_, MF_STRING, kTrayOpenCommand, L"Open Halvorn Guide") ||
            !::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr) ||
            !::AppendMenuW(menu_, MF_STRING, kTrayShutDownCommand, L"Shut Down Halvorn Guide")) {
            fail("Cannot build the tray menu");
        }
        ::SetMenuDefaultItem(menu_, kTrayOpenCommand, FALSE);
        if (!add_icon()) fail("Cannot add the notification-area icon");
    }

    // Runs until the icon is stopped.
    void run() {
        MSG message{};
        // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

  private:
    // Some failures leave no error code (user32 without a desktop, under Wine): then the step alone.
    [[noreturn]] static void fail(const std::string& what) {
        const DWORD code = ::GetLastError();
        throw std::runtime_error(code == 0 ? what : what + ": " + windows_error_text(code));
    }

    // Window and number together identify the icon, so adding and deleting must use the same pair.
    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = kIconId;
        return data;
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        data.uCallbackMessage = kTrayNotifyMessage;
        data.hIcon = icon_;
        ::lstrcpynW(data.szTip, kTitle, static_cast<int>(std::size(data.szTip)));
        icon_shown_ = ::Shell_NotifyIconW(NIM_ADD, &data) != 0;
        return icon_shown_;
    }

    // Does nothing the second time: shut_down removes the icon early and the destructor calls this
    // again.
    void remove_icon() {
        if (!icon_shown_) return;
        NOTIFYICONDATAW data = icon_data();
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        icon_shown_ = false;
    }

    // A double click arrives as button-up, double-click, button-up: the browser opens once.
    void open_from_click() {
        const ULONGLONG now = ::GetTickCount64();
        // With a double-click time of 500 ms, a button-up at 1000 opens the browser, and the
        // events at 1200 and 1300 are dropped as 200 and 300 ms after it. Dropped events do not
        // move the stored time on.
        if (last_click_open_ != 0 && now - last_click_open_ < ::GetDoubleClickTime()) return;
        last_click_open_ = now;
        if (actions_.open) actions_.open();
    }

    // TrackPopupMenuEx returns when the menu has closed, and the choice arrives as WM_COMMAND in
    // handle.
    void show_menu() {
        POINT cursor{};
        ::GetCursorPos(&cursor);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        ::SetForegroundWindow(window_);
        ::TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, cursor.x, cursor.y, window_, nullptr);
        ::PostMessageW(window_, WM_NULL, 0, 0);
    }

    void shut_down() {
        if (actions_.log) actions_.log("Shutdown requested from Windows tray.");
        // Taken away before the callback runs, so the icon cannot be clicked while the program is
        // stopping.
        remove_icon();
        if (actions_.shut_down) actions_.shut_down();
        ::PostQuitMessage(0);
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == kTrayNotifyMessage) {
            switch (LOWORD(lparam)) {
                case WM_LBUTTONUP:
                case WM_LBUTTONDBLCLK:
                    open_from_click();
                    break;
                case WM_RBUTTONUP:
                case WM_CONTEXTMENU:
                    show_menu();
                    break;
                default:
                    break;
            }
            return 0;
        }
        if (message == WM_COMMAND) {
            // A menu choice is deliberate and skips the double-click guard.
            if (LOWORD(wparam) == kTrayOpenCommand && actions_.open) actions_.open();
            if (LOWORD(wparam) == kTrayShutDownCommand) shut_down();
            return 0;
        }
        if (taskbar_created_ != 0 && message == taskbar_created_) {
            // The new taskbar has no icon yet, so the old mark is dropped before adding again;
            // remove_icon then acts on what is really shown.
            icon_shown_ = false;
            add_icon();
            return 0;
        }
        return ::DefWindowProcW(window_, message, wparam, lparam);
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* creation = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* self = static_cast<TrayIcon*>(creation->lpCreateParams);
            // CreateWindowExW has not returned yet, but handle already passes window_ to
            // DefWindowProcW for the messages sent during creation.
            self->window_ = window;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        // Some messages arrive before WM_NCCREATE, when no object is attached yet.
        if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
        // An exception must not unwind through the system's code that called this.
        try {
            return self->handle(message, wparam, lparam);
        } catch (...) {
            return 0;
        }
    }

    TrayActions actions_;
    HWND window_ = nullptr;
    HMENU menu_ = nullptr;
    HICON icon_ = nullptr;
    UINT taskbar_created_ = 0;
    bool icon_shown_ = false;
    ULONGLONG last_click_open_ = 0;
};

}  // namespace

// True says just that the thread was started: a failure in create happens later and is told
// through the log action alone.
bool start_tray_icon(const TrayActions& actions) {
    try {
        // The actions are copied, as the detached thread outlives this call; whatever they refer
        // to must live as long as the thread.
        std::thread([actions] {
            set_current_thread_name("halvorn-windows-tray");
            try {
                TrayIcon tray(actions);
                tray.create();
                if (actions.log) actions.log("Windows tray icon started.");
                tray.run();
            } catch (const std::exception& failure) {
                if (actions.log)
                    actions.log(std::string("Windows tray icon failed to start: ") + failure.what());
            } catch (...) {
                if (actions.log) actions.log("Windows tray icon failed to start: unknown failure");
            }
        }).detach();
        return true;
    } catch (const std::exception& failure) {
        if (actions.log) actions.log(std::string("Windows tray icon failed to start: ") + failure.what());
        return false;
    }
}

}  // namespace halvorn::platform
