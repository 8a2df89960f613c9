// One shredding run in a process of its own, as a program started for it would do: the engine
// started (random pool included), one files task of the quick method with -n random passes
// over the paths given (files or folders, deleted at the end), the engine stopped. The
// shredder benchmark times it beside GNU shred with the same passes, start-up and all.
//   shred_once -n PASSES PATH...
#include "platform/files/drives.h"
#include "shredder/api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "-n") != 0) {
        std::fprintf(stderr, "usage: shred_once -n PASSES PATH...\n");
        return 2;
    }
    const long passes = std::strtol(argv[2], nullptr, 10);
    if (passes < 1 || passes > 0xFFFF || ShredEngineStart() != 0) return 2;
    HSHREDTASK task = kShredNoTask;
    int result = ShredCreatePresetTask(&task, 4, static_cast<WORD>(passes), 0);
    for (int i = 3; result == 0 && i < argc; ++i) {
        // The engine takes the drive form of a path, as the shredding program hands it over.
        const std::string path = hv::files::ToDriveText(argv[i]);
        if (path.empty())
            result = 1;
        else
            result = ShredAddPath(task, path.c_str(), static_cast<WORD>(path.size()));
    }
    BYTE succeeded = 0;
    if (result == 0) result = ShredRunTask(task);
    if (result == 0 && (ShredSucceeded(task, &succeeded) != 0 || !succeeded)) result = 1;
    if (task != kShredNoTask) ShredDeleteTask(task);
    ShredEngineStop();
    if (result != 0) std::fprintf(stderr, "shred_once: failed (%d)\n", result);
    return result == 0 ? 0 : 1;
}
