#pragma once
// The messages the tray icon's hidden window answers (Windows only), for the code that drives it
// from outside, such as tests: the notification callback carries the mouse message in its lParam,
// and the menu items arrive as WM_COMMAND with their identifier.

namespace halvorn::platform {

// The hidden window's class; its title is "Halvorn Guide".
inline constexpr const wchar_t* kTrayWindowClass = L"HalvornGuide";
// WM_APP + 1.
inline constexpr unsigned kTrayNotifyMessage = 0x8000 + 1;
inline constexpr unsigned kTrayOpenCommand = 1001;
inline constexpr unsigned kTrayShutDownCommand = 1002;

}  // namespace halvorn::platform
