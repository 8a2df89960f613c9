// The engine's process-wide state, under the names its callers use, each reached through
// a function so that its construction order is defined.
#pragma once

#include "platform/win32/win32.h"
#include "shredder/shims.h"

#include <memory>

class CShredTask;

constexpr int kShredTaskSlots = 128;

// The table of task objects: slot n holds the task of slot n, or null. A running worker
// shares the task, so clearing a slot never frees a task in use.
std::shared_ptr<CShredTask>* ShredTaskTable();
shred::ShredLock& ShredTaskTableLock();
shred::ShredLock& ShredStartCountLock();
WORD& ShredStartCount();
// Manual-reset, clear until the engine is started.
shred::ShredEvent& ShredEngineRunningEvent();
// The NT-family flag the library sets when it loads. This platform has only the NT-family
// behaviour built; the flag is kept for the callers that set and read it.
BOOL& g_bPlatformNT();
