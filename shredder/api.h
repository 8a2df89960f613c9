// The shred task interface: tasks in a table of 128 slots named by handles with a random
// generation, their configuration, start, pause, abort and results, the end-of-task report,
// and the services (file and folder deletion with name scrambling, free space and cluster
// size of a drive). Every function returns 0 or a negative result code and catches every
// exception but for the three services that the interface leaves unprotected.
#pragma once

#include "platform/win32/win32.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CShredTask;

typedef DWORD HSHREDTASK;
constexpr HSHREDTASK kShredNoTask = 0xFFFFFFFF;

// Result codes.
constexpr int kShredOk = 0;
constexpr int kShredFailed = -1;
constexpr int kShredBadTask = -2;
constexpr int kShredBadArgument = -3;
constexpr int kShredBadLength = -4;
constexpr int kShredBadCopyLength = -5;
constexpr int kShredNoMemory = -8;
constexpr int kShredNoThread = -9;
constexpr int kShredException = -10;
constexpr int kShredNoSlot = -11;
constexpr int kShredNotStarted = -12;
constexpr int kShredRunning = -13;
constexpr int kShredNotRunning = -14;
constexpr int kShredWrongState = -15;

// How long an abort waits for the worker before it gives it up.
constexpr DWORD kShredAbortWait = 120000;
// The longest path text a files-mode task takes (deep trees have long paths; the system's
// own limit is 4096 bytes with the terminator).
constexpr WORD kShredMaxPathText = 4095;
// Tests shorten the wait; 0 restores it. Returns the previous value.
DWORD ShredSetAbortWait(DWORD milliseconds);

int ShredEngineStart();
int ShredEngineStop();
int ShredCreateTask(HSHREDTASK* task);
int ShredCreatePresetTask(HSHREDTASK* task, int kind, WORD passCount, BYTE options);
// Internal: the task object of a handle for the owner thread.
int ShredLookupTask(HSHREDTASK task, std::shared_ptr<CShredTask>* object);
int ShredDeleteTask(HSHREDTASK task);
int ShredCheckTask(HSHREDTASK task);

int ShredSetMode(HSHREDTASK task, int mode);
int ShredGetMode(HSHREDTASK task, int* mode);
int ShredAddPath(HSHREDTASK task, const char* path, WORD length);
// A file collected by walking the folder `root` (a native path) that was chosen: it is acted
// on only while it is still the file collected (`device`, `inode`), reached without
// following any link below `root`; else it is left alone and reported.
int ShredAddCollectedPath(HSHREDTASK task, const char* path, WORD length, const std::string& root, uint64_t device,
                          uint64_t inode);
int ShredClearPaths(HSHREDTASK task);
int ShredSetNotifyWindow(HSHREDTASK task, HWND window);
int ShredGetNotifyWindow(HSHREDTASK task, HWND* window);
int ShredSetNotifyMessage(HSHREDTASK task, UINT message);
int ShredGetNotifyMessage(HSHREDTASK task, UINT* message);
int ShredSetStepMode(HSHREDTASK task);

int ShredStartTask(HSHREDTASK task);
int ShredRunTask(HSHREDTASK task);
int ShredAbortTask(HSHREDTASK task);
int ShredContinue(HSHREDTASK task);

int ShredGetPhase(HSHREDTASK task, BYTE* phase);
int ShredGetSecondsLeft(HSHREDTASK task, DWORD* seconds);
int ShredGetPassPercent(HSHREDTASK task, BYTE* percent);
int ShredGetTotalPercent(HSHREDTASK task, BYTE* percent);
int ShredGetCurrentPass(HSHREDTASK task, WORD* pass);
int ShredGetPassCount(HSHREDTASK task, WORD* count);
int ShredGetStatusText(HSHREDTASK task, char* buffer, WORD* length);
int ShredGetCurrentItem(HSHREDTASK task, char* buffer, WORD* length);

int ShredGetErasedBytes(HSHREDTASK task, ULONGLONG* bytes);
int ShredGetClusterTipBytes(HSHREDTASK task, ULONGLONG* bytes);
int ShredGetWrittenBytes(HSHREDTASK task, ULONGLONG* bytes);
int ShredGetWriteTime(HSHREDTASK task, DWORD* milliseconds);
int ShredIsRunning(HSHREDTASK task, BYTE* running);
int ShredWasAborted(HSHREDTASK task, BYTE* aborted);
int ShredSucceeded(HSHREDTASK task, BYTE* succeeded);
int ShredFailed(HSHREDTASK task, BYTE* failed);
int ShredGetErrorCount(HSHREDTASK task, WORD* count);
int ShredGetError(HSHREDTASK task, WORD index, char* buffer, WORD* length);
int ShredGetFailedCount(HSHREDTASK task, DWORD* count);
int ShredGetFailed(HSHREDTASK task, DWORD index, char* buffer, WORD* length);
int ShredShowReport(HSHREDTASK task, HWND owner);
int ShredShowOptions(HWND owner, int page);

// Services. Paths are drive texts ("X:\dir\name") or native paths.
int ShredDeleteFile(const char* path, WORD length);
int ShredRemoveFolder(const char* path, WORD length, BYTE withContents);
int ShredGetFreeSpace(const char* root, WORD length, ULONGLONG* freeBytes);
int ShredGetDriveClusterSize(const char* root, WORD length, DWORD* clusterSize);

// The end-of-task report of an idle task, as the results dialog shows it.
struct SHRED_REPORT {
    std::string headline;
    std::string statistics;
    std::vector<std::string> lines;
};
void ShredBuildReport(CShredTask* task, SHRED_REPORT* report);
// A byte count as the report shows it: the number and its unit.
void ShredScaleBytes(ULONGLONG bytes, ULONGLONG* value, const char** unit);

// What the interface needs of the user interface: whether a window exists, the results
// dialog and the method options sheet. The tools bind them; by default any non-null window
// counts as one, the report goes nowhere and the options sheet ends with Cancel.
struct ShredUserInterface {
    std::function<bool(HWND)> isWindow;
    std::function<void(HWND owner, const SHRED_REPORT& report)> showResults;
    // Runs the options sheet on a page over the library record; true when OK was chosen.
    std::function<bool(HWND owner, int page, class CShredLibrary* library)> showOptions;
};
void ShredSetUserInterface(const ShredUserInterface& ui);

// The worker routine: 0 when the task succeeded, 1 otherwise. The task is shared with the
// caller so that an abandoned worker keeps it alive.
DWORD ShredWorkerThread(std::shared_ptr<CShredTask> task);
void ShredCountPhases(CShredTask* task);
