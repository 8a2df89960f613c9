/*
 * Builds file system images with the usual command-line tools, then breaks them by changing a few
 * bytes directly. Both builders create the file system, copy the kept text in, read the boot
 * sector to find the structure to damage, and write there last, since the tools need an intact
 * image. Errors travel as strings: the first non-empty one stops the later steps and is returned.
 */
#include "volume/testing/damaged_images.h"

#include "platform/testing/sandbox.h"

#include <cstdint>
#include <cstring>
#include <fstream>

namespace hv::volume::testing {
namespace {

std::string Run(const std::vector<std::string>& args) {
    std::string output;
    return hv::testing::RunCommand(args, &output) == 0 ? "" : args[0] + " failed: " + output;
}

// The flush comes before good(), so a write error that shows only when the buffer is emptied is
// still reported.
std::string WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    const bool written = out.write(text.data(), static_cast<std::streamsize>(text.size())).flush().good();
    return written ? "" : "cannot write " + path;
}

} // namespace

std::string MakeDamagedNtfs(const std::string& image, const std::string& kept, const std::string& work) {
    std::string why = Run({"mkntfs", "-F", "-f", "-q", image});
    if (why.empty()) why = WriteFile(work + "/kept", kept);
    if (why.empty()) why = Run({"ntfscp", "-f", image, work + "/kept", "KEPT.TXT"});
    if (!why.empty()) return why;
    // One byte of the mirror's copy of record 0, away from its header and fix-ups.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t boot[512] = {};
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    // Bytes per sector times sectors per cluster: 512 * 8 gives 4096. The mirror's position at
    // 0x38 is counted in clusters, so it is multiplied by this.
    const uint64_t cluster = (boot[11] | boot[12] << 8) * static_cast<uint64_t>(boot[13]);
    uint64_t mirror = 0;
    memcpy(&mirror, boot + 0x38, sizeof mirror);
    f.seekp(static_cast<std::streamoff>(mirror * cluster + 0x100));
    f.put('\xA5');
    return f.good() ? "" : "cannot change the mirror of " + image;
}

std::string MakeDamagedFat(const std::string& image, const std::string& kept, const std::string& work) {
    std::string why = Run({"mkfs.fat", "-F", "16", "-s", "1", image});
    if (why.empty()) why = WriteFile(work + "/kept", kept);
    // With one 512-byte sector per cluster, 1000 bytes need two clusters, which gives the chain a
    // link to break.
    if (why.empty()) why = WriteFile(work + "/tail", std::string(1000, 'T')); // two clusters
    if (why.empty()) why = Run({"mcopy", "-i", image, work + "/kept", "::KEPT.TXT"});
    if (why.empty()) why = Run({"mcopy", "-i", image, work + "/tail", "::TAIL.BIN"});
    if (!why.empty()) return why;
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t boot[512] = {};
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    const uint32_t sector = boot[11] | boot[12] << 8, reserved = boot[14] | boot[15] << 8, fats = boot[16],
                   perFat = boot[22] | boot[23] << 8;
    uint8_t root[512] = {};
    f.seekg((reserved + fats * perFat) * sector);
    f.read(reinterpret_cast<char*>(root), sizeof root);
    uint32_t first = 0;
    // Directory entries are 32 bytes, 16 to a sector, with names padded to 8 + 3 characters. If
    // the name is not found, first stays 0 and the check below fails.
    for (int i = 0; i < 16; ++i)
        if (memcmp(root + i * 32, "TAIL    BIN", 11) == 0) first = root[i * 32 + 26] | root[i * 32 + 27] << 8;
    uint8_t next[2] = {};
    f.seekg(reserved * sector + first * 2);
    f.read(reinterpret_cast<char*>(next), 2);
    const uint32_t second = next[0] | next[1] << 8;
    if (first < 2 || second < 2 || second >= 0xFFF0) return "TAIL.BIN has no chain of two clusters";
    // Its second cluster free in both FATs: the link to it reached the disk, its allocation not.
    for (uint32_t copy = 0; copy < fats; ++copy) {
        // With 1 reserved sector, 64 sectors per FAT and cluster 5, the second copy's entry is at
        // (1 + 64) * 512 + 10 = 33290.
        f.seekp((reserved + copy * perFat) * sector + second * 2);
        f.write("\0\0", 2);
    }
    return f.good() ? "" : "cannot change the FAT of " + image;
}

} // namespace hv::volume::testing
