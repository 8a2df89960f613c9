/*
 * Turns CSIDL numbers into paths under the user's home and XDG directories, and formats byte
 * counts as short size texts. The path lookups build on each other: the home directory feeds the
 * XDG bases, these feed the user-dirs file and the folder table, and SHGetSpecialFolderPath copies
 * the result into the caller's buffer. Nothing is cached, so each call sees the current
 * environment and file.
 */
#include "platform/shell/shell.h"

#include "platform/files/locations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace hv::shell {
namespace {

// An empty HOME counts as unset; the password entry of the effective user comes next, then the
// root directory.
std::string Home() {
    if (const char* home = getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// An XDG base variable counts only when it holds an absolute path, as the XDG base-directory rules ask.
std::string XdgBase(const char* variable, const char* fallback) {
    if (const char* v = getenv(variable); v && v[0] == '/') return v;
    return Home() + "/" + fallback;
}

} // namespace

std::string XdgDataHome() {
    return XdgBase("XDG_DATA_HOME", ".local/share");
}
std::string XdgCacheHome() {
    return XdgBase("XDG_CACHE_HOME", ".cache");
}
std::string XdgConfigHome() {
    return XdgBase("XDG_CONFIG_HOME", ".config");
}

std::string XdgUserDir(const std::string& name, const std::string& fallback) {
    // Lines look like XDG_DESKTOP_DIR="$HOME/Desktop"; only "$HOME/..." and absolute paths
    // are valid values.
    std::ifstream in(XdgConfigHome() + "/user-dirs.dirs");
    const std::string key = "XDG_" + name + "_DIR=";
    std::string line;
    // The first line with a usable value wins; a matching line with any other value is passed
    // over. A missing file yields no lines and so ends at the fallback.
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Cutting the five characters of "$HOME" keeps the slash, so "$HOME/Desktop" becomes the
        // home directory plus "/Desktop".
        if (value.compare(0, 5, "$HOME") == 0) return Home() + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
    }
    return Home() + "/" + fallback;
}

std::string SpecialFolderPath(int csidl) {
    // The create flag is masked off because it may be combined with the folder number; acting on
    // it is left to SHGetSpecialFolderPath.
    switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
        return XdgUserDir("DESKTOP", "Desktop");
    case CSIDL_PERSONAL:
        return XdgUserDir("DOCUMENTS", "Documents");
    case CSIDL_PROGRAMS:
        // Where the desktop's menus find the user's own entries.
        return XdgDataHome() + "/applications";
    case CSIDL_APPDATA:
        return XdgConfigHome();
    case CSIDL_LOCAL_APPDATA:
        return XdgDataHome();
    case CSIDL_FAVORITES:
        return XdgDataHome() + "/halvorn/inet/Favorites";
    case CSIDL_RECENT:
        return XdgDataHome() + "/halvorn/Recent";
    case CSIDL_NETHOOD:
        return XdgDataHome() + "/halvorn/NetHood";
    case CSIDL_INTERNET_CACHE:
        return XdgCacheHome() + "/halvorn/inet/Cache";
    case CSIDL_COOKIES:
        return XdgDataHome() + "/halvorn/inet/Cookies";
    case CSIDL_HISTORY:
        return XdgDataHome() + "/halvorn/inet/History";
    default:
        // The empty result marks an unknown number, which SHGetSpecialFolderPath reports as an
        // invalid parameter.
        return {};
    }
}

} // namespace hv::shell

BOOL SHGetSpecialFolderPath(HWND, LPSTR path, int csidl, BOOL create) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared first, so every failure below leaves the caller an empty string.
    path[0] = '\0';
    const std::string folder = hv::shell::SpecialFolderPath(csidl);
    // A length equal to MAX_PATH is refused too, since the NUL needs the last place.
    if (folder.empty() || folder.size() >= MAX_PATH) {
        SetLastError(folder.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if ((create || (csidl & CSIDL_FLAG_CREATE)) && !hv::locations::EnsureDirectory(folder, 0700)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return TRUE;
}

LPSTR StrFormatByteSize64(int64_t bytes, LPSTR buffer, UINT size) {
    if (!buffer || size == 0) return buffer;
    char text[32];
    // Negative counts also take this branch, so the unsigned arithmetic below sees only values
    // from 1000 up.
    if (bytes < 1000) {
        snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else {
        static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
        // Whole hundredths of the unit, so that the digits are cut, never rounded up.
        unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 100;
        int unit = 0;
        scaled /= 1024;
        // Moves to the next unit at 1000.00, not 1024, so at most three whole digits are shown:
        // 1047552 bytes (1023 KB) gives 102300 hundredths, then 99, printed as "0.99 MB".
        while (scaled >= 100000 && unit < 5) {
            scaled /= 1024;
            ++unit;
        }
        const unsigned long long hundredths = static_cast<unsigned long long>(scaled);
        // Three digits are kept from 1.00 up: 1536 bytes give 150 and "1.50 KB", 12345 give 1205
        // and "12.0 KB", 123456 give 12056 and "120 KB".
        if (hundredths < 1000)
            snprintf(text, sizeof text, "%llu.%02llu %s", hundredths / 100, hundredths % 100, kUnits[unit]);
        else if (hundredths < 10000)
            snprintf(text, sizeof text, "%llu.%llu %s", hundredths / 100, hundredths % 100 / 10, kUnits[unit]);
        else
            snprintf(text, sizeof text, "%llu %s", hundredths / 100, kUnits[unit]);
    }
    // A text too long for the buffer is cut to size - 1 characters and still ends with a NUL.
    snprintf(buffer, size, "%s", text);
    return buffer;
}
