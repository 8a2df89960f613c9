// Private-profile (INI) files: "[section]" lines, "key=value" lines, ';' or '#' comments.
// Reading never changes a file; writing keeps every line it does not touch, and replaces
// the file as a whole (temporary file in the same folder, synced, renamed over it).
#include "platform/registry/internal.h"

#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

using hv::registry::detail::FoldName;

namespace {

std::string_view Trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view TrimRight(std::string_view s) {
    const size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

enum class Kind { Blank, Comment, Section, Pair, Other };

struct Line {
    std::string text;
    Kind kind = Kind::Other;
    std::string name;  // section or key, trimmed
    std::string fold;  // `name` folded
    std::string value; // trimmed, for pairs
};

Line Classify(std::string text) {
    Line line;
    line.text = std::move(text);
    const std::string_view t = Trim(line.text);
    if (t.empty()) {
        line.kind = Kind::Blank;
    } else if (t[0] == ';' || t[0] == '#') {
        line.kind = Kind::Comment;
    } else if (t[0] == '[') {
        const size_t close = t.find(']');
        line.kind = Kind::Section;
        line.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else if (const size_t eq = t.find('='); eq != std::string_view::npos) {
        line.kind = Kind::Pair;
        line.name = Trim(t.substr(0, eq));
        line.value = Trim(t.substr(eq + 1));
    }
    line.fold = FoldName(line.name);
    return line;
}

struct IniFile {
    std::vector<Line> lines;
    std::string eol = "\n";
};

// Settings files are small; one past these ceilings is not read (nor rewritten), so a file
// handed in can make us neither wait (a FIFO) nor hold much memory (a line costs far more
// held than its bytes).
constexpr size_t kMaxProfileBytes = 1u << 20;
constexpr size_t kMaxProfileLines = 65536;

// nullopt when the file cannot be read (missing, a folder, unreadable, no regular file, over
// the ceilings). A link is followed, as settings files are often linked.
std::optional<IniFile> Load(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real) return std::nullopt;
    std::string data;
    if (hv::files::ReadRegularFile(real.get(), kMaxProfileBytes, &data) != ERROR_SUCCESS) return std::nullopt;
    if (static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) >= kMaxProfileLines) return std::nullopt;
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
    IniFile ini;
    const size_t first_nl = data.find('\n');
    if (first_nl != std::string::npos && first_nl > 0 && data[first_nl - 1] == '\r') ini.eol = "\r\n";
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        std::string text = data.substr(start, end - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        ini.lines.push_back(Classify(std::move(text)));
        start = end + 1;
    }
    return ini;
}

// Index range [begin, end) of the body of each section named `fold`, in file order.
std::vector<std::pair<size_t, size_t>> Sections(const IniFile& ini, const std::string& fold) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i < ini.lines.size(); ++i) {
        if (ini.lines[i].kind != Kind::Section || ini.lines[i].fold != fold) continue;
        size_t end = i + 1;
        while (end < ini.lines.size() && ini.lines[end].kind != Kind::Section)
            ++end;
        out.emplace_back(i + 1, end);
    }
    return out;
}

// The first value of the key in the first section that has it.
std::optional<std::string> Find(const IniFile& ini, const char* section, const char* key) {
    const std::string key_fold = FoldName(Trim(key));
    for (auto [begin, end] : Sections(ini, FoldName(Trim(section))))
        for (size_t i = begin; i < end; ++i)
            if (ini.lines[i].kind == Kind::Pair && ini.lines[i].fold == key_fold) return ini.lines[i].value;
    return std::nullopt;
}

std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

DWORD CopyString(const std::string& s, LPSTR buffer, DWORD size) {
    const size_t n = std::min<size_t>(s.size(), size - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = 0;
    SetLastError(n < s.size() ? ERROR_MORE_DATA : ERROR_SUCCESS);
    return static_cast<DWORD>(n);
}

// Names each followed by a NUL, the list by a second one; truncated, it still ends in two.
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
    std::string list;
    for (const auto& name : names) {
        list += name;
        list.push_back('\0');
    }
    if (size < 2) {
        buffer[0] = 0;
        SetLastError(list.empty() ? ERROR_SUCCESS : ERROR_MORE_DATA);
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = 0;
        if (list.empty()) buffer[1] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(list.size());
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
}

void AddUnique(std::vector<std::string>* names, std::set<std::string>* seen, const Line& line) {
    if (seen->insert(line.fold).second) names->push_back(line.name);
}

// ---- writing --------------------------------------------------------------------------------

// Texts that would make another line, section or key if written as they stand.
bool SafeToWrite(const char* section, const char* key, const char* value) {
    const auto has_break = [](const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; };
    if (has_break(section) || has_break(key) || has_break(value)) return false;
    if (std::strchr(section, ']') || Trim(section).empty()) return false;
    if (key) {
        const std::string_view k = Trim(key);
        if (k.empty() || k.find('=') != std::string_view::npos || k[0] == '[' || k[0] == ';' || k[0] == '#')
            return false;
    }
    return true;
}

std::string Serialise(const IniFile& ini) {
    std::string out;
    for (const auto& line : ini.lines) {
        out += line.text;
        out += ini.eol;
    }
    return out;
}

// Applies the change; false when the file needs no writing.
bool Edit(IniFile* ini, const char* section, const char* key, const char* value) {
    const std::string section_fold = FoldName(Trim(section));
    auto& lines = ini->lines;
    auto sections = Sections(*ini, section_fold);
    if (!key) { // drop every section of that name, its header and body
        for (auto it = sections.rbegin(); it != sections.rend(); ++it)
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(it->first - 1),
                        lines.begin() + static_cast<ptrdiff_t>(it->second));
        return !sections.empty();
    }
    const std::string key_fold = FoldName(Trim(key));
    if (!value) {
        bool changed = false;
        for (auto it = sections.rbegin(); it != sections.rend(); ++it)
            for (size_t i = it->second; i-- > it->first;)
                if (lines[i].kind == Kind::Pair && lines[i].fold == key_fold) {
                    lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
                    changed = true;
                }
        return changed;
    }
    const std::string new_value = std::string(value);
    for (auto [begin, end] : sections)
        for (size_t i = begin; i < end; ++i) {
            if (lines[i].kind != Kind::Pair || lines[i].fold != key_fold) continue;
            // In place, keeping the key's spelling and the spacing around '='.
            const std::string& old = lines[i].text;
            const size_t eq = old.find('=');
            std::string text = old.substr(0, eq + 1);
            if (eq + 1 < old.size() && (old[eq + 1] == ' ' || old[eq + 1] == '\t'))
                text.push_back(old[eq + 1]);
            lines[i] = Classify(text + new_value);
            return true;
        }
    const Line pair = Classify(std::string(Trim(key)) + "=" + new_value);
    if (!sections.empty()) {
        // After the section's last line that is not blank.
        size_t at = sections.front().second;
        while (at > sections.front().first && lines[at - 1].kind == Kind::Blank)
            --at;
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), pair);
        return true;
    }
    if (!lines.empty() && lines.back().kind != Kind::Blank) lines.push_back(Classify(""));
    lines.push_back(Classify("[" + std::string(Trim(section)) + "]"));
    lines.push_back(pair);
    return true;
}

