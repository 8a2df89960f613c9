/*
 * Talks to kernel-host devices over Unix stream sockets, with a fixed frame and an optional
 * payload in each direction. ConnectDevice opens the socket, reads the host's verdict on the
 * create and wraps the connection in a handle. DeviceIoControl and SendDeviceRequest both go
 * through Transact, which sends one request and reads its reply under the handle's lock. Replies
 * carry kernel statuses; ErrorFromNtStatus turns the failing ones into the thread's last error.
 * The create reply has to be taken before the first request, since replies are matched by their
 * order on the stream.
 */
#include "platform/win32/device_io.h"
#include "platform/win32/transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace hv::kernel::transport;

constexpr BYTE kDeviceControl = 0x0E;
constexpr BYTE kFileSystemControl = 0x0D;
constexpr DWORD kFileSystemDeviceType = 0x9; // FILE_DEVICE_FILE_SYSTEM: the codes FSCTL_*

// Owns the connected socket; -1 marks one not opened yet, and destroying the object disconnects.
struct DeviceHandle : win32::HandleObject {
    int fd = -1;
    std::mutex lock; // one request at a time on a handle, as on a synchronous file object
    ~DeviceHandle() override {
        if (fd >= 0) close(fd);
    }
};

// Reads the fixed header, checks magic and length, then reads the payload. The length is bounded
// before the resize, so a bad header cannot ask for a huge block.
bool ReadReply(int fd, ReplyFrame* frame, std::vector<uint8_t>* output) {
    if (!ReadAll(fd, frame, sizeof *frame) || frame->magic != kReplyMagic || frame->output_length > kMaxPayload)
        return false;
    output->resize(frame->output_length);
    return frame->output_length == 0 || ReadAll(fd, output->data(), frame->output_length);
}

} // namespace

