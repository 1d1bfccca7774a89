#include <string>
#include <vector>

#include "bootstrap/bootstrap.hpp"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <memory>

namespace {

// The arguments as UTF-8: main's own argv is in the ANSI code page, which cannot hold every path
// (a user folder named in another script).
std::vector<std::string> windows_arguments() {
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                             &LocalFree);
    std::vector<std::string> arguments;
    for (int index = 1; wide && index < count; ++index) {
        const wchar_t* argument = wide.get()[index];
        const int size = WideCharToMultiByte(CP_UTF8, 0, argument, -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        WideCharToMultiByte(CP_UTF8, 0, argument, -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(std::move(text));
    }
    return arguments;
}

}  // namespace
#endif

// Compiled once per program: the development build and the packaged build differ only here.
int main(int argc, char** argv) {
#ifdef HALVORN_PACKAGED
    constexpr auto kind = halvorn::bootstrap::BuildKind::kPackaged;
#else
    constexpr auto kind = halvorn::bootstrap::BuildKind::kDevelopment;
#endif
#ifdef _WIN32
    (void)argc;
    (void)argv;
    return halvorn::bootstrap::main_entry(windows_arguments(), kind);
#else
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return halvorn::bootstrap::main_entry(arguments, kind);
#endif
}
