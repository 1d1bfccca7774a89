#pragma once
// Sign-in attempt limiting: failures per (address, user name) within a window start a block.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace halvorn::app {

inline constexpr double kLoginAttemptWindowSeconds = 600;
inline constexpr int kLoginMaxFailures = 8;
inline constexpr double kLoginBlockSeconds = 600;
// Bound on remembered keys, so a flood of random user names cannot grow memory without limit.
inline constexpr std::size_t kLoginAttemptTableLimit = 10000;

class LoginAttemptTable {
  public:
    // "address|user name trimmed and lower-cased"; "unknown" when there is no address.
    static std::string attempt_key(std::string_view remote_address, std::string_view username);

    // Remaining block in whole seconds (at least 1), or 0 when not blocked.
    long blocked_seconds(const std::string& key, double now);
    void record_failure(const std::string& key, double now);
    void clear(const std::string& key);
    std::size_t size() const;

  private:
    struct Record {
        std::deque<double> failures;
        double blocked_until = 0;
    };
    void prune_all(double now);

    mutable std::mutex mutex_;
    std::map<std::string, Record, std::less<>> records_;
};

}  // namespace halvorn::app
