// The FAT file system of a drive served over FUSE by a process of the kernel host's own
// program (see drive_mounts.cpp): kernel-host --fat-server, with <device>, <folder>, ro|rw
// and the drive's own id (confine.h) on its standard input, one a line (or as its
// arguments); the files belong to the owner of <device>. With "mend" in place of ro|rw it takes the first step of a repair
// (hv::fat::FileSystem::FinishInterruptedMoves) on <device> and ends; <folder> is unused.
#pragma once

namespace hv::kernel {

// Serves the FAT file system on `device` at `folder` until it is unmounted or the process
// is told to stop; the exit code of the process.
int RunFatServer(int argc, char** argv);

} // namespace hv::kernel
