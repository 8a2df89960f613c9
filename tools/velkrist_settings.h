// The settings of the privacy tool Velkrist: eleven numeric options in an INI file, four
// filter lists of addresses and window titles in a list file, activity records written
// to a records file, a log file and the tool's start-up entry. The library keeps one
// object (GetVelkristSettings); its ClearSettings mask selects what CleanInternetTraces
// (trace_cleanup.cpp) removes.
#pragma once

#include "platform/registry/registry.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A lock that any number of readers may hold together, and a writer alone. The writer
// keeps the critical section for its whole turn; readers hold it only while they count
// themselves in. Time limits in seconds: 0 waits without limit, a negative limit tries
// once, a positive one polls every 100 ms and gives up after 10 x limit + 1 tries.
class CReadWriteLock {
public:
    void Init() { m_nReaders = 0; }
    void Delete() {}
    BOOL LockShared(int seconds);
    void UnlockShared() { --m_nReaders; }
    BOOL LockExclusive(int seconds);
    void UnlockExclusive() { m_Section.unlock(); }
    LONG GetReaderCount() const { return m_nReaders; }

private:
    BOOL Acquire(int seconds);

    // Recursive, as a critical section is for the thread that holds it.
    std::recursive_mutex m_Section;
    std::atomic<LONG> m_nReaders{0};
};

// An ordered map of texts to a flag (0 or 1); texts compare by their bytes, case-sensitive.
typedef std::map<std::string, int> CVelkristList;

struct VelkristRecord {
    std::string first, second, third;
    int kind = 0; // 0, 1 or 2
    WORD year = 0, month = 0, day = 0, hour = 0, minute = 0, second_ = 0;
};

class CVelkristSettings {
public:
    // Paths from the running program's file.
    CVelkristSettings();
    // Paths from the given program file (tests point them into their sandbox).
    explicit CVelkristSettings(const std::string& modulePath);
    ~CVelkristSettings();
    CVelkristSettings(const CVelkristSettings&) = delete;
    CVelkristSettings& operator=(const CVelkristSettings&) = delete;

    void LoadIni(const std::string& fileName);
    void SaveIni(const std::string& fileName);
    BOOL LoadLists(const char* fileName, std::string* errorText = nullptr);
    BOOL SaveLists(const char* fileName, std::string* errorText = nullptr);
    // AddListEntry and SetListEntryFlag refuse (FALSE) a text the list file cannot hold as an
    // entry line: empty, or holding a line break or a NUL.
    BOOL AddListEntry(CVelkristList& list, CReadWriteLock& lock, const std::string& text, int flag);
    BOOL RemoveListEntry(CVelkristList& list, CReadWriteLock& lock, const std::string& text);
    BOOL SetListEntryFlag(CVelkristList& list, CReadWriteLock& lock, const std::string& text, int flag);
    BOOL SaveRecords(const char* fileName, std::string* errorText = nullptr);
    void ClearRecords();
    BOOL UpdateAutorun();
    // Removes the traces selected by ClearSettings (trace_cleanup.cpp).
    void CleanInternetTraces();

    std::string m_strModulePath;
    std::string m_strIniPath, m_strFilterPath, m_strLogPath;
    std::string m_strFolder;

    int32_t Disable = 0, Autorun = 0, EnableSound = 0, ClearAtExit = 0, WindowSizeThreshold = 0;
    int32_t KeyDisable = 0, KeyHideIE = 0, KeyShowIE = 0;
    int32_t IeWindowSettings = 0, FilterSettings = 0, ClearSettings = 0;

    CVelkristList UrlBlacklist, UrlExclusion, TitleBlacklist, TitleExclusion;
    std::vector<std::unique_ptr<VelkristRecord>> Records;
    // One per list, in the lists' order, then the records' lock.
    CReadWriteLock m_ListLocks[4];
    CReadWriteLock m_RecordsLock;

private:
    void BuildPaths(const std::string& modulePath);
};

// The library's one settings object: the one its static objects bound, else one made on
// first use (programs and tests without the UI extension library).
CVelkristSettings& GetVelkristSettings();
// The UI extension library binds its static settings object when it loads and null when it
// unloads.
void BindVelkristSettings(CVelkristSettings* settings);

// What the locks sleep with between two looks (100 ms each); tests count the sleeps.
// Null restores the real sleep; returns the previous sleeper.
typedef void (*VelkristSleeper)(DWORD milliseconds);
VelkristSleeper SetVelkristSleeper(VelkristSleeper sleeper);

// Texts by number from the string library (248: no memory for a file's text; 260 to 262:
// the names of the record kinds). Until the library binds its loader, the number itself.
void SetVelkristTextLoader(std::function<std::string(UINT id)> loader);

// Appends the text's bytes (no line break added) to the global object's log file.
BOOL AppendToLog(const char* text);
// The system's message for the code; empty when it has none.
void GetSystemErrorText(DWORD code, std::string& text);
// Percent escapes to bytes: "%41" is one byte, "%u0041" one UTF-16 unit in its multibyte
// (UTF-8) form. A "%" not followed by a valid escape stays as it is.
void DecodeUrlText(const char* text, std::string& result);
// "file:///C:/dir/a b.htm" for "C:\dir\a b.htm"; "file:///home/a" for "/home/a".
int MakeFileUrl(const char* path, std::string& result);
// Two hex digits (0-9, A-F, a-f), the first the high four bits; FALSE for another character.
BOOL HexPairToByte(const char* pair, BYTE* out);
