#include "volume/client/creation.h"

#include "platform/files/unique_fd.h"
#include "volume/container_io.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/locked_buffer.h"
#include "volume/volume_results.h"
#include "volume/client/volume_utils.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

std::atomic<NtfsFinishFunction> g_ntfsFinish{nullptr};

enum class NewContainer { Plain, Sparse };

void ShowLastError(HWND window) {
    const DWORD error = GetLastError();
    ShowVolumeMessage(window, 0, win32::ErrorText(error).c_str(), nullptr, VOLUME_MB_ICONERROR);
    SetLastError(error);
}

int Fail(int result, DWORD error) {
    SetLastError(error);
    return result;
}

// Checks that need nothing opened; 0 or the result code.
int CheckCreationParams(const VolumeCreationParams& p) {
    if (!p.password || strnlen(p.password, MAX_PASSWORD + 1) > static_cast<size_t>(MAX_PASSWORD) ||
        p.algorithmId < 1 || GetAlgorithmMode(p.algorithmId) == 0 || (p.prfId != 1 && p.prfId != 2) ||
        p.fileSystem < FILESYS_NONE || p.fileSystem > FILESYS_NTFS || p.clusterSize < 0 ||
        p.clusterSize > 128 || (p.clusterSize & (p.clusterSize - 1)) != 0 || p.containerPath.empty())
        return Fail(VOLUME_RESULT_OS_ERROR, ERROR_INVALID_PARAMETER);
    if (p.hidden) {
        // As the driver checks it when it mounts: the hidden volume lies between the outer
        // header and the hidden header, on a sector boundary.
        if (p.size <= 0 || p.hostSize < 40960 || p.hostSize > (1ll << 40) - 512 ||
            p.hostSize < p.size + 2048 || (p.hostSize - p.size) % 512 != 0)
            return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    } else if (p.size < MIN_VOLUME_CONTAINER_SIZE) {
        return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    }
    return VOLUME_RESULT_SUCCESS;
}

// A new file is made (or an existing one emptied); a hidden volume goes into the existing
// container; a device in use is taken only when the user agrees. 0, or a result code once
// the user has been told (or has declined).
int OpenNewContainer(const VolumeCreationParams& p, hv::files::UniqueFd* file) {
    if (p.isDevice) {
        file->reset(OpenContainer(p.containerPath, ContainerAccess::ReadWriteExclusive));
        if (!*file && GetLastError() == ERROR_SHARING_VIOLATION) {
            file->reset(OpenContainer(p.containerPath, ContainerAccess::ReadWriteExisting));
            if (*file && ShowVolumeMessage(p.window, 25080, nullptr, nullptr,
                                           VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING | VOLUME_MB_DEFBUTTON2) !=
                             VOLUME_IDYES) {
                file->reset();
                return Fail(VOLUME_RESULT_OS_ERROR, ERROR_CANCELLED);
            }
        }
    } else {
        file->reset(OpenContainer(p.containerPath, p.hidden ? ContainerAccess::ReadWriteExisting
                                                            : ContainerAccess::CreateTruncate));
    }
    if (!*file) {
        ShowLastError(p.window);
        return VOLUME_RESULT_OS_ERROR;
    }
    return VOLUME_RESULT_SUCCESS;
}

// Writes the header and the data area of the new volume on the open container. The header
// buffer holds the new header and, behind it, what the header replaces; *replaced is set
// once the header has been written over it. 0 or a result code.
int WriteHeaderAndData(int file, VolumeCreationParams* p, NewContainer kind, FatParameters* ft,
                       int64_t sectors, uint8_t* header, int64_t* headerPosition, const uint8_t** replaced) {
    const bool newFile = !p->hidden && !p->isDevice;
    int64_t actualSize = 0;
    if (!newFile && !GetContainerSize(file, &actualSize)) return VOLUME_RESULT_OS_ERROR;
    // The driver finds the hidden header from the container's real size.
    if (p->hidden && actualSize != p->hostSize) return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    if (p->isDevice && !p->hidden && actualSize < p->size)
        return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    if (kind == NewContainer::Sparse && newFile && !SetContainerEnd(file, p->size)) {
        ShowLastError(p->window);
        return VOLUME_RESULT_OS_ERROR;
    }

    KeyDataPtr keyData;
    int result = CreateVolumeHeader(header, p->algorithmId, p->password, p->prfId, nullptr, 0,
                                    OutKeyData(keyData), p->hidden ? static_cast<uint64_t>(p->size) : 0);
    if (result != VOLUME_RESULT_SUCCESS) return result;
    if (p->progress) p->progress->InitFormatProgress(sectors);
    int64_t startSector = 1;
    if (p->hidden) {
        *headerPosition = p->hostSize - HIDDEN_HEADER_FROM_END;
        startSector = (p->hostSize - p->size - HIDDEN_HEADER_FROM_END) / 512;
        if (!SeekHiddenHeader(file, p->hostSize, p->isDevice)) return VOLUME_RESULT_SEEK_FAILED;
    } else if (!SeekContainer(file, 0)) {
        return VOLUME_RESULT_SEEK_FAILED;
    }
    uint8_t* saved = header + HEADER_SIZE;
    if (!newFile) {
        // Keep what the header replaces, to put it back if the volume cannot be finished.
        if (!SeekContainer(file, *headerPosition) ||
            ReadContainerBytes(file, saved, HEADER_SIZE) != HEADER_SIZE ||
            !SeekContainer(file, *headerPosition))
            return VOLUME_RESULT_SEEK_FAILED;
    }
    const bool headerWritten = WriteContainerBytes(file, header, HEADER_SIZE) == HEADER_SIZE;
    *replaced = saved; // a partly written header must go as well
    if (!headerWritten) return VOLUME_RESULT_OS_ERROR;

    // A hidden volume is never filled: the outer volume's random data already hides it.
    const BOOL quick = p->hidden ? TRUE : p->quickFormat;
    if (p->fileSystem == FILESYS_FAT) {
        p->clusterSizeOut = static_cast<int>(ft->sectorsPerCluster * 512);
        result = FormatFatVolume(startSector, ft, file, keyData.get(), 1000, ContainerWriteFunction(), quick,
                                 p->progress);
    } else {
        result = FillVolumeSectors(startSector, sectors, file, keyData.get(), 1000, ContainerWriteFunction(),
                                   quick, p->progress);
    }
    if (result != VOLUME_RESULT_SUCCESS) return result;
    if (newFile) {
        // A quick format writes only the file system's structures: the file still has to
        // hold every sector the volume claims.
        int64_t now = 0;
        if (!GetContainerSize(file, &now) || (now < p->size && !SetContainerEnd(file, p->size)))
            return VOLUME_RESULT_OS_ERROR;
    }
    return FlushContainer(file) ? VOLUME_RESULT_SUCCESS : VOLUME_RESULT_OS_ERROR;
}

