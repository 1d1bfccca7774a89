/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into texts and exceptions.
 * Both conversions call the system twice, once to measure and once to fill a string of that size.
 */
#include "platform/windows_support.hpp"

#include <windows.h>

#include <cerrno>

namespace halvorn::platform {

std::wstring to_wide(std::string_view text) {
    // A length of 0 is an error for the system call, so empty text is answered here.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

std::string from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    // The length is passed, so the text needs no terminator and none is counted: "é" is one unit
    // here and gives a size of 2.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

std::string windows_error_text(unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in text, so it must be released with
    // LocalFree once copied.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string description = length > 0 ? from_wide(std::wstring_view(text, length)) : std::string();
    if (text != nullptr) ::LocalFree(text);
    // Turns "Access is denied." with its line end into "Access is denied", so it can stand inside
    // a longer message.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' ' || description.back() == '.'))
        description.pop_back();
    if (description.empty()) description = "Windows error " + std::to_string(code);
    return description;
}

// Several codes share one errno: a file in use (ERROR_SHARING_VIOLATION) reads as EACCES, just
// like a refused access. Codes without a counterpart here keep their number in the system
// category.
std::system_error windows_error(unsigned long code, const std::string& what) {
    int number = 0;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            number = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            number = EACCES;
            break;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            number = ENOEXEC;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            number = ENOMEM;
            break;
        default:
            return std::system_error(static_cast<int>(code), std::system_category(), what);
    }
    return std::system_error(number, std::generic_category(), what);
}

}  // namespace halvorn::platform
