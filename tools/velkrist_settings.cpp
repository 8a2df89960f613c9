/*
 * Keeps the tool's options, filter lists and records in memory, moves them to and from their
 * files, and supplies the lock, log and URL helpers around them. Two tables tie file names to
 * members, so loading and saving walk the same entries. List and record methods take one lock at a
 * time, and file writes happen after the shared lock is released. AppendToLog finds its path
 * through GetVelkristSettings, which prefers a bound object over its own fallback.
 */
#include "tools/velkrist_settings.h"

#include "platform/files/files.h"
#include "platform/win32/utf8.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

// A static inside the function is constructed on first use, so a call made during another file's
// static initialisation still finds it ready.
std::function<std::string(UINT)>& TextLoader() {
    static std::function<std::string(UINT)> loader;
    return loader;
}

std::string LoadText(UINT id) {
    if (TextLoader()) return TextLoader()(id);
    return std::to_string(id);
}

std::string LastErrorText() {
    std::string text;
    GetSystemErrorText(GetLastError(), text);
    return text;
}

struct ListDef {
    CVelkristList CVelkristSettings::*list;
    const char* header;
};
// The position in this table is also the index into m_ListLocks and the order of the sections in
// the file, so the table and the locks must keep the same order.
constexpr ListDef kLists[4] = {
    {&CVelkristSettings::UrlBlacklist, "[UrlBlacklist]"},
    {&CVelkristSettings::UrlExclusion, "[UrlExclusion]"},
    {&CVelkristSettings::TitleBlacklist, "[TitleBlacklist]"},
    {&CVelkristSettings::TitleExclusion, "[TitleExclusion]"},
};

struct IniKey {
    int32_t CVelkristSettings::*value;
    const char* name;
    int32_t defaultValue;
};
// The default applies when LoadIni finds no such key. The members themselves start at 0, so
// KeyDisable is 90 only once an INI file has been loaded or a caller has set it.
constexpr IniKey kIniKeys[11] = {
    {&CVelkristSettings::IeWindowSettings, "IeWindowSettings", 0},
    {&CVelkristSettings::FilterSettings, "FilterSettings", 0},
    {&CVelkristSettings::ClearSettings, "ClearSettings", 0},
    {&CVelkristSettings::Disable, "Disable", 0},
    {&CVelkristSettings::Autorun, "Autorun", 0},
    {&CVelkristSettings::EnableSound, "EnableSound", 0},
    {&CVelkristSettings::ClearAtExit, "ClearAtExit", 0},
    {&CVelkristSettings::WindowSizeThreshold, "WindowSizeThreshold", 0},
    {&CVelkristSettings::KeyDisable, "KeyDisable", 90},
    {&CVelkristSettings::KeyHideIE, "KeyHideIE", 88},
    {&CVelkristSettings::KeyShowIE, "KeyShowIE", 88},
};
constexpr const char* kIniSection = "Velkrist";
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Closes the handle at the end of its scope, on early returns too; a failed open leaves nothing to
// close.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// A write that reports success but stores fewer bytes counts as failed.
bool WriteText(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Formats twice: the first pass only measures, the second fills the string. The argument list is
// copied because the first pass uses it up, and the extra byte in the size is the string's own
// terminator.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

} // namespace

// ---- the lock ------------------------------------------------------------------------------

namespace {
void SleepMilliseconds(DWORD ms) {
    Sleep(ms);
}
// Atomic because the sleeper may be swapped while another thread is waiting on a lock.
std::atomic<VelkristSleeper> g_sleeper{SleepMilliseconds};
// Ten naps make a second, which is what the factor 10 in the lock loops counts on.
void Nap() {
    g_sleeper.load()(100);
}
} // namespace

VelkristSleeper SetVelkristSleeper(VelkristSleeper sleeper) {
    return g_sleeper.exchange(sleeper ? sleeper : SleepMilliseconds);
}

// With a limit of 1 there is one try at once and one after each of the first ten naps; the
// eleventh nap ends in FALSE without another try.
BOOL CReadWriteLock::Acquire(int seconds) {
    if (seconds == 0) {
        m_Section.lock();
        return TRUE;
    }
    if (m_Section.try_lock()) return TRUE;
    if (seconds < 0) return FALSE;
    for (long failed = 1;; ++failed) {
        Nap();
        if (failed >= 10L * seconds + 1) return FALSE;
        if (m_Section.try_lock()) return TRUE;
    }
}

// The mutex is held just long enough to be counted in, so a writer that holds it keeps new readers
// out. UnlockShared takes no mutex, which lets readers leave while a writer is waiting for them.
BOOL CReadWriteLock::LockShared(int seconds) {
    if (!Acquire(seconds)) return FALSE;
    ++m_nReaders;
    m_Section.unlock();
    return TRUE;
}