// The volume on the open container; one that cannot be finished must not open, so on
// failure its header goes: a file made (or emptied) here is emptied and removed, a device
// or an outer volume gets back what the header replaced. The key data and the header
// buffer are wiped on the way out.
int WriteNewVolume(int file, VolumeCreationParams* p, NewContainer kind, FatParameters* ft, int64_t sectors) {
    LockedBuffer header(2 * HEADER_SIZE);
    int64_t headerPosition = 0;
    const uint8_t* replaced = nullptr;
    const int result =
        header ? WriteHeaderAndData(file, p, kind, ft, sectors, header.data(), &headerPosition, &replaced)
               : Fail(VOLUME_RESULT_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    if (result == VOLUME_RESULT_SUCCESS) return result;

    const DWORD error = GetLastError();
    if (!p->hidden && !p->isDevice) {
        SetContainerEnd(file, 0);
        DeleteContainer(p->containerPath);
    } else if (replaced) {
        if (SeekContainer(file, headerPosition) &&
            WriteContainerBytes(file, replaced, HEADER_SIZE) == HEADER_SIZE)
            FlushContainer(file);
    }
    SetLastError(error);
    return result;
}

int CreateVolumeCore(VolumeCreationParams* p, NewContainer kind) {
    int result = CheckCreationParams(*p);
    if (result != VOLUME_RESULT_SUCCESS) return result;

    const int64_t volumeBytes = p->hidden ? p->size : p->size - HEADER_SIZE;
    const int64_t sectors = volumeBytes / 512;
    FatParameters ft{};
    if (p->fileSystem == FILESYS_FAT) {
        if (sectors >= (1ll << 32)) return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
        memcpy(ft.volumeLabel, "NO NAME    ", 11);
        ft.totalSectors = static_cast<uint32_t>(sectors);
        ft.sectorsPerCluster = static_cast<uint32_t>(p->clusterSize);
        if (!ComputeFatParameters(&ft)) return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    }

    hv::files::UniqueFd file;
    result = OpenNewContainer(*p, &file);
    if (result != VOLUME_RESULT_SUCCESS) return result;
    ContainerTimes times;
    bool restoreTimes = false;
    if (p->hidden && !p->isDevice) {
        restoreTimes = GetContainerTimes(file.get(), &times);
        if (!restoreTimes) ShowVolumeMessage(p->window, 25067, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    }

    const time_t started = time(nullptr);
    result = WriteNewVolume(file.get(), p, kind, &ft, sectors);
    const DWORD error = GetLastError();
    const time_t ended = time(nullptr);
    if (restoreTimes && !SetContainerTimes(file.get(), times))
        ShowVolumeMessage(p->window, 25068, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    file.reset();
    if (result != VOLUME_RESULT_SUCCESS) {
        SetLastError(error);
        return result;
    }

    if (p->fileSystem == FILESYS_NTFS) {
        NtfsFinishFunction finish = g_ntfsFinish.load();
        if (!finish) {
            ShowVolumeMessage(p->window, 0, kNtfsFormatFailedText, nullptr, VOLUME_MB_ICONERROR);
            return Fail(VOLUME_RESULT_FORMAT_FAILED, ERROR_NOT_SUPPORTED);
        }
        const int finished = finish(p);
        if (finished != VOLUME_RESULT_SUCCESS) return finished;
        // The time counts up to the end of the temporary dismount.
        p->resultText = NtfsResultText(sectors, static_cast<unsigned long>(time(nullptr) - started));
        return VOLUME_RESULT_SUCCESS;
    }
    const unsigned long seconds = static_cast<unsigned long>(ended - started);
    p->resultText =
        p->fileSystem == FILESYS_FAT ? FatResultText(ft, seconds) : NoFileSystemResultText(sectors, seconds);
    return VOLUME_RESULT_SUCCESS;
}

} // namespace

NtfsFinishFunction SetNtfsFinishFunction(NtfsFinishFunction function) {
    return g_ntfsFinish.exchange(function);
}

int CreateVolume(VolumeCreationParams* params) {
    return CreateVolumeCore(params, NewContainer::Plain);
}

int CreateSparseVolume(VolumeCreationParams* params) {
    return CreateVolumeCore(params, NewContainer::Sparse);
}
