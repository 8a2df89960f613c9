/*
 * Splits a path or a whole command line into directory, name, extension and arguments, and answers
 * path, file and switch queries from those parts. Parse is the single entry for new text and
 * resets the object first, which also drops the directory components, volume label and switches
 * worked out on demand. Arguments exist in two forms, the text and the list of switches:
 * ParseSwitches builds the list from the text when first needed, and edits to the list clear the
 * text so that GetSwitch can rebuild it. File queries go to the system by the path put together
 * from the parts.
 */
#include "shared/core/path_name.h"

#include "platform/files/drives.h"
#include "shared/core/os_version.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Only spaces are trimmed, not tabs or line ends; a text of nothing but spaces becomes empty.
std::string TrimLeft(const std::string& s) {
    const size_t p = s.find_first_not_of(' ');
    return p == std::string::npos ? std::string() : s.substr(p);
}

std::string Trim(const std::string& s) {
    const std::string left = TrimLeft(s);
    const size_t p = left.find_last_not_of(' ');
    return p == std::string::npos ? std::string() : left.substr(0, p + 1);
}

std::string RemoveAll(const std::string& s, char c, bool* removed) {
    std::string out;
    for (char ch : s)
        if (ch != c) out.push_back(ch);
    if (removed) *removed = out.size() != s.size();
    return out;
}

// The program part and the argument text of a command line: the first space outside
// double quotes ends the program part.
void SplitCommandLine(const std::string& text, std::string* program, std::string* arguments) {
    // Each quote toggles the state and stays in the program part, where Unquote can find it. For
    // "/opt/my app/run" -x 1 with its quotes, the program is the quoted path and the arguments are
    // -x 1.
    bool quoted = false;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == ' ' && !quoted)
            break;
    }
    *arguments = i < text.size() ? text.substr(i + 1) : std::string();
    *program = text.substr(0, i);
    // Trailing spaces can remain only when a quote was never closed, since any space outside
    // quotes has already ended the loop.
    const size_t end = program->find_last_not_of(' ');
    program->resize(end == std::string::npos ? 0 : end + 1);
}

// Strips one pair, and only when both ends have a quote; the size test keeps a lone quote from
// counting as both.
std::string Unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// An argument as a command line writes it: in double quotes when it holds a space.
std::string QuoteArgument(const std::string& arg) {
    return arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg;
}

} // namespace

// Empty text stays empty, because adding a slash would turn "no directory" into the root. Either
// kind of slash counts as already present.
std::string AddTrailingSlash(const std::string& text, BOOL forward) {
    if (text.empty() || text.back() == '/' || text.back() == '\\') return text;
    return text + (forward ? '/' : '\\');
}

// Removes a single slash at most: "/a//" becomes "/a/", and "/" becomes empty.
std::string RemoveTrailingSlash(const std::string& text) {
    if (!text.empty() && (text.back() == '/' || text.back() == '\\')) return text.substr(0, text.size() - 1);
    return text;
}

// ---- PathSwitch -----------------------------------------------------------------------------------

void PathSwitch::SetName(const std::string& text) {
    // Markers are removed wherever they stand, not just in front: "--dry-run" is stored as
    // "dryrun" with prefix '-'. With both kinds present '-' wins, as it is tested last, and with
    // neither the prefix keeps its earlier value.
    bool removed = false;
    std::string name = RemoveAll(text, '/', &removed);
    if (removed) m_cPrefix = '/';
    name = RemoveAll(name, '-', &removed);
    if (removed) m_cPrefix = '-';
    m_strName = RemoveAll(name, ' ', nullptr);
}

// Each part brings its own leading space so that several switches can be joined directly;
// GetSwitch trims the first. Name log with value my file and prefix '-' gives -log "my file", and
// an entry without a name writes just its value.
std::string PathSwitch::ToText() const {
    std::string text;
    if (!m_strName.empty()) text += std::string(" ") + m_cPrefix + m_strName;
    if (!m_strValue.empty()) text += " " + QuoteArgument(m_strValue);
    return text;
}

// ---- CPathName ------------------------------------------------------------------------------------

CPathName::CPathName(const std::string& text, BOOL asDirectory, BOOL isCommandLine) {
    Parse(text, asDirectory, isCommandLine);
}