// Works in two steps: taking the mutex stops new readers, then it waits for the counted ones to
// leave. On success the mutex stays locked, so the same thread must call UnlockExclusive. A thread
// that still holds a shared lock would wait here for itself.
BOOL CReadWriteLock::LockExclusive(int seconds) {
    if (!Acquire(seconds)) return FALSE;
    if (seconds < 0) {
        if (m_nReaders > 0) {
            m_Section.unlock();
            return FALSE;
        }
        return TRUE;
    }
    // This wait has its own limit on top of the one in Acquire: with a limit of 1, up to ten naps
    // there and eleven here. With 0 the naps are not counted and the wait has no end.
    for (long sleeps = 0; m_nReaders > 0;) {
        Nap();
        if (seconds > 0 && ++sleeps >= 10L * seconds + 1) {
            m_Section.unlock();
            return FALSE;
        }
    }
    return TRUE;
}

// ---- the settings object ------------------------------------------------------------------------

CVelkristSettings::CVelkristSettings() {
    char path[MAX_PATH + 1] = {};
    // readlink adds no terminator, so the string is built from the returned length. If it fails
    // the path is empty, and the files become the relative names ".ini", ".flt" and ".log".
    const ssize_t n = readlink("/proc/self/exe", path, MAX_PATH);
    BuildPaths(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string());
}

CVelkristSettings::CVelkristSettings(const std::string& modulePath) {
    BuildPaths(modulePath);
}

void CVelkristSettings::BuildPaths(const std::string& modulePath) {
    m_strModulePath = modulePath;
    for (CReadWriteLock& lock : m_ListLocks)
        lock.Init();
    m_RecordsLock.Init();
    const size_t slash = modulePath.rfind('/');
    // The folder keeps its closing slash: "/opt/tool/app" gives "/opt/tool/".
    m_strFolder = slash == std::string::npos ? std::string() : modulePath.substr(0, slash + 1);
    // Programs here usually have no extension: then the suffix is appended, never put in
    // place of the whole path (which would leave "ini" relative to the working folder).
    const size_t dot = modulePath.rfind('.');
    // A dot counts only after the last slash: "/opt/app.exe" gives "/opt/app.ini", while
    // "/opt/v1.2/app" gives "/opt/v1.2/app.ini".
    const std::string stem = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                                 ? modulePath + "."
                                 : modulePath.substr(0, dot + 1);
    m_strIniPath = stem + "ini";
    m_strFilterPath = stem + "flt";
    m_strLogPath = stem + "log";
}

CVelkristSettings::~CVelkristSettings() {
    ClearRecords();
}

// A key missing from the file sets its member to the table's default, not to the value it had
// before.
void CVelkristSettings::LoadIni(const std::string& fileName) {
    for (const IniKey& k : kIniKeys)
        this->*k.value =
            static_cast<int32_t>(GetPrivateProfileInt(kIniSection, k.name, k.defaultValue, fileName.c_str()));
}

void CVelkristSettings::SaveIni(const std::string& fileName) {
    for (const IniKey& k : kIniKeys)
        WritePrivateProfileString(kIniSection, k.name,
                                  Format("%ld", static_cast<long>(this->*k.value)).c_str(), fileName.c_str());
}

