// Result codes of the volume operations (header routines, creation and formatting). They
// are the same small numbers that the driver writes into a mount request's result field,
// so both message tables of the clients turn either into a message.
#pragma once

#include "volume/protocol.h"

// The numbers themselves are the mount result codes; these names say what they mean to
// the header and creation routines.
enum VolumeResultCode : int {
    VOLUME_RESULT_SUCCESS = MOUNT_RESULT_SUCCESS,
    VOLUME_RESULT_OS_ERROR = MOUNT_RESULT_OS_ERROR,           // a system call failed; its last error tells why
    VOLUME_RESULT_OUT_OF_MEMORY = MOUNT_RESULT_OUT_OF_MEMORY, // no key-data block
    VOLUME_RESULT_WRONG_PASSWORD = MOUNT_RESULT_WRONG_PASSWORD, // no PRF, algorithm and header decrypts
    VOLUME_RESULT_FORMAT_FAILED = MOUNT_RESULT_FORMAT_FAILED, // NTFS formatting of the new volume failed
    VOLUME_RESULT_BAD_SIZE = MOUNT_RESULT_BAD_SIZE,           // container or hidden size unusable, short read
    VOLUME_RESULT_SEEK_FAILED = MOUNT_RESULT_SEEK_FAILED,     // a position in the container could not be reached
    VOLUME_RESULT_SHORT_HEADER_WRITE = MOUNT_RESULT_SHORT_WRITE, // a new header was not written whole
    VOLUME_RESULT_NEWER_VERSION = MOUNT_RESULT_NEWER_VERSION, // the header demands a newer program
    VOLUME_RESULT_NO_FREE_DRIVE = MOUNT_RESULT_NO_FREE_DRIVE, // no drive letter for the temporary NTFS mount
    VOLUME_RESULT_MOUNT_FAILED = MOUNT_RESULT_MOUNT_FAILED,   // the new volume could not be mounted to format
    VOLUME_RESULT_CANCELLED = MOUNT_RESULT_CANCELLED,
};
