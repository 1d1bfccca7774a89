#pragma once
// Replaceable operations and runtime-object slots. Every caller goes through the slot at the moment
// of the call, so a replacement made at start-up reaches every caller, also on background threads.

#include <any>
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

// Names a replaceable operation together with its signature. The module that owns the operation
// declares the key; every caller and wrapper reaches the one slot through it.
template <class Signature>
struct OperationKey {
    std::string_view name;
};

// The core's replaceable operations, one slot per key, created on first use. A slot's address stays
// the same for the core's life, so a caller may keep a reference to it.
class OperationTable {
  public:
    template <class Signature>
    OperationSlot<Signature>& slot(const OperationKey<Signature>& key) const {
        std::lock_guard lock(mutex_);
        auto& holder = slots_[std::string(key.name)];
        if (!holder) holder = std::make_unique<Holder<Signature>>(key.name);
        auto* typed = dynamic_cast<Holder<Signature>*>(holder.get());
        if (!typed) throw std::logic_error("operation " + std::string(key.name) + " has another signature");
        return typed->slot;
    }

  private:
    struct AnyHolder {
        virtual ~AnyHolder() = default;
    };
    template <class Signature>
    struct Holder : AnyHolder {
        explicit Holder(std::string_view name) : slot(std::string(name)) {}
        OperationSlot<Signature> slot;
    };

    mutable std::mutex mutex_;
    mutable std::map<std::string, std::unique_ptr<AnyHolder>, std::less<>> slots_;
};

// Names a runtime object together with its type; declared by the module that fills the slot.
template <class T>
struct RuntimeKey {
    std::string_view name;
};

// Objects filled by extensions and subsystems during install; readers that may run first treat an
// empty slot as "not available".
class RuntimeSlots {
  public:
    template <class T>
    void fill(const RuntimeKey<T>& key, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        slots_[std::string(key.name)] = std::move(object);
    }
    template <class T>
    std::shared_ptr<T> get(const RuntimeKey<T>& key) const {
        std::lock_guard lock(mutex_);
        auto found = slots_.find(key.name);
        if (found == slots_.end()) return nullptr;
        auto* object = std::any_cast<std::shared_ptr<T>>(&found->second);
        if (!object) throw std::logic_error("runtime slot " + std::string(key.name) + " holds another type");
        return *object;
    }
    template <class T>
    bool filled(const RuntimeKey<T>& key) const {
        std::lock_guard lock(mutex_);
        return slots_.contains(key.name);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::any, std::less<>> slots_;
};

}  // namespace halvorn::app
