#include <string>
#include <vector>

#include "bootstrap/bootstrap.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return halvorn::bootstrap::main_entry(arguments);
}
