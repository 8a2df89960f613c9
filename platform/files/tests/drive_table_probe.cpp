// Prints the drive table as another program of the user sees it, for the tests of letters
// that every process must agree on:
//   hv_drive_table_probe <mountinfo> <sysfs>
// one "X=<folder>(<type>) " per drive on one line.
#include "platform/files/drives.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hv_drive_table_probe <mountinfo> <sysfs>\n");
        return 2;
    }
    hv::files::DriveTableSources sources;
    sources.mountinfo = argv[1];
    sources.sysfs = argv[2];
    hv::files::SetDriveTableSources(sources);
    for (const hv::files::DriveEntry& e : hv::files::DriveTable())
        printf("%c=%s(%u) ", e.letter, e.directory.c_str(), e.type);
    printf("\n");
    return 0;
}
