// A safe walk through a folder tree: every folder is opened relative to its parent and
// never through a link, so a link inside the tree (to a folder outside, or a loop) is
// reported as a link and not entered; a folder swapped for something else between being
// listed and being opened is caught. Errors are reported per entry and the walk goes on.
// Entries of a folder come in name order. Used by the shredder and the search engine.
#pragma once

#include "platform/files/files.h"

#include <functional>
#include <string>
#include <vector>

namespace hv::files {

enum class EntryKind { File, Directory, Link, Other };

struct WalkEntry {
    std::string path;     // the root joined with `relative`
    std::string relative; // below the root, "" for the root itself
    std::string name;     // last name
    int depth = 0;        // 0 for the root
    EntryKind kind = EntryKind::Other;
    FileInfo info; // of the entry itself (links not followed)
    // Not ERROR_SUCCESS when the entry could not be examined, or a folder could not be
    // opened or listed; such entries are always reported.
    DWORD error = ERROR_SUCCESS;
    bool other_device = false;   // on another file system than the root (one_file_system)
    bool after_contents = false; // the second visit of a folder (folders_after_contents)
    int folder_fd = -1;          // the folder holding the entry, open during the visit only
};

struct WalkOptions {
    bool regular_files_only = false;     // report only regular files (and errors); folders are still entered
    bool one_file_system = false;        // do not enter, nor report files of, other file systems
    bool folders_after_contents = false; // visit each entered folder again after its contents
    int max_depth = -1;                  // -1 unlimited; 0 the root only
};

enum class WalkAction {
    Continue,
    SkipFolder, // do not enter this folder
    Stop,       // end the walk
};
using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;

// Walks from `root` (a folder, or a single entry). A root that is a link is reported and
// not followed. Returns ERROR_SUCCESS when the walk ran to its end (entry errors were
// reported to the visitor), ERROR_CANCELLED when the visitor stopped it, or the error for
// the root itself.
DWORD Walk(const std::string& root, const WalkOptions& options, const WalkVisitor& visit);
// The entries a walk reports, in order.
std::vector<WalkEntry> ListTree(const std::string& root, const WalkOptions& options, DWORD* result = nullptr);

// Removes a reported entry (a folder only when empty) through the folder it was found in,
// during the visit; fenced as any delete, a read-only file refused as by DeleteFile.
DWORD RemoveWalkEntry(const WalkEntry& entry);

} // namespace hv::files
