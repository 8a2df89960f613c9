// fsck.fat's verdict on a FAT image as a crash may leave it, less what is harmless.
#pragma once

#include <string>

namespace hv::testing {

// What `fsck.fat -n` reports beyond the harmless: its lines, less lost clusters it would
// reclaim, a chain longer than its file it would cut, FAT copies that differ while both are
// intact (the first is used), the first parts of a long name standing without their entry
// (which it deletes by itself), and a FAT32 free count a writable mount leaves "unknown"
// until its unmount. Empty when nothing else: a wrong free count, a chain into a free
// cluster, a file larger than its chain, shared clusters and the like are complaints.
std::string FatCheckComplaints(const std::string& image);

} // namespace hv::testing
