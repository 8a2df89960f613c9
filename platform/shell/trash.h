// The user's trash, as the freedesktop Trash specification keeps it, so that the desktop's
// file manager, trash-cli and GLib see what the suite puts there and the other way round:
// the home trash ($XDG_DATA_HOME/Trash) and, for files on another file system, that file
// system's own trash ($topdir/.Trash/$uid when .Trash is a real folder with the sticky bit,
// else $topdir/.Trash-$uid). Never another user's.
#pragma once

#include "platform/win32/win32.h"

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
// deletion date, then name.
std::vector<TrashItem> ListTrash();

// The .trashinfo text for an item (Path percent-encoded, DeletionDate as local time) and
// its reading; false for a text that is not such a record.
std::string TrashInfoText(const std::string& path, time_t deleted);
bool ParseTrashInfo(const std::string& text, std::string* path, time_t* deleted);

} // namespace hv::shell
