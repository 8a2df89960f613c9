// What the shredding tools need besides their windows, without Qt: which folders may not be
// shredded, collecting the files under a folder, handing paths to the engine, the saved
// results report and the start of the unused-space shredder.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Why a folder may not be shredded.
enum class ShredFolderVerdict {
    Allowed,
    WholeDrive,  // the root of a drive other than A or B
    SystemArea,  // the system's programs and configuration
    WindowsArea, // the system's variable, device and run-time folders
};

// Judges a folder chosen for shredding. The folder is resolved with realpath (links
// followed) and compared by path components, case-sensitively; a folder that cannot be
// resolved is judged by its text.
ShredFolderVerdict ShredCheckFolder(const std::string& folder);
// The message a refusal shows; "" for Allowed.
const char* ShredRefusalText(ShredFolderVerdict verdict);

// A file collected by walking a folder: that folder and what the file was, so that the engine
// acts on nothing else in its place (see ShredAddCollectedPath).
struct ShredCollected {
    std::string root;
    uint64_t device = 0;
    uint64_t inode = 0;
};
using ShredCollectedFiles = std::map<std::string, ShredCollected>; // by native path

// Collects every regular file under `folder` (links neither followed nor collected, one file
// system; FIFOs, sockets and devices left alone) into `files`, and the folders walked into
// `folders`, deeper ones first. `fileCount` and `folderCount` are incremented when not null.
// FALSE for an empty text or a folder that cannot be listed (the folder still counts).
// `collected`, when given, gets each collected file with `folder` and what the file was.
BOOL ShredCollectFiles(const std::string& folder, std::vector<std::string>* files,
                       std::vector<std::string>* folders, BOOL recursive, int* fileCount, int* folderCount,
                       ShredCollectedFiles* collected = nullptr);

// The text a native path is handed to the engine as: its drive text, only when that text
// names exactly this path again; "" when the path cannot be handed over (a name holding a
// backslash, "." or ".." components).
std::string ShredEngineText(const std::string& nativePath);

// The saved results report: "Information:", the statistics and the failure lines, written
// with the text-mode writer (line feeds become CR LF). FALSE when the file could not be
// created or written.
BOOL ShredWriteReport(const std::string& path, const std::string& statistics,
                      const std::vector<std::string>* lines);

// Starts the sibling shredder on a drive's unused space: "Vornash" "-disk" <root>, the root
// as chosen (" :\" keeps its blank), with "-identity" <identity> for a single drive: who it
// was when the user chose it (hv::files::DriveIdentity; "" takes who it is now). FALSE when
// it could not be started.
BOOL ShredStartUnusedSpaceShredder(const std::string& root, const std::string& identity = "");