// Reads the whole file before touching a list, so a reported read error leaves all four as they
// were. Entries are merged into what is already there: emplace keeps the flag of a text the list
// holds.
BOOL CVelkristSettings::LoadLists(const char* fileName, std::string* errorText) {
    if (!fileName) return FALSE;
    std::string error;
    std::string text;
    {
        // The inner block closes the file before the parsing starts, and the error text is fetched
        // inside it, before closing the handle could change the last error.
        Handle file(CreateFile(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        LARGE_INTEGER size{};
        if (!file.ok() || !GetFileSizeEx(file.h, &size)) {
            error = LastErrorText();
        } else {
            try {
                text.resize(static_cast<size_t>(size.QuadPart));
            } catch (const std::exception&) {
                error = LoadText(248);
            }
            DWORD got = 0;
            if (error.empty() &&
                (!ReadFile(file.h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                 got != text.size()))
                error = LastErrorText();
        }
    }
    if (!error.empty()) {
        if (errorText) *errorText = error;
        return FALSE;
    }
    for (int i = 0; i < 4; ++i) {
        CVelkristList& list = this->*kLists[i].list;
        // A limit of 0 waits until the lock is free and cannot fail, so the result is not tested
        // here or in the methods below.
        m_ListLocks[i].LockExclusive(0);
        // The header counts only as a whole line: an entry that reads like one is an entry.
        const std::string header = std::string(kLists[i].header) + "\r\n";
        size_t at = text.find(header);
        // A saved entry "1 [UrlBlacklist]" matches at its third character, after a space and not a
        // line feed, so the search moves on.
        while (at != std::string::npos && at > 0 && text[at - 1] != '\n')
            at = text.find(header, at + 1);
        if (at != std::string::npos) {
            at += header.size();
            for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
                const std::string line = text.substr(at, end - at);
                // An entry needs a flag, a separator and at least one character: "1 example.com"
                // gives the text "example.com" with flag 1. The next section's header starts with
                // "[" and so ends the loop.
                if (line.size() < 3 || (line[0] != '1' && line[0] != '0')) break;
                list.emplace(line.substr(2), line[0] - '0');
            }
        }
        m_ListLocks[i].UnlockExclusive();
    }
    return TRUE;
}

BOOL CVelkristSettings::SaveLists(const char* fileName, std::string* errorText) {
    if (!fileName) return FALSE;
    // CREATE_ALWAYS empties an existing file, so entries removed from a list do not survive in it.
    Handle file(CreateFile(fileName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.ok()) {
        if (errorText) *errorText = LastErrorText();
        return FALSE;
    }
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        // The section is built under the lock and written after it, so a slow disk does not hold
        // up a writer. Each list is locked separately, so the file is not one snapshot of all
        // four.
        m_ListLocks[i].LockShared(0);
        std::string out = std::string(kLists[i].header) + "\r\n";
        for (const auto& [entry, flag] : this->*kLists[i].list)
            out += Format("%d %s\r\n", flag ? 1 : 0, entry.c_str());
        m_ListLocks[i].UnlockShared();
        // WriteText stands on the left so that later sections are still written after one has
        // failed.
        ok = WriteText(file.h, out) && ok;
    }
    // A write that fails is reported, not passed off as saved.
    if (!ok && errorText) *errorText = LastErrorText();
    return ok ? TRUE : FALSE;
}

namespace {
// An entry is one line of the list file: a line break in it would be read back as another
// entry, an empty text is saved as a line too short to be one (reading stops there and loses
// the rest of the section), and a NUL would cut the saved text short.
bool IsOneLine(const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; built from the plain literal, the set
    // would end before it.
    return !text.empty() && text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}
} // namespace

// The caller must pass the lock that belongs to the list, as nothing here ties the two together. A
// text already present gives FALSE and keeps its flag; any nonzero flag is stored as 1.
BOOL CVelkristSettings::AddListEntry(CVelkristList& list, CReadWriteLock& lock, const std::string& text,
                                     int flag) {
    if (!IsOneLine(text)) return FALSE;
    lock.LockExclusive(0);
    const bool inserted = list.emplace(text, flag ? 1 : 0).second;
    lock.UnlockExclusive();
    return inserted;
}

BOOL CVelkristSettings::RemoveListEntry(CVelkristList& list, CReadWriteLock& lock, const std::string& text) {
    lock.LockExclusive(0);
    const bool removed = list.erase(text) > 0;
    lock.UnlockExclusive();
    return removed;
}

// Changes existing entries only: an unknown text gives FALSE and is not added.
BOOL CVelkristSettings::SetListEntryFlag(CVelkristList& list, CReadWriteLock& lock, const std::string& text,
                                         int flag) {
    if (!IsOneLine(text)) return FALSE;
    lock.LockExclusive(0);
    auto it = list.find(text);
    if (it != list.end()) it->second = flag ? 1 : 0;
    lock.UnlockExclusive();
    return it != list.end();
}

BOOL CVelkristSettings::SaveRecords(const char* fileName, std::string* errorText) {
    if (!fileName) return FALSE;
    Handle file(CreateFile(fileName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.ok()) {
        if (errorText) *errorText = LastErrorText();
        return FALSE;
    }
    // The names are fetched before the lock is taken, so the loader does not run while the records
    // are locked.
    const std::string kinds[3] = {LoadText(260), LoadText(261), LoadText(262)};
    std::string out;
    m_RecordsLock.LockShared(0);
    for (const auto& r : Records) {
        // A kind outside 0 to 2 is written as empty text, which leaves two spaces in a row.
        // Binding the reference keeps that temporary string alive until the end of the loop body.
        const std::string& kind = r->kind >= 0 && r->kind < 3 ? kinds[r->kind] : std::string();
        out += Format("%d-%02d-%02d %02d:%02d:%02d %s %s %s %s\r\n", r->year, r->month, r->day, r->hour,
                      r->minute, r->second_, r->first.c_str(), r->second.c_str(), kind.c_str(),
                      r->third.c_str());
    }
    m_RecordsLock.UnlockShared();
    if (!WriteText(file.h, out)) {
        if (errorText) *errorText = LastErrorText();
        return FALSE;
    }
    return TRUE;
}

// Destroys the records along with their pointers, so a record pointer must not be used beyond the
// shared lock it was read under.
void CVelkristSettings::ClearRecords() {
    m_RecordsLock.LockExclusive(0);
    Records.clear();
    m_RecordsLock.UnlockExclusive();
}

BOOL CVelkristSettings::UpdateAutorun() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                       nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    LONG rc;
    // Zero removes the start-up value and anything else writes the program's path. The size
    // includes the terminating NUL, which a REG_SZ value is expected to carry.
    if (Autorun == 0)
        rc = RegDeleteValue(key, "Velkrist");
    else
        rc = RegSetValueEx(key, "Velkrist", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_strModulePath.c_str()),
                           static_cast<DWORD>(m_strModulePath.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

namespace {
std::atomic<CVelkristSettings*> g_boundSettings{nullptr};
} // namespace

// The binding is looked up on every call, so a reference taken before BindVelkristSettings still
// names the earlier object.
CVelkristSettings& GetVelkristSettings() {
    if (CVelkristSettings* bound = g_boundSettings.load()) return *bound;
    static CVelkristSettings settings;
    return settings;
}

void BindVelkristSettings(CVelkristSettings* settings) {
    g_boundSettings.store(settings);
}

// The function object is replaced without a lock, so this belongs at a time when no other thread
// is loading texts.
void SetVelkristTextLoader(std::function<std::string(UINT id)> loader) {
    TextLoader() = std::move(loader);
}

// ---- free functions ---------------------------------------------------------------------------

BOOL AppendToLog(const char* text) {
    // One lock for the whole process, so texts from two threads do not mix in the file.
    static CReadWriteLock lock;
    if (!text) return FALSE;
    lock.LockExclusive(0);
    BOOL ok = FALSE;
    {
        // The block closes the file before the lock is released; the next caller's open would
        // otherwise meet a handle that shares reading only.
        Handle file(CreateFile(GetVelkristSettings().m_strLogPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr));
        if (file.ok()) {
            LARGE_INTEGER zero{};
            // OPEN_ALWAYS keeps an existing file and starts at its beginning, so without this move
            // the new text would overwrite the old.
            SetFilePointerEx(file.h, zero, nullptr, FILE_END);
            WriteText(file.h, text);
            ok = TRUE;
        }
    }
    lock.UnlockExclusive();
    return ok;
}

void GetSystemErrorText(DWORD code, std::string& text) {
    text = win32::ErrorText(code);
    // Searching backwards from position 0 tests the start of the text alone; a message with these
    // words further in is kept.
    if (text.rfind("Unknown error ", 0) == 0) text.clear();
}

BOOL HexPairToByte(const char* pair, BYTE* out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // The second character is read only after a valid first one, so a string that ends at the
    // first is not read past its NUL. "4f" gives 4 * 16 + 15 = 79.
    const int hi = nibble(pair[0]), lo = hi < 0 ? -1 : nibble(pair[1]);
    if (hi < 0 || lo < 0) return FALSE;
    *out = static_cast<BYTE>(hi << 4 | lo);
    return TRUE;
}

void DecodeUrlText(const char* text, std::string& result) {
    result.clear();
    if (!text) return;
    const size_t n = std::strlen(text);
    // A run of %u units is UTF-16 text (a pair of them one character); in the multibyte form
    // of our code page (UTF-8) a lone surrogate becomes U+FFFD.
    std::u16string units;
    auto flush_units = [&] {
        result += win32::Utf16ToUtf8(units);
        units.clear();
    };
    for (size_t i = 0; i < n;) {
        BYTE hi, lo;
        if (text[i] == '%' && text[i + 1] == 'u' && n - i >= 6 && HexPairToByte(text + i + 2, &hi) &&
            HexPairToByte(text + i + 4, &lo)) {
            // For "%uD83D%uDE00" the two units wait here and are converted together into one
            // character; converted singly, each would be a lone surrogate.
            units.push_back(static_cast<char16_t>(hi << 8 | lo));
            i += 6;
            continue;
        }
        // Units still waiting must go out before the next plain byte, or the characters would
        // change order.
        flush_units();
        // The byte is added as it is, so "%C3%A9" becomes the two UTF-8 bytes of one character. A
        // short "%4" at the end fails the length test and is copied unchanged.
        if (text[i] == '%' && n - i >= 3 && HexPairToByte(text + i + 1, &hi)) {
            result += static_cast<char>(hi);
            i += 3;
        } else {
            result += text[i++];
        }
    }
    // Writes out a run of units that reaches the end of the text.
    flush_units();
}

int MakeFileUrl(const char* path, std::string& result) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    // A native absolute path brings its own leading "/".
    result = (!p.empty() && p[0] == '/' ? "file://" : "file:///") + p;
    return static_cast<int>(result.size());
}
