// A file path or a whole command line split into its parts (directory and its components,
// name, extension, arguments and the switches in them), rebuilt from them, and questions
// about the file on disk. Paths are native POSIX paths: "/" separates, names are
// case-sensitive, a leading dot belongs to the name ("/home/u/.profile" has no
// extension), and there is no drive part. A path that begins with "//" is taken as a
// network share, "//server/share/...".
#pragma once

#include "platform/files/files.h"

#include <string>
#include <vector>

class PathSwitch {
public:
    PathSwitch() = default;
    virtual ~PathSwitch() = default;

    // The name without its prefix characters and spaces; the prefix becomes "/" when the
    // text held a "/", then "-" when it held a "-".
    void SetName(const std::string& text);
    // " " prefix name (when there is a name), then " " value, quoted when it holds a space.
    std::string ToText() const;

    char m_cPrefix = '/';
    std::string m_strName;
    std::string m_strValue;
};

class CPathName {
public:
    CPathName() = default;
    CPathName(const std::string& text, BOOL asDirectory, BOOL isCommandLine);
    // 0: this process's command line; 1: this program's file; anything else: empty.
    explicit CPathName(int source);
    virtual ~CPathName() = default;
    CPathName(const CPathName&) = default;
    CPathName& operator=(const CPathName&) = default;
    CPathName& operator=(const std::string& text);

    void Parse(const std::string& text, BOOL asDirectory, BOOL isCommandLine);

    BOOL HasDrive() const { return !m_strDrive.empty() && !m_bRelative; }
    BOOL IsRelative() const { return m_bRelative; }
    BOOL HasFileName() const { return !m_strName.empty(); }
    const std::string& GetDrive() const { return m_strDrive; }
    const std::string& GetName() const { return m_strName; }
    const std::string& GetExtension() const { return m_strExtension; }
    std::string GetExtensionWithDot() const;
    std::string GetFileName() const;
    std::string GetDirectory() const;
    int GetDirectoryCount();
    // i < 0: the directory; i below the count: component i; else empty.
    std::string GetDirectoryComponent(int i);
    std::string GetPath(BOOL withArguments = FALSE, BOOL asGiven = FALSE) const;
    const std::string& GetFullPath(const char* unused = nullptr);
    // There are no short names here: the path itself, when the file exists; else empty.
    std::string GetShortPath() const;
    std::string GetAbsolutePath(const std::string& baseFolder) const;
    std::string GetRelativePath(const std::string& fromFolder) const;
    BOOL FileExists() const;
    BOOL DirectoryExists() const;
    std::string GetVolumeLabel(BOOL serverForShare);
    BOOL GetFileSize(ULONGLONG* size);
    // which: 0 creation, 2 last write, any other value last access; as local time.
    BOOL GetFileTime(FILETIME* localTime, int which);

    std::string GetArguments() { return GetSwitch(-1, FALSE); }
    int GetSwitchCount();
    std::string GetSwitch(int i, BOOL name);
    int FindSwitch(const std::string& name);
    void SetArguments(const std::string& text);
    void SetSwitch(const std::string& name, const std::string& value);
    void RemoveSwitch(int i);

    const std::string& GetSourceText() const { return m_strSource; }

private:
    void SplitDirectory();
    void ParseSwitches();
    void AddSwitch(const std::string& name, const std::string& value);
    BOOL RefreshFileInfo();

    std::string m_strSource;
    std::string m_strDrive;
    std::string m_strVolumeLabel;
    std::vector<std::string> m_Components;
    std::string m_strDirectory;
    std::string m_strName;
    std::string m_strExtension;
    std::string m_strArguments;
    std::vector<PathSwitch> m_Switches;
    BOOL m_bRelative = FALSE;
    BY_HANDLE_FILE_INFORMATION m_FileInfo{};
    std::string m_strFullPath;
};

// The text with "/" (forward) or "\" appended, unless it is empty or already ends in one.
std::string AddTrailingSlash(const std::string& text, BOOL forward = TRUE);
// The text without one final "/" or "\".
std::string RemoveTrailingSlash(const std::string& text);
