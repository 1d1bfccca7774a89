#pragma once
// What reports and usage events say about the machine: the operating-system family, its release and
// the run-time the server was built with. Nothing that names the machine or its user.

#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace halvorn::platform {

// "win32", "linux" or "darwin" (every system other than Windows and macOS reports as "linux").
std::string_view platform_family(PlatformKind kind);
// System name, release and version in one text ("Linux 6.1.0-18-amd64 #1 SMP Debian 6.1.76-1",
// "Windows 10.0.19045").
std::string os_description();
// The kernel release ("6.1.0-18-amd64"), on Windows the version number ("10.0.19045"); empty when the
// system does not say.
std::string os_release();
// The compiler and C library the server runs on ("C++20 GCC 12.2.0, glibc 2.36").
std::string runtime_version();

}  // namespace halvorn::platform
