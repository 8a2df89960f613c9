// Overwrite methods: passes of repeated one- to three-byte patterns or random data, the four
// built-in methods, and the pass loops that write every pass over a range of a file or
// volume.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>

class CShredTask;

#pragma pack(push, 1)
// One pass, 7 bytes, little-endian. value1 0xFFFF: the pass writes random data.
struct SHRED_PASS {
    BYTE count;  // pattern bytes, 1 to 3
    WORD value1; // first pattern byte, or kShredRandomPass
    WORD value2;
    WORD value3;
};
#pragma pack(pop)
static_assert(sizeof(SHRED_PASS) == 7);
static_assert(offsetof(SHRED_PASS, value1) == 1 && offsetof(SHRED_PASS, value2) == 3 &&
              offsetof(SHRED_PASS, value3) == 5);

constexpr WORD kShredRandomPass = 0xFFFF;
constexpr DWORD kShredChunkSize = 1056768; // 1 MiB + 8 KiB: the task's write buffer
constexpr size_t kShredMethodNameSize = 81;
constexpr size_t kShredMethodRecordSize = 89; // stored form of a method, without its passes

// Built-in method ids.
constexpr BYTE kShredMethodGutmann = 0x81;
constexpr BYTE kShredMethodDodEce = 0x82;
constexpr BYTE kShredMethodDodE = 0x84;
constexpr BYTE kShredMethodQuick = 0x88;

// A run routine: TRUE when every pass was written completely and no abort came.
typedef BOOL (*SHRED_RUN)(CShredTask* task);

// One method. It owns its pass table: destruction zeroes and frees it and then zeroes the
// record; assignment copies the table.
class CShredMethod {
public:
    BYTE id = 0;                          // 0x81.. built-in (bit 7 set), 0x00..0x7F custom
    char name[kShredMethodNameSize] = {}; // zero-terminated, at most 80 characters
    WORD passCount = 0;
    SHRED_RUN run = nullptr;
    BYTE randomOrder = 0;         // the table-driven loop shuffles the passes
    SHRED_PASS* passes = nullptr; // passCount records, or null

    CShredMethod() = default;
    CShredMethod(const CShredMethod& other) { Copy(other); }
    CShredMethod& operator=(const CShredMethod& other) {
        Copy(other);
        return *this;
    }
    ~CShredMethod();

    void Copy(const CShredMethod& other);
    // Replaces the pass table with a copy of `count` records (none when count is 0).
    void SetPasses(const SHRED_PASS* records, WORD count);
    // Zeroes and frees the pass table and zeroes the whole record.
    void Clear();
};

// The built-in methods, in the order the worker searches them.
struct SHRED_BUILTIN_METHOD {
    BYTE id;
    const char* name;
    WORD passCount;
    SHRED_RUN run;
    BYTE randomOrder;
    const SHRED_PASS* passes; // null for the quick method
};
constexpr int kShredBuiltinCount = 4;
const SHRED_BUILTIN_METHOD& ShredBuiltinMethod(int index);
// Copies the first built-in with this id into `method` (with its own pass table); FALSE when
// no built-in has the id.
BOOL ShredCopyBuiltinMethod(BYTE id, CShredMethod* method);

// Run routines.
BOOL ShredRunPassTable(CShredTask* task);
BOOL ShredRunGutmann(CShredTask* task);
BOOL ShredRunDodEce(CShredTask* task);
BOOL ShredRunRandom(CShredTask* task);

// Helpers of the loops.
void ShredFillPattern(BYTE* buffer, size_t length, const SHRED_PASS& pass);
void ShredShufflePasses(SHRED_PASS* table, WORD count);
// The shuffle with given random numbers (count - 1 little-endian words): for k = count down
// to 2, the records at j = R[k-2] mod k and k-1 change places when j < k-1.
void ShredShufflePassesWith(SHRED_PASS* table, WORD count, const uint32_t* numbers);
void ShredChunkSize(const CShredTask* task, DWORD* chunk);
void ShredNotifyStart(CShredTask* task);
void ShredUpdateProgress(CShredTask* task, WORD passCount);
void ShredUpdateTotalPercent(CShredTask* task);
void ShredAddStatistics(CShredTask* task, ULONGLONG written, DWORD startTick);