// Source 0 takes the command line of this process and 1 the path of its executable. For another
// value, or when the link cannot be read, nothing is parsed.
CPathName::CPathName(int source) {
    if (source == 0) {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string line;
        size_t start = 0;
        // The kernel separates the arguments with zero bytes. They are joined with spaces, quoting
        // those that hold one, so that Parse finds the same boundaries again.
        while (start < raw.size()) {
            size_t end = raw.find('\0', start);
            if (end == std::string::npos) end = raw.size();
            if (!line.empty()) line += ' ';
            line += QuoteArgument(raw.substr(start, end - start));
            start = end + 1;
        }
        Parse(line, FALSE, TRUE);
    } else if (source == 1) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) Parse(exe.string(), FALSE, FALSE);
    }
}

// The text is taken as a plain path, so its spaces belong to the path and any earlier arguments
// are dropped.
CPathName& CPathName::operator=(const std::string& text) {
    Parse(text, FALSE, FALSE);
    return *this;
}

void CPathName::Parse(const std::string& text, BOOL asDirectory, BOOL isCommandLine) {
    // Every part starts afresh, so nothing of an earlier path survives an empty one.
    *this = CPathName();
    // Kept exactly as given, quotes and arguments included, for GetPath with asGiven.
    m_strSource = text;

    std::string path = text;
    if (isCommandLine) SplitCommandLine(text, &path, &m_strArguments);
    path = Unquote(path);
    if (path.empty()) return;

    // The directory keeps its final slash, which lets GetPath join the parts directly and lets
    // SplitDirectory find the end of the last component.
    const size_t slash = path.rfind('/');
    m_strDirectory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);

    if (asDirectory) {
        // The whole last component names a folder, dots and all.
        if (!file.empty()) m_strDirectory = AddTrailingSlash(AddTrailingSlash(m_strDirectory) + file);
    } else {
        // A leading dot belongs to the name: ".profile" has no extension.
        const size_t first = file.find_first_not_of('.');
        // The last dot separates the extension only if it comes after the first other character.
        // "b.c.txt" gives "b.c" and "txt"; ".profile" has its dot at 0 and its first letter at 1,
        // so it stays whole, and ".." has no other character at all.
        const size_t dot = file.rfind('.');
        if (first != std::string::npos && dot != std::string::npos && dot > first) {
            m_strName = file.substr(0, dot);
            m_strExtension = RemoveAll(file.substr(dot + 1), '.', nullptr);
        } else {
            m_strName = file;
        }
    }
    m_bRelative = path.front() != '/';
}

std::string CPathName::GetExtensionWithDot() const {
    return m_strExtension.empty() ? std::string() : "." + m_strExtension;
}

std::string CPathName::GetFileName() const {
    return m_strName + GetExtensionWithDot();
}

std::string CPathName::GetDirectory() const {
    return m_strDrive + m_strDirectory;
}

// Works once per parsed path and keeps the result in m_Components. Code that changes
// m_strDirectory without going through Parse must clear that list, or the old components stay.
void CPathName::SplitDirectory() {
    if (m_strDirectory.empty() || !m_Components.empty()) return;
    // Absolute paths skip their leading slash ("//" for a share); relative ones start at 0.
    size_t start = m_strDirectory.find_first_not_of('/');
    while (start != std::string::npos && start < m_strDirectory.size()) {
        const size_t end = m_strDirectory.find('/', start);
        if (end == std::string::npos) break;
        // Skips the empty piece between doubled slashes: "/usr//lib/" gives "usr" and "lib".
        if (end > start) m_Components.push_back(m_strDirectory.substr(start, end - start));
        start = end + 1;
    }
}

int CPathName::GetDirectoryCount() {
    SplitDirectory();
    return static_cast<int>(m_Components.size());
}

// A negative index asks for the whole directory, and one past the end gives empty text.
std::string CPathName::GetDirectoryComponent(int i) {
    SplitDirectory();
    if (i < 0) return m_strDirectory;
    if (i < static_cast<int>(m_Components.size())) return m_Components[static_cast<size_t>(i)];
    return {};
}

// Unless asGiven is set, the path is put together from the parsed parts, so quotes that Parse
// stripped are absent and the result can go straight to file calls.
std::string CPathName::GetPath(BOOL withArguments, BOOL asGiven) const {
    std::string path = asGiven ? m_strSource : GetDirectory() + GetFileName();
    if (withArguments) {
        const std::string arguments = const_cast<CPathName*>(this)->GetArguments();
        if (!arguments.empty()) path += " " + arguments;
    }
    return path;
}

// The reference is to a member that the next call overwrites, so copy the text to keep it. The
// parameter is ignored, and a relative path stays relative.
const std::string& CPathName::GetFullPath(const char*) {
    m_strFullPath = GetPath(FALSE, FALSE);
    return m_strFullPath;
}

