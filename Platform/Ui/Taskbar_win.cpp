#include "Platform/Ui/Taskbar.h"

#include <objbase.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <algorithm>

namespace kestrin {

struct TaskbarProgress::Impl {
    HWND Window = nullptr;
    bool ComEntered = false;
    Microsoft::WRL::ComPtr<ITaskbarList3> List;

    ~Impl() {
        List.Reset();
        if (ComEntered) {
            CoUninitialize();
        }
    }
};

TaskbarProgress::TaskbarProgress(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

TaskbarProgress::~TaskbarProgress() = default;

std::unique_ptr<TaskbarProgress> TaskbarProgress::For(HWND window) noexcept {
    try {
        auto impl = std::make_unique<Impl>();
        impl->Window = window;
        // S_OK and S_FALSE both entered the apartment and must be balanced; a thread already in
        // another kind of apartment (RPC_E_CHANGED_MODE) can still use the object, unbalanced.
        const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        impl->ComEntered = SUCCEEDED(entered);
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(impl->List.GetAddressOf()))) ||
            FAILED(impl->List->HrInit())) {
            return nullptr;
        }
        return std::unique_ptr<TaskbarProgress>(new TaskbarProgress(std::move(impl)));
    } catch (...) {
        return nullptr;
    }
}

void TaskbarProgress::Show(const Progress& progress) noexcept {
    ITaskbarList3& list = *impl_->List.Get();
    if (!progress.Total) {
        (void)list.SetProgressState(impl_->Window, TBPF_INDETERMINATE);
        return;
    }
    // Setting a value also turns an indeterminate button into a normal one.
    const ULONGLONG total = std::max<ULONGLONG>(*progress.Total, 1);
    (void)list.SetProgressValue(impl_->Window, std::min<ULONGLONG>(progress.Arrived, total), total);
}

void TaskbarProgress::Hide() noexcept {
    (void)impl_->List->SetProgressState(impl_->Window, TBPF_NOPROGRESS);
}

}  // namespace kestrin
