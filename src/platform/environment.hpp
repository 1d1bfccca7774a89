#pragma once
// The process environment as a value, so that rules depending on it are pure functions.

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::platform {

enum class PlatformKind { kWindows, kMacOs, kOther };

class Environment {
  public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> variables)
        : variables_(std::make_move_iterator(variables.begin()), std::make_move_iterator(variables.end())) {}

    // The variables of this process right now (names upper-cased on Windows, where they are
    // case-insensitive).
    static Environment current();

    std::optional<std::string> get(std::string_view name) const;
    // The value when set and not empty after trimming white space, else nullopt (the value returned is
    // the untrimmed text).
    std::optional<std::string> get_non_empty(std::string_view name) const;
    void set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }
    void unset(std::string_view name);

  private:
    std::map<std::string, std::string, std::less<>> variables_;
};

PlatformKind current_platform();

}  // namespace halvorn::platform
