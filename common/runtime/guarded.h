// Guarded<T>: a value behind its own mutex, read by copy and replaced whole.
#pragma once

#include <mutex>
#include <utility>

namespace tavo::rt {

// A value behind its own mutex. Holders only copy or replace it: the lock is never held across
// a wait, a call into the shell, or while another Guarded lock is held.
template <typename T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Applies a short, non-blocking edit under the lock and returns the new value.
  template <typename F>
  T update(F&& edit) {
    std::lock_guard lock(mutex_);
    edit(value_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace tavo::rt