// Serialises writers: threads by the mutex, processes by a lock on the file's folder (the
// file itself is replaced, so it cannot carry the lock).
std::mutex g_write_lock;

struct FolderLock {
    explicit FolderLock(const std::string& dir) : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd >= 0)
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd >= 0) close(fd); // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    int fd;
};

} // namespace

DWORD GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size,
                              LPCSTR file) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        const std::optional<IniFile> ini = file ? Load(file) : std::nullopt;
        if (!section || !key) {
            std::vector<std::string> names;
            std::set<std::string> seen;
            if (ini) {
                if (!section) {
                    for (const auto& line : ini->lines)
                        if (line.kind == Kind::Section) AddUnique(&names, &seen, line);
                } else {
                    for (auto [begin, end] : Sections(*ini, FoldName(Trim(section))))
                        for (size_t i = begin; i < end; ++i)
                            if (ini->lines[i].kind == Kind::Pair) AddUnique(&names, &seen, ini->lines[i]);
                }
            }
            const DWORD n = CopyList(names, buffer, size);
            if (!ini) SetLastError(ERROR_FILE_NOT_FOUND);
            return n;
        }
        const std::optional<std::string> value = ini ? Find(*ini, section, key) : std::nullopt;
        if (value) return CopyString(Unquote(*value), buffer, size);
        const DWORD n = CopyString(std::string(TrimRight(default_value ? default_value : "")), buffer, size);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return n;
    } catch (const std::bad_alloc&) {
        buffer[0] = 0;
        SetLastError(ERROR_OUTOFMEMORY);
        return 0;
    }
}

UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT default_value, LPCSTR file) {
    if (!section || !key || !file) return static_cast<UINT>(default_value);
    try {
        const std::optional<IniFile> ini = Load(file);
        const std::optional<std::string> found = ini ? Find(*ini, section, key) : std::nullopt;
        if (!found) return static_cast<UINT>(default_value);
        const std::string value = Unquote(*found);
        if (value.empty()) return static_cast<UINT>(default_value);
        size_t i = 0;
        bool negative = false;
        if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
        uint32_t n = 0; // wraps like the 32-bit arithmetic callers expect
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            n = n * 10u + static_cast<uint32_t>(value[i] - '0');
        return negative ? 0u - n : n;
    } catch (const std::bad_alloc&) {
        return static_cast<UINT>(default_value);
    }
}

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (!section) {
        // All null: "flush the cache", and there is none.
        if (!key && !value) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!file || !*file || !SafeToWrite(section, key, value)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        // A link keeps pointing at the file it names: the file it names is replaced.
        std::string path = file;
        char resolved[PATH_MAX];
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (!realpath(path.c_str(), resolved)) {
                SetLastError(win32::ErrorFromErrno(errno));
                return FALSE;
            }
            path = resolved;
        }
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        if (slash == std::string::npos) path = "./" + path;

        std::lock_guard<std::mutex> guard(g_write_lock);
        FolderLock folder(dir);
        if (folder.fd < 0) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32::ErrorFromErrno(errno));
            return FALSE;
        }
        DWORD err = ERROR_SUCCESS;
        std::optional<IniFile> ini = Load(path);
        if (!ini) {
            if (access(path.c_str(), F_OK) == 0) err = ERROR_ACCESS_DENIED; // there, but unreadable
            ini.emplace(); // deleting from a missing file changes nothing and makes no file
        }
        if (err == ERROR_SUCCESS && Edit(&*ini, section, key, value))
            err = hv::files::ReplaceFileContents(path, Serialise(*ini), 0666);
        SetLastError(err);
        return err == ERROR_SUCCESS ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
}
