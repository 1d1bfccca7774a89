#pragma once
// Replaceable operations and runtime-object slots. Every caller goes through the slot at the moment
// of the call, so a replacement made at start-up reaches every caller, also on background threads.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvorn::app {

template <class Signature>
class OperationSlot;

template <class Result, class... Args>
class OperationSlot<Result(Args...)> {
  public:
    using Function = std::function<Result(Args...)>;

    explicit OperationSlot(std::string name) : name_(std::move(name)) {}
    OperationSlot(const OperationSlot&) = delete;
    OperationSlot& operator=(const OperationSlot&) = delete;

    // The implementation now in the slot (a wrapper keeps it and calls it).
    Function get() const {
        auto current = current_.load();
        return current ? *current : Function();
    }
    void set(Function implementation) {
        current_.store(std::make_shared<const Function>(std::move(implementation)));
    }

    Result operator()(Args... args) const {
        auto current = current_.load();
        if (!current || !*current) throw std::logic_error("operation not installed: " + name_);
        return (*current)(std::forward<Args>(args)...);
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::atomic<std::shared_ptr<const Function>> current_;
};

// Objects filled by extensions during install; readers that may run first treat an empty slot as
// "not available".
class RuntimeSlots {
  public:
    template <class T>
    void fill(std::string_view name, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        slots_[std::string(name)] = std::static_pointer_cast<void>(std::move(object));
    }
    // The caller names the type it stored; a slot is always filled with one type by its owner.
    template <class T>
    std::shared_ptr<T> get(std::string_view name) const {
        std::lock_guard lock(mutex_);
        auto found = slots_.find(name);
        return found == slots_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }
    bool filled(std::string_view name) const {
        std::lock_guard lock(mutex_);
        return slots_.contains(name);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<void>, std::less<>> slots_;
};

}  // namespace halvorn::app