// No shortening takes place: the path comes back unchanged if something exists there, and empty
// otherwise.
std::string CPathName::GetShortPath() const {
    const std::string path = GetPath(FALSE, FALSE);
    if (path.empty() || GetFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return path;
}

// Meant for relative paths only; an absolute one gives empty text. "../etc/x.ini" on "/srv/app"
// gives "/srv/etc/x.ini". The dots are resolved in the text alone, without following symbolic
// links.
std::string CPathName::GetAbsolutePath(const std::string& baseFolder) const {
    const std::string path = GetPath(FALSE, FALSE);
    if (!m_bRelative || baseFolder.empty() || path.empty()) return {};
    return std::filesystem::path(AddTrailingSlash(baseFolder) + path).lexically_normal().string();
}

// The reverse of GetAbsolutePath, for absolute paths only: "/srv/etc/x.ini" seen from "/srv/app"
// is "../etc/x.ini". A relative fromFolder shares no root with the path, so the result is empty.
std::string CPathName::GetRelativePath(const std::string& fromFolder) const {
    const std::string path = GetPath(FALSE, FALSE);
    if (m_bRelative || path.empty() || fromFolder.empty()) return {};
    const std::filesystem::path to = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path from = std::filesystem::path(AddTrailingSlash(fromFolder)).lexically_normal();
    std::string relative = to.lexically_relative(from).string();
    if (relative.rfind("./", 0) == 0) relative.erase(0, 2);
    if (!HasFileName()) relative = AddTrailingSlash(relative);
    return relative;
}

// Tests that the system knows the path, not what kind of entry it is. A path without a file part
// is FALSE even if its folder exists.
BOOL CPathName::FileExists() const {
    return HasFileName() && GetFileAttributes(GetPath(FALSE, FALSE).c_str()) != INVALID_FILE_ATTRIBUTES;
}

BOOL CPathName::DirectoryExists() const {
    const std::string directory = GetDirectory();
    return !directory.empty() && GetFileAttributes(directory.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The first label found is kept and returned from then on, whatever serverForShare says in later
// calls. An empty label is not remembered and is asked for again.
std::string CPathName::GetVolumeLabel(BOOL serverForShare) {
    if (!m_strVolumeLabel.empty() || m_bRelative || m_strDirectory.empty()) return m_strVolumeLabel;
    SplitDirectory();
    const bool share = m_strDirectory.rfind("//", 0) == 0 && m_Components.size() > 1;
    if (share && serverForShare) {
        m_strVolumeLabel = m_Components[0];
        return m_strVolumeLabel;
    }
    // A share is queried at its root: "//srv/data/x/" becomes "//srv/data/". Two components are
    // needed for that, which the test for share ensures.
    const std::string root = share ? "//" + m_Components[0] + "/" + m_Components[1] + "/" : GetDirectory();
    char label[256] = {};
    if (GetVolumeInformation(root.c_str(), label, 255, nullptr, nullptr, nullptr, nullptr, 0))
        m_strVolumeLabel = label;
    return m_strVolumeLabel;
}

// Clears the stored information before trying, so after a failure callers see zeros rather than
// the values of an earlier call. The handle is closed whether or not the query succeeds.
BOOL CPathName::RefreshFileInfo() {
    m_FileInfo = BY_HANDLE_FILE_INFORMATION{};
    const std::string path = GetPath(FALSE, FALSE);
    if (path.empty()) return FALSE;
    HANDLE file = CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_READONLY,
                             nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    const BOOL ok = GetFileInformationByHandle(file, &m_FileInfo);
    CloseHandle(file);
    if (!ok) m_FileInfo = BY_HANDLE_FILE_INFORMATION{};
    return ok;
}

// Opens the file afresh on each call. The high half is widened before the shift, so high 1 and low
// 5 give 4294967301; on failure the size is 0.
BOOL CPathName::GetFileSize(ULONGLONG* size) {
    const BOOL ok = RefreshFileInfo();
    *size = (static_cast<ULONGLONG>(m_FileInfo.nFileSizeHigh) << 32) | m_FileInfo.nFileSizeLow;
    return ok;
}

BOOL CPathName::GetFileTime(FILETIME* localTime, int which) {
    *localTime = FILETIME{};
    if (!RefreshFileInfo()) return FALSE;
    // 0 selects creation and 2 the last write; any other number gives the last access.
    const FILETIME& utc = which == 0   ? m_FileInfo.ftCreationTime
                          : which == 2 ? m_FileInfo.ftLastWriteTime
                                       : m_FileInfo.ftLastAccessTime;
    return FileTimeToLocalFileTime(&utc, localTime);
}

// ---- switches -------------------------------------------------------------------------------------

void CPathName::AddSwitch(const std::string& name, const std::string& value) {
    PathSwitch s;
    s.SetName(name);
    s.m_strValue = value;
    m_Switches.push_back(std::move(s));
}

// Each round takes one token or quoted text off the front. For -f "my file" /v out.txt, -f waits
// in name until the quoted value completes the pair, then /v pairs with out.txt. A value with no
// name waiting becomes an entry with an empty name.
void CPathName::ParseSwitches() {
    if (m_strArguments.empty() || !m_Switches.empty()) return;
    // The added space gives the last token a separator to end at, like the others.
    std::string rest = Trim(m_strArguments) + " ";
    std::string name, value;
    for (;;) {
        const size_t p = rest.find_first_of(" \"");
        if (p == std::string::npos) break;
        size_t next;
        if (rest[p] == ' ') {
            const std::string token = rest.substr(0, p);
            if (!token.empty() && (token[0] == '/' || token[0] == '-')) {
                // Another switch arrived before any value, so the waiting one is stored with an
                // empty value.
                if (!name.empty()) {
                    AddSwitch(name, value);
                    name.clear();
                    value.clear();
                }
                name = token;
            } else {
                value = token;
            }
            next = p + 1;
        } else {
            const size_t q = rest.find('"', p + 1);
            if (q == std::string::npos) break;
            // Quoted text is a value even if it starts with '-' or '/', as the prefix test applies
            // to bare tokens only.
            value = rest.substr(p + 1, q - p - 1);
            next = q + 1;
        }
        if (!value.empty()) {
            AddSwitch(name, value);
            name.clear();
            value.clear();
        }
        rest = TrimLeft(rest.substr(next));
    }
    // Stores a final switch that had no value, also when an unclosed quote ended the loop.
    if (!name.empty()) AddSwitch(name, value);
}

int CPathName::GetSwitchCount() {
    ParseSwitches();
    return static_cast<int>(m_Switches.size());
}

std::string CPathName::GetSwitch(int i, BOOL name) {
    ParseSwitches();
    // A negative index asks for the whole argument text, rebuilt here if an edit of the switches
    // has cleared it.
    if (i < 0) {
        if (m_strArguments.empty()) {
            std::string text;
            for (const PathSwitch& s : m_Switches)
                text += s.ToText();
            m_strArguments = TrimLeft(text);
        }
        return m_strArguments;
    }
    if (i < static_cast<int>(m_Switches.size()))
        return name ? m_Switches[static_cast<size_t>(i)].m_strName
                    : m_Switches[static_cast<size_t>(i)].m_strValue;
    return {};
}

// The name goes through SetName like the stored ones, so "/LOG", "-log" and "log" find the same
// switch. The first of several duplicates is returned, and an empty name matches nothing, not even
// entries without a name.
int CPathName::FindSwitch(const std::string& name) {
    ParseSwitches();
    PathSwitch probe;
    probe.SetName(name);
    if (probe.m_strName.empty()) return -1;
    for (size_t i = 0; i < m_Switches.size(); ++i)
        if (CompareNoCaseMb(m_Switches[i].m_strName.c_str(), probe.m_strName.c_str()) == 0)
            return static_cast<int>(i);
    return -1;
}

void CPathName::SetArguments(const std::string& text) {
    // Without this ParseSwitches would find a filled list and never read the new text.
    m_Switches.clear();
    m_strArguments = text;
}

void CPathName::SetSwitch(const std::string& name, const std::string& value) {
    // FindSwitch also parses pending argument text, which must happen before the text is cleared
    // below, or the other switches would be lost. A found switch keeps its spelling and prefix.
    const int found = FindSwitch(name);
    if (found >= 0) {
        m_Switches[static_cast<size_t>(found)].m_strValue = value;
    } else {
        PathSwitch s;
        s.SetName(name);
        s.m_strValue = value;
        m_Switches.push_back(std::move(s));
    }
    m_strArguments.clear(); // rebuilt from the switches when next asked for
}

void CPathName::RemoveSwitch(int i) {
    ParseSwitches();
    if (i < 0 || i >= static_cast<int>(m_Switches.size())) return;
    m_Switches.erase(m_Switches.begin() + i);
    // Matters most when the last switch goes: with the list empty, leftover text would be parsed
    // again and bring the removed switch back.
    m_strArguments.clear();
}
