/*
 * Counts failed sign-ins per key and turns eight failures within 600 seconds into a block of 600
 * seconds. The caller passes in the time, and all calls must use the same clock because stored
 * times are compared with later ones. One mutex guards the table.
 */
#include "app/access/login_attempts.hpp"

#include <cmath>

#include "util/text.hpp"

namespace halvorn::app {

namespace {

// Needs times in ascending order, since it stops at the first recent one. At now = 1000 a failure
// at 399 goes and one at 400 stays.
void drop_old_failures(std::deque<double>& failures, double now) {
    while (!failures.empty() && failures.front() < now - kLoginAttemptWindowSeconds) failures.pop_front();
}

}  // namespace

std::string LoginAttemptTable::attempt_key(std::string_view remote_address, std::string_view username) {
    std::string address = remote_address.empty() ? std::string("unknown") : std::string(remote_address);
    return address + "|" + util::to_lower_ascii(util::trim(username));
}

long LoginAttemptTable::blocked_seconds(const std::string& key, double now) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    if (found == records_.end()) return 0;
    auto& record = found->second;
    drop_old_failures(record.failures, now);
    if (record.blocked_until > now) {
        // Rounded up, so 0.3 seconds left is reported as 1 and not as "not blocked".
        return std::max(1L, static_cast<long>(std::ceil(record.blocked_until - now)));
    }
    if (record.failures.empty()) {
        records_.erase(found);
    } else {
        record.blocked_until = 0;
    }
    return 0;
}

void LoginAttemptTable::record_failure(const std::string& key, double now) {
    std::lock_guard lock(mutex_);
    // Only a new key makes the table grow, so a known key never triggers the costly sweep.
    if (!records_.contains(key) && records_.size() >= kLoginAttemptTableLimit) prune_all(now);
    auto& record = records_[key];
    drop_old_failures(record.failures, now);
    record.failures.push_back(now);
    // Only the last failures that can still start a block are worth keeping.
    while (record.failures.size() > static_cast<std::size_t>(kLoginMaxFailures)) record.failures.pop_front();
    // A further failure while blocked moves the end: an eighth failure at 700 blocks until 1300,
    // another at 800 until 1400.
    record.blocked_until =
        record.failures.size() >= static_cast<std::size_t>(kLoginMaxFailures) ? now + kLoginBlockSeconds : 0;
}

void LoginAttemptTable::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    records_.erase(key);
}

std::size_t LoginAttemptTable::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// The caller must already hold the mutex, which cannot be locked twice by one thread.
void LoginAttemptTable::prune_all(double now) {
    for (auto entry = records_.begin(); entry != records_.end();) {
        drop_old_failures(entry->second.failures, now);
        if (entry->second.blocked_until <= now && entry->second.failures.empty()) {
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
    // Still full of live records: forget the ones with the fewest failures first, never a blocked one.
    if (records_.size() >= kLoginAttemptTableLimit) {
        // The first pass forgets unblocked records with one failure, the next those with two, up
        // to seven, stopping once there is room.
        for (std::size_t keep = 1; records_.size() >= kLoginAttemptTableLimit && keep < kLoginMaxFailures;
             ++keep) {
            std::erase_if(records_, [now, keep](const auto& entry) {
                return entry.second.blocked_until <= now && entry.second.failures.size() <= keep;
            });
        }
    }
}

}  // namespace halvorn::app
