#include <string>
#include <vector>

#include "bootstrap/bootstrap.hpp"

// Compiled once per program: the development build and the packaged build differ only here.
int main(int argc, char** argv) {
#ifdef HALVORN_PACKAGED
    constexpr auto kind = halvorn::bootstrap::BuildKind::kPackaged;
#else
    constexpr auto kind = halvorn::bootstrap::BuildKind::kDevelopment;
#endif
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return halvorn::bootstrap::main_entry(arguments, kind);
}
