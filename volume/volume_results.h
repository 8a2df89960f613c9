// Result codes of the volume operations (header routines, creation and formatting). They
// are the same small numbers that the driver writes into a mount request's result field,
// so both message tables of the clients turn either into a message.
#pragma once

enum VolumeResultCode : int {
    VOLUME_RESULT_SUCCESS = 0,
    VOLUME_RESULT_OS_ERROR = 1,            // a system call failed; its last error tells why
    VOLUME_RESULT_OUT_OF_MEMORY = 2,       // no key-data block
    VOLUME_RESULT_WRONG_PASSWORD = 3,      // no PRF, algorithm and header combination decrypts
    VOLUME_RESULT_FORMAT_FAILED = 4,       // NTFS formatting of the new volume failed
    VOLUME_RESULT_BAD_SIZE = 8,            // container or hidden volume size unusable, short header read
    VOLUME_RESULT_SEEK_FAILED = 12,        // a position in the container could not be reached
    VOLUME_RESULT_SHORT_HEADER_WRITE = 13, // the new header of a password change was not written whole
    VOLUME_RESULT_NEWER_VERSION = 17,      // the header demands a newer program
    VOLUME_RESULT_NO_FREE_DRIVE = 34,      // no drive letter for the temporary NTFS mount
    VOLUME_RESULT_MOUNT_FAILED = 36,       // the new volume could not be mounted for NTFS formatting
    VOLUME_RESULT_CANCELLED = 100,
};
