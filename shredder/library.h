// The method library: the user's shredder choice (methods for files and free space, the
// quick method's pass counts, option flags and up to 127 custom methods), kept as the
// REG_BINARY value "ShredLibrary".
#pragma once

#include "shredder/methods.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Option flags.
constexpr BYTE kShredOptionClusterEnd = 0x01;  // files: overwrite to the end of the last cluster
constexpr BYTE kShredOptionFileNames = 0x02;   // files: wipe the directory entries afterwards
constexpr BYTE kShredOptionStreams = 0x04;     // files: alternate data streams too
constexpr BYTE kShredOptionFreeSpace = 0x20;   // drives: wipe free space
constexpr BYTE kShredOptionClusterTips = 0x40; // drives: wipe the cluster tips of all files
constexpr BYTE kShredOptionDirEntries = 0x80;  // drives: wipe deleted directory entries

constexpr BYTE kShredMaxCustomMethods = 127;
constexpr DWORD kShredLibraryHeaderSize = 8;
constexpr DWORD kShredLibraryMaxSize = 58271926; // 8 + 127 * (89 + 65535 * 7)
inline constexpr const char* kShredLibraryValue = "ShredLibrary";

class CShredLibrary {
public:
    BYTE m_nFilesMethod = 0;
    BYTE m_nFreeSpaceMethod = 0;
    BYTE m_nOptions = 0;
    WORD m_nFilesPasses = 0;
    WORD m_nFreeSpacePasses = 0;
    BYTE m_nCustomCount = 0;
    CShredMethod* m_pCustom = nullptr; // m_nCustomCount records, owned

    CShredLibrary() = default;
    CShredLibrary(const CShredLibrary&) = delete;
    CShredLibrary& operator=(const CShredLibrary&) = delete;
    ~CShredLibrary() { Clear(); }

    void Clear();
    void SetDefaults();
    // TRUE when the stored value was read; otherwise the record holds the defaults.
    BOOL Load();
    // TRUE when the value was written.
    BOOL Save();

    // The stored form and its reading, without the registry. Parse returns 1 when read,
    // 0 when the value is too short or too long (left alone), -1 when it is damaged (the
    // caller deletes it); in both failure cases the record holds the defaults.
    std::vector<BYTE> Serialize() const;
    int Parse(const BYTE* data, size_t size);

    // Replaces the custom methods with copies (tests and the options pages).
    BOOL SetCustomMethods(const CShredMethod* methods, size_t count);
    // The first custom method with this id, or null.
    CShredMethod* FindCustom(BYTE id);
};
