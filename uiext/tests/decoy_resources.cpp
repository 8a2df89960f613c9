// A library named as the resource library that must never be loaded: loading it leaves a
// marker file where HV_DECOY_MARKER says.
#include <cstdio>
#include <cstdlib>

namespace {
struct Marker {
    Marker() {
        if (const char* path = getenv("HV_DECOY_MARKER")) {
            if (FILE* f = fopen(path, "w")) { // file-change: the decoy's marker, the proof it ran
                fputs("loaded\n", f);
                fclose(f);
            }
        }
    }
};
Marker g_marker;
} // namespace

extern "C" __attribute__((visibility("default"))) const void* HvGetResourceTable() {
    return nullptr;
}
