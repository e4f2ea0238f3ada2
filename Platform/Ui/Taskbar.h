#pragma once

#include <windows.h>

#include <memory>

#include "Platform/Ui/Controls.h"

namespace kestrin {

// The progress shown on a window's task-bar button (ITaskbarList3), where the system offers it.
// Lives on the window's thread, which it enters into a COM apartment for its lifetime when no
// other code has (and leaves again only then). Windows only.
class TaskbarProgress {
  public:
    // Null when the system offers no task-bar progress (no COM, no task-bar list, as under Wine
    // without a shell): the caller then shows none, and nothing fails.
    [[nodiscard]] static std::unique_ptr<TaskbarProgress> For(HWND window) noexcept;

    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    // A fill by the share arrived when the total is known, a moving mark when not. What the
    // system answers changes nothing.
    void Show(const Progress& progress) noexcept;
    // The button as it was before.
    void Hide() noexcept;

  private:
    struct Impl;
    explicit TaskbarProgress(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin
