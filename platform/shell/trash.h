// The user's trash, as the freedesktop Trash specification keeps it, so that the desktop's
// file manager, trash-cli and GLib see what the suite puts there and the other way round:
// the home trash ($XDG_DATA_HOME/Trash) and, for files on another file system, that file
// system's own trash ($topdir/.Trash/$uid when .Trash is a real folder with the sticky bit,
// else $topdir/.Trash-$uid). Never another user's.
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/win32.h"

#include <functional>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace hv::shell {

struct TrashItem {
    std::string trash_folder;  // the trash holding it (with files/ and info/ inside)
    std::string name;          // its name in files/ (its record is info/<name>.trashinfo)
    std::string original_path; // where it was, absolute
    time_t deleted = 0;        // when it was trashed (local time as recorded), 0 when unknown
    uint64_t size = 0;         // bytes; a folder's: the files below it (links not followed)
    bool is_folder = false;
    // What the stored item was when it was listed: restore and erase act on it only while it
    // is still that entry (both 0: not checked).
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Moves a file, link or folder into the trash of the file system that holds it: its record
// first (which reserves the name), then the item, renamed within its file system. 0 or a
// Win32 error; on an error the item stays where it was and no record is left.
DWORD MoveToTrash(const std::string& path);

// The trashes of this user that exist now: the home trash and those on the drives of the
// drive table, each checked as the specification requires (folders, not links, owned by
// the user).
std::vector<std::string> TrashFolders();

// Every item in those trashes with a readable record and an item behind it, ordered by
// deletion date, then name. A drive's trash is left out when the drive does not answer
// within hv::files::DriveAnswerBound() (a window stays usable).
std::vector<TrashItem> ListTrash();
// The same, each drive waited for up to `bound`; the top folders of the drives whose trash
// was left out go to `unanswered` (a batch that empties the trash says what it did not reach).
std::vector<TrashItem> ListTrash(std::chrono::milliseconds bound, std::vector<std::string>* unanswered);

// The .trashinfo text for an item (Path percent-encoded, DeletionDate as local time) and
// its reading; false for a text that is not such a record.
std::string TrashInfoText(const std::string& path, time_t deleted);
bool ParseTrashInfo(const std::string& text, std::string* path, time_t* deleted);

// The item of a trash folder of this user by its name in files/, read anew from its record
// (its original path resolved as ListTrash does). False when the folder is none of
// TrashFolders(), the name is not one name, or the record or item is missing.
bool FindTrashItem(const std::string& trash_folder, const std::string& name, TrashItem* item);

// Puts a trashed item back where its record says it was, and removes the record. A record
// is content, so nothing is written where it points blindly: a path with a "." or ".."
// component is refused, a relative path is taken from the trash's top folder, and a
// drive's trash restores only below its own top folder (links included); an existing
// entry at the target is never replaced (ERROR_ALREADY_EXISTS, both stay); missing
// folders above it are made again. Across file systems a file is copied, synced and then
// removed from the trash. 0 or a Win32 error; on an error the item stays in the trash.
DWORD RestoreFromTrash(const TrashItem& item);
// Removes a trashed item (a folder with everything below it, links as themselves, never
// entering another file system, each entry reached by its folder's descriptor and removed
// only while it is the entry listed) and then its record. 0 or a Win32 error
// (ERROR_FILE_INVALID: the item, or an entry below it, was swapped for another).
DWORD EraseFromTrash(const TrashItem& item);

// The items of the trashes on one drive ('A'..'Z'; 0 for every drive): their count and
// the bytes they take. A trash counts for the drive whose file system holds it.
struct TrashCount {
    uint64_t items = 0;
    uint64_t bytes = 0;
};
TrashCount CountTrash(char drive);

// Watches every trash folder of this user (its files/ and info/ folders) for changes:
// Pending() becomes readable when something changed; Drain() empties it and answers
// whether anything had. The folders watched are those that exist when it starts.
class TrashWatcher {
public:
    TrashWatcher();
    // Only these trash folders (and not the data folder the home trash would appear in).
    explicit TrashWatcher(const std::vector<std::string>& trashes);
    ~TrashWatcher();
    TrashWatcher(const TrashWatcher&) = delete;
    TrashWatcher& operator=(const TrashWatcher&) = delete;
    int Pending() const { return fd_; }
    bool Drain();

private:
    void Watch(const std::string& trash);
    int fd_ = -1;
};

} // namespace hv::shell

// The recycle bin's count and size for a drive root ("X:\\"), or for every drive with a
// null or empty root.
struct SHQUERYRBINFO {
    DWORD cbSize;
    int64_t i64Size;
    int64_t i64NumItems;
};
typedef SHQUERYRBINFO* LPSHQUERYRBINFO;
// S_OK, or E_INVALIDARG for a bad record or a root that names no drive.
HRESULT SHQueryRecycleBinA(LPCSTR root, LPSHQUERYRBINFO info);
