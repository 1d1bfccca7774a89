#include <windows.h>
// Only after windows.h, on which they build.
#include <objbase.h>
#include <shellapi.h>

#include "platform/browser.hpp"
#include "platform/windows_support.hpp"

namespace halvorn::platform {

bool open_in_browser(const std::string& url) {
    // The shell's "open" verb on an address starts the user's default browser. Values above 32 mean
    // success; the address is one argument, never a command line.
    const std::wstring address = to_wide(url);
    // Shell extensions behind the verb may be COM objects; this thread may not have COM yet.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto outcome = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    return outcome > 32;
}

}  // namespace halvorn::platform
