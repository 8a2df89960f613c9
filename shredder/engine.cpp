/*
 * Holds the engine's shared state in function-local statics: each accessor builds its object on
 * the first call, which C++ makes safe between threads, and later calls return the same object.
 */
#include "shredder/engine.h"

#include "shredder/task.h"

std::shared_ptr<CShredTask>* ShredTaskTable() {
    static std::shared_ptr<CShredTask> table[kShredTaskSlots];
    return table;
}

shred::ShredLock& ShredTaskTableLock() {
    static shred::ShredLock lock;
    return lock;
}

shred::ShredLock& ShredStartCountLock() {
    static shred::ShredLock lock;
    return lock;
}

WORD& ShredStartCount() {
    static WORD count = 0;
    return count;
}

shred::ShredEvent& ShredEngineRunningEvent() {
    static shred::ShredEvent event(true, false);
    return event;
}

BOOL& g_bPlatformNT() {
    static BOOL nt = TRUE;
    return nt;
}