namespace win32 {

// A linear search for an exact match. Warning statuses (0x8...) are listed along with errors
// because Transact answers FALSE for them too and needs a Win32 code.
DWORD ErrorFromNtStatus(NTSTATUS status) {
    struct Entry {
        uint32_t status;
        DWORD error;
    };
    static const Entry table[] = {
        {0x00000000, ERROR_SUCCESS},
        {0x00000103, ERROR_IO_PENDING},
        {0x80000005, ERROR_MORE_DATA},            // STATUS_BUFFER_OVERFLOW
        {0x80000006, ERROR_NO_MORE_FILES},
        {0x80000011, ERROR_BUSY},                 // STATUS_DEVICE_BUSY
        {0x80000016, ERROR_MEDIA_CHANGED},        // STATUS_VERIFY_REQUIRED
        {0xC0000001, ERROR_GEN_FAILURE},          // STATUS_UNSUCCESSFUL
        {0xC0000002, ERROR_INVALID_FUNCTION},     // STATUS_NOT_IMPLEMENTED
        {0xC0000008, ERROR_INVALID_HANDLE},
        {0xC000000D, ERROR_INVALID_PARAMETER},
        {0xC000000E, ERROR_FILE_NOT_FOUND},       // STATUS_NO_SUCH_DEVICE
        {0xC000000F, ERROR_FILE_NOT_FOUND},       // STATUS_NO_SUCH_FILE
        {0xC0000010, ERROR_INVALID_FUNCTION},     // STATUS_INVALID_DEVICE_REQUEST
        {0xC0000011, ERROR_HANDLE_EOF},           // STATUS_END_OF_FILE
        {0xC0000013, ERROR_NOT_READY},            // STATUS_NO_MEDIA_IN_DEVICE
        {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},    // STATUS_NO_MEMORY
        {0xC0000022, ERROR_ACCESS_DENIED},
        {0xC0000023, ERROR_INSUFFICIENT_BUFFER},  // STATUS_BUFFER_TOO_SMALL
        {0xC0000024, ERROR_INVALID_HANDLE},       // STATUS_OBJECT_TYPE_MISMATCH
        {0xC000002A, ERROR_NOT_LOCKED},           // STATUS_NOT_LOCKED
        {0xC0000032, ERROR_DISK_CORRUPT},         // STATUS_DISK_CORRUPT_ERROR
        {0xC0000033, ERROR_INVALID_NAME},         // STATUS_OBJECT_NAME_INVALID
        {0xC0000034, ERROR_FILE_NOT_FOUND},       // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC0000035, ERROR_ALREADY_EXISTS},       // STATUS_OBJECT_NAME_COLLISION
        {0xC0000039, ERROR_BAD_PATHNAME},         // STATUS_OBJECT_PATH_INVALID
        {0xC000003A, ERROR_PATH_NOT_FOUND},       // STATUS_OBJECT_PATH_NOT_FOUND
        {0xC000003B, ERROR_BAD_PATHNAME},         // STATUS_OBJECT_PATH_SYNTAX_BAD
        {0xC0000043, ERROR_SHARING_VIOLATION},
        {0xC0000044, ERROR_NOT_ENOUGH_QUOTA},     // STATUS_QUOTA_EXCEEDED
        {0xC0000054, ERROR_LOCK_VIOLATION},       // STATUS_FILE_LOCK_CONFLICT
        {0xC0000055, ERROR_LOCK_VIOLATION},       // STATUS_LOCK_NOT_GRANTED
        {0xC0000056, ERROR_ACCESS_DENIED},        // STATUS_DELETE_PENDING
        {0xC0000061, ERROR_PRIVILEGE_NOT_HELD},
        {0xC000007F, ERROR_DISK_FULL},
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},  // STATUS_INSUFFICIENT_RESOURCES
        {0xC00000A2, ERROR_WRITE_PROTECT},        // STATUS_MEDIA_WRITE_PROTECTED
        {0xC00000A3, ERROR_NOT_READY},            // STATUS_DEVICE_NOT_READY
        {0xC00000B5, ERROR_SEM_TIMEOUT},          // STATUS_IO_TIMEOUT
        {0xC00000BA, ERROR_ACCESS_DENIED},        // STATUS_FILE_IS_A_DIRECTORY
        {0xC00000BB, ERROR_NOT_SUPPORTED},
        {0xC00000C0, ERROR_DEV_NOT_EXIST},        // STATUS_DEVICE_DOES_NOT_EXIST
        {0xC00000D9, ERROR_NO_DATA},              // STATUS_PIPE_EMPTY
        {0xC0000101, ERROR_DIR_NOT_EMPTY},
        {0xC0000103, ERROR_DIRECTORY},            // STATUS_NOT_A_DIRECTORY
        {0xC0000106, ERROR_FILENAME_EXCED_RANGE}, // STATUS_NAME_TOO_LONG
        {0xC000011F, ERROR_TOO_MANY_OPEN_FILES},
        {0xC0000120, ERROR_OPERATION_ABORTED},    // STATUS_CANCELLED
        {0xC000014F, ERROR_UNRECOGNIZED_VOLUME},  // STATUS_UNRECOGNIZED_VOLUME
        {0xC0000183, ERROR_IO_DEVICE},            // STATUS_DRIVER_INTERNAL_ERROR
        {0xC0000184, ERROR_BAD_COMMAND},          // STATUS_INVALID_DEVICE_STATE
        {0xC0000185, ERROR_IO_DEVICE},            // STATUS_IO_DEVICE_ERROR
    };
    for (const Entry& e : table)
        if (e.status == static_cast<uint32_t>(status)) return e.error;
    return ERROR_MR_MID_NOT_FOUND;
}

