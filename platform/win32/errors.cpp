/*
 * Keeps the last error of each thread and supplies the two translations around it: from a POSIX
 * errno to a Win32 code, and from a Win32 code to its English message. A failing call typically
 * passes errno through ErrorFromErrno and stores the result with SetLastError; the caller fetches
 * it with GetLastError and may turn it into words with ErrorText. The translations do not touch
 * the stored code themselves. The message table is built once and then just read, so threads share
 * it without a lock.
 */
#include "platform/win32/win32.h"

#include <cerrno>
#include <unordered_map>

namespace {
// One copy for each thread, so a failure on one thread cannot overwrite the code another is about
// to read. A new thread starts with ERROR_SUCCESS.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// The table is a function-local static: the first call builds it, the language makes that first
// call thread-safe, and code running during static initialization of other files can use it
// already. The values point at string literals, so they stay valid for the life of the program and
// nothing frees them. A code listed twice would keep its first text, without a compile error.
const std::unordered_map<DWORD, const char*>& Texts() {
    static const std::unordered_map<DWORD, const char*> texts = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
        {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
        {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
        {ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."},
        {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
        {ERROR_NO_MORE_FILES, "There are no more files."},
        {ERROR_WRITE_PROTECT, "The media is write protected."},
        {ERROR_BAD_UNIT, "The system cannot find the device specified."},
        {ERROR_NOT_READY, "The device is not ready."},
        {ERROR_BAD_COMMAND, "The device does not recognize the command."},
        {ERROR_CRC, "Data error (cyclic redundancy check)."},
        {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
        {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
        {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
        {ERROR_READ_FAULT, "The system cannot read from the specified device."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_LOCK_VIOLATION,
         "The process cannot access the file because another process has locked a portion of the file."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_HANDLE_DISK_FULL, "The disk is full."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_ALREADY_ASSIGNED, "The local device name is already in use."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "The pipe has been ended."},
        {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
        {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
        {ERROR_NEGATIVE_SEEK,
         "An attempt was made to move the file pointer before the beginning of the file."},
        {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
        {ERROR_PATH_BUSY, "The path specified cannot be used at this time."},
        {ERROR_NOT_LOCKED, "The segment is already unlocked."},
        {ERROR_BAD_PATHNAME, "The specified path is invalid."},
        {ERROR_BUSY, "The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_MORE_DATA, "More data is available."},
        {WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
        {ERROR_DIRECTORY, "The directory name is invalid."},
        {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
        {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
        {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
        {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
        {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
        {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
        {ERROR_OPERATION_ABORTED,
         "The I/O operation has been aborted because of either a thread exit or an application request."},
        {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
        {ERROR_NOACCESS, "Invalid access to memory location."},
        {ERROR_INVALID_FLAGS, "Invalid flags."},
        {ERROR_UNRECOGNIZED_VOLUME,
         "The volume does not contain a recognized file system. Please make sure that all required "
         "file system drivers are loaded and that the volume is not corrupted."},
        {ERROR_FILE_INVALID, "The volume for a file has been externally altered so that the opened file "
                             "is no longer valid."},
        {ERROR_BADDB, "The configuration registry database is corrupt."},
        {ERROR_BADKEY, "The configuration registry key is invalid."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_REGISTRY_CORRUPT,
         "One of the files containing the system's Registry data had to be recovered by use of a log "
         "or alternate copy. The recovery was successful."},
        {ERROR_REGISTRY_IO_FAILED,
         "An I/O operation initiated by the registry failed unrecoverably. The registry could not read "
         "in, or write out, or flush, one of the files that contain the system's image of the registry."},
        {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_CHILD_MUST_BE_VOLATILE,
         "Cannot create a stable subkey under a volatile parent key."},
        {ERROR_DEPENDENT_SERVICES_RUNNING,
         "A stop control has been sent to a service that other running services are dependent on."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         "The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_NO_THREAD, "A thread could not be created for the service."},
        {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_SERVICE_DISABLED,
         "The service cannot be started, either because it is disabled or because it has no enabled "
         "devices associated with it."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_END_OF_MEDIA, "The physical end of the tape has been reached."},
        {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive."},
        {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
        {ERROR_NOT_FOUND, "Element not found."},
        {ERROR_CANCELLED, "The operation was canceled by the user."},
        {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object."},
        {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
        {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
        {ERROR_INVALID_SID, "The security ID structure is invalid."},
        {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
        {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
        {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
        {ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable."},
        {ERROR_DEVICE_IN_USE, "The device is in use by an active process and cannot be disconnected."},
    };
    return texts;
}
} // namespace

// Reading does not reset the code. A value is meaningful right after a call that reported failure:
// Transact, for one, stores nothing when it succeeds, so an older code may still be there.
DWORD GetLastError() { return t_last_error; }
// Takes any number, whether or not the table has a text for it.
void SetLastError(DWORD code) { t_last_error = code; }

namespace win32 {

// Works on the value passed in and does not read errno itself, so callers must pick errno up
// before another call can change it. Several errno values share one Win32 code, so the result
// cannot be translated back.
DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    // A component in the middle of the path is not a directory, hence the path error and not the
    // file error of ENOENT.
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Three codes share one return. EROFS is sorted out by the conditional there: a read-only file
    // system gives ERROR_WRITE_PROTECT, while EACCES and EPERM give ERROR_ACCESS_DENIED.
    case EACCES:
    case EPERM:
    case EROFS: return err == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // EMFILE is the limit of the process, ENFILE that of the whole system; callers see no
    // difference.
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // ERROR_FILE_EXISTS has a text in the table but does not come from here; code that tests for
    // it after an errno failure will not match.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // An exhausted disk quota reads as a full disk here, whereas ErrorFromNtStatus gives a quota
    // status its own code, ERROR_NOT_ENOUGH_QUOTA.
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_INVALID; // file too large for its file system
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    // Linux gives ETXTBSY for writing to a program that is being executed, the nearest thing to a
    // file opened without write sharing.
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // The same answer ErrorFromNtStatus gives for STATUS_FILE_IS_A_DIRECTORY, so both routes agree
    // on a directory used as a file.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV: return ERROR_BAD_UNIT;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // ENOTSUP has the same value on Linux, so it is covered; a case of its own would be a
    // duplicate label.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    // Differs from the ERROR_SEM_TIMEOUT that ErrorFromNtStatus gives for STATUS_IO_TIMEOUT, and
    // from WAIT_TIMEOUT; code that handles timeouts from several sources has to test for each.
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_ACCESS_DENIED; // a link where none may be followed
    // A non-blocking file lock fails with EAGAIN when someone else holds it. Any other EAGAIN,
    // such as a non-blocking read without data, gets the same code, so callers of such operations
    // should check errno first.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    // Seeking on a pipe or socket ends here.
    case ESPIPE: return ERROR_SEEK;
    // Drives report a missing medium differently by route: this code for errno, ERROR_NOT_READY
    // for the kernel status STATUS_NO_MEDIA_IN_DEVICE.
    case ENOMEDIUM: return ERROR_NO_MEDIA_IN_DRIVE;
    // Everything not listed, EINTR and ECONNREFUSED among them, becomes this general failure; a
    // caller that must tell such a code apart has to look at errno before translating, as
    // ConnectDevice does.
    default: return ERROR_GEN_FAILURE;
    }
}

// Gives a sentence for any code and never an empty string. ERROR_MR_MID_NOT_FOUND (317), which
// ErrorFromNtStatus uses for unlisted statuses, has no entry and comes out as "Unknown error 317."
std::string ErrorText(DWORD code) {
    auto it = Texts().find(code);
    // The literal is copied into the returned string, so the caller owns its text.
    if (it != Texts().end()) return it->second;
    return "Unknown error " + std::to_string(code) + ".";
}

} // namespace win32
