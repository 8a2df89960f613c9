// The shell's special folders, as the suite's code asks for them by CSIDL number, mapped
// onto the XDG base directories and the XDG user dirs of the current user.
//
// Folders that only a Windows browser or shell keeps (favourites, recent documents, network
// shortcuts, the browser cache, cookies and history) have no common place on Linux; they
// are the suite's own folders under $XDG_DATA_HOME/halvorn (the cache under
// $XDG_CACHE_HOME/halvorn), where our stand-in browser stores of platform/inet keep their
// files. HOME and XDG_* move them all, so tests point them into their sandbox.
#pragma once

#include "platform/win32/win32.h"

#include <string>

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002 // the start menu's programs: the user's applications folder
#define CSIDL_PERSONAL 0x0005
#define CSIDL_FAVORITES 0x0006
#define CSIDL_RECENT 0x0008
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_NETHOOD 0x0013
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COOKIES 0x0021
#define CSIDL_HISTORY 0x0022
#define CSIDL_FLAG_CREATE 0x8000

// The folder's path into `path` (MAX_PATH characters). With `create` (or CSIDL_FLAG_CREATE
// in `csidl`) a missing folder is made; without it the path is given whether or not the
// folder exists. FALSE for an unknown id, a path too long, or a folder that could not be made.
BOOL SHGetSpecialFolderPath(HWND owner, LPSTR path, int csidl, BOOL create);

// The short size text of the file lists: "532 bytes", "1.30 KB", "22.9 KB", "2.28 MB",
// "2.23 GB"; three significant digits, cut rather than rounded, in units of 1024. Writes
// at most `size` characters with the terminating zero and returns `buffer`.
LPSTR StrFormatByteSize64(int64_t bytes, LPSTR buffer, UINT size);

namespace hv::shell {
// The path of a special folder ("" for an unknown id); nothing is created.
std::string SpecialFolderPath(int csidl);
// $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME with their HOME-based defaults.
std::string XdgDataHome();
std::string XdgCacheHome();
std::string XdgConfigHome();
// An XDG user dir ("DESKTOP", "DOCUMENTS"...) from $XDG_CONFIG_HOME/user-dirs.dirs, with
// $HOME expanded; `fallback` (relative to HOME) when the file does not name it.
std::string XdgUserDir(const std::string& name, const std::string& fallback);
} // namespace hv::shell
