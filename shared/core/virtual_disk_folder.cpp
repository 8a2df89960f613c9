#include "shared/core/virtual_disk_folder.h"

#include "platform/files/changes.h"

#include <sys/stat.h>

namespace hv::shared {

namespace {

// The nearest folder above `path` that exists (or the nearest thing that is no folder), for
// the message: that is where the user lacks the right to write, or what stands in the way.
std::string NearestExisting(const std::string& path, bool* is_folder) {
    std::string at = path;
    for (;;) {
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) return "";
        at = slash == 0 ? "/" : at.substr(0, slash);
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            *is_folder = S_ISDIR(st.st_mode);
            return at;
        }
        if (at == "/") return "";
    }
}

} // namespace

DWORD MakeVirtualDiskFolder(const std::string& folder, unsigned mode, std::string* why) {
    why->clear();
    if (folder.empty()) {
        *why =
            "no documents folder is known for this user (is HOME set?), so the folder for the secure virtual "
            "disks has no place";
        return ERROR_PATH_NOT_FOUND;
    }
    const DWORD made = hv::files::CreateFolders(folder, mode);
    if (made == ERROR_SUCCESS) return made;
    bool is_folder = true;
    const std::string above = NearestExisting(folder, &is_folder);
    *why = "the folder for the secure virtual disks cannot be made: " + folder + " (" +
           win32::ErrorText(made) + ")";
    if (!above.empty() && !is_folder)
        *why += "; " + above + " is a file, not a folder: move it away and start again";
    else if (!above.empty())
        *why += "; make it, or let this user write to " + above + ", and start again";
    return made;
}

} // namespace hv::shared
