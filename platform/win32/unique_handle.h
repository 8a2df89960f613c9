// An owned handle: closed when its owner goes, on every path, unless handed on with
// release(). Both null and INVALID_HANDLE_VALUE mean "none", as the calls that make handles
// answer either. `Close` closes one: CloseHandle for Win32 handles (UniqueHandle); a kernel
// handle or a handle opened through a replaceable port names its own closer.
#pragma once

#include "platform/win32/win32.h"

#include <utility>

namespace win32 {

template <class Close> class BasicUniqueHandle {
public:
    BasicUniqueHandle() = default;
    explicit BasicUniqueHandle(HANDLE handle) : handle_(handle) {}
    BasicUniqueHandle(BasicUniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    BasicUniqueHandle& operator=(BasicUniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    BasicUniqueHandle(const BasicUniqueHandle&) = delete;
    BasicUniqueHandle& operator=(const BasicUniqueHandle&) = delete;
    ~BasicUniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    // Where a call that makes a handle puts it (the owner holds none yet).
    HANDLE* out() { return &handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes the handle held (if any) and takes `handle`.
    void reset(HANDLE handle = nullptr) {
        if (*this) Close()(handle_);
        handle_ = handle;
    }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

struct CloseWin32Handle {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = BasicUniqueHandle<CloseWin32Handle>;

} // namespace win32