namespace {
BOOL Transact(HANDLE device, BYTE major, DWORD code, const void* input, DWORD input_size, void* output,
              DWORD output_size, LONGLONG offset, LPDWORD bytes_returned, NTSTATUS* status_out) {
    if (bytes_returned) *bytes_returned = 0;
    auto* handle = HandleAs<DeviceHandle>(device);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A null buffer is accepted with size 0. Both sizes are checked before a byte is sent, so a
    // refused call leaves the stream in step for the next one.
    if ((input_size && !input) || (output_size && !output) || input_size > kMaxPayload || output_size > kMaxPayload) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RequestFrame frame{};
    frame.magic = kRequestMagic;
    frame.major = major;
    frame.code = code;
    frame.input_length = input_size;
    frame.output_length = output_size;
    frame.offset = offset;
    ReplyFrame reply{};
    std::vector<uint8_t> data;
    bool ok;
    {
        // Held from the first byte written to the last byte read: a second thread on the same
        // handle would otherwise mix its frame into this one or take the wrong reply.
        std::lock_guard<std::mutex> lock(handle->lock);
        ok = WriteAll(handle->fd, &frame, sizeof frame) && (!input_size || WriteAll(handle->fd, input, input_size)) &&
             ReadReply(handle->fd, &reply, &data);
    }
    if (!ok) {
        // The host went away: the device is gone for this handle.
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const NTSTATUS status = reply.status;
    // Set once a reply has arrived; the earlier failure returns leave the caller's variable
    // untouched.
    if (status_out) *status_out = status;
    // The host copies back Information bytes unless the status is an error; never more than
    // the caller's buffer holds.
    size_t n = data.size() < output_size ? data.size() : output_size;
    // Errors have both top bits set (0xC...), warnings just the upper one. For 0x80000005 with 16
    // reply bytes and a 10-byte buffer, n stays 10, the 10 bytes are copied, and the call answers
    // FALSE with ERROR_MORE_DATA.
    if (static_cast<uint32_t>(status) >= 0xC0000000u) n = 0;
    if (n) memcpy(output, data.data(), n);
    // The reply may hold secrets; explicit_bzero is not optimized away, as a plain memset before a
    // free can be.
    if (!data.empty()) explicit_bzero(data.data(), data.size());
    if (bytes_returned) *bytes_returned = static_cast<DWORD>(n);
    if (status >= 0) return TRUE;
    SetLastError(ErrorFromNtStatus(status));
    return FALSE;
}
} // namespace

// Sends 0 as the control code; the offset matters here, while DeviceIoControl sends 0 for it.
BOOL SendDeviceRequest(HANDLE device, BYTE major, const void* input, DWORD input_size, void* output,
                       DWORD output_size, LONGLONG offset, LPDWORD bytes_returned, NTSTATUS* status) {
    return Transact(device, major, 0, input, input_size, output, output_size, offset, bytes_returned, status);
}

} // namespace win32

HANDLE win32::ConnectDevice(const std::string& path, DWORD disposition) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        SetLastError(ERROR_ACCESS_DENIED); // a device cannot be created by opening it
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs a place too, so a path exactly as long as sun_path is refused:
    // with 108 bytes, 107 characters is the longest that passes.
    if (path.size() >= sizeof addr.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto handle = std::make_unique<DeviceHandle>(); // closed on every refusal below
    // Close-on-exec keeps a child program from inheriting the descriptor, which would hold the
    // connection open after this handle is closed.
    handle->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle->fd < 0) {
        SetLastError(win32::ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (connect(handle->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before other calls can change errno. Three codes are picked out here because
        // ErrorFromErrno would give ERROR_PATH_NOT_FOUND for ENOTDIR and ERROR_GEN_FAILURE for
        // ECONNREFUSED.
        const int err = errno;
        // No socket, or nobody listening on it: the device does not exist.
        SetLastError(err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                             : win32::ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // The host answers the connection with the status of the create.
    ReplyFrame reply{};
    // A payload in this reply is read off the stream to keep later replies aligned, then ignored.
    std::vector<uint8_t> data;
    if (!ReadReply(handle->fd, &reply, &data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (reply.status < 0) {
        SetLastError(win32::ErrorFromNtStatus(reply.status));
        return INVALID_HANDLE_VALUE;
    }
    // release() gives up ownership, so the socket stays open when `handle` goes out of scope.
    return win32::MakeHandle(handle.release());
}

// The device type is the upper 16 bits of the code: 0x00090018 >> 16 is 9 and goes as 0x0D,
// 0x00222000 >> 16 is 0x22 and goes as 0x0E.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                     LPDWORD bytes_returned, LPOVERLAPPED) {
    // As the system does, file-system control codes travel as file-system requests.
    const BYTE major = (code >> 16) == kFileSystemDeviceType ? kFileSystemControl : kDeviceControl;
    return win32::Transact(device, major, code, input, input_size, output, output_size, 0, bytes_returned, nullptr);
}
