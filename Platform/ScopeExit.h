#pragma once

#include <utility>

namespace kestrin {

// Runs a clean-up when the scope ends, however it ends. The clean-up must not raise.
template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

  private:
    F f_;
};

}  // namespace kestrin
