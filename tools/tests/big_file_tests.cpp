#include "tools/file_search.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

CFileRecord RecordOf(const std::string& path) {
    CFileRecordList list;
    list.AddFile(path, kOrderSizeAscending);
    return list[0];
}

// Two sparse files of 4 GiB + 16 bytes that differ in their last byte: sizes and positions
// must not be cut to 32 bits, or only the last 16 bytes would be compared.
TEST(CompareContents, FilesOfFourGibibytesAreComparedToTheEnd) {
    const std::string dir = hv::testing::MakeTempDir("big");
    const off_t size = (off_t{1} << 32) + 16;
    for (const char* name : {"/a", "/b"}) {
        int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        const char last = name[1];
        ASSERT_EQ(pwrite(fd, &last, 1, size - 1), 1);
        close(fd);
    }
    CFileRecord a = RecordOf(dir + "/a"), b = RecordOf(dir + "/b");
    ASSERT_EQ(a.m_nSize, static_cast<uint64_t>(size));
    EXPECT_FALSE(CompareFileContents(a, b, 0, nullptr));
    EXPECT_NE(a.GetChecksum(0, FALSE, nullptr, nullptr), b.GetChecksum(0, FALSE, nullptr, nullptr));
    EXPECT_EQ(a.m_nChecksumPosition, static_cast<uint64_t>(size));
}

} // namespace
