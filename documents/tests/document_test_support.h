// Helpers of the document tests: files in the sandbox, bytes, sha1sum.
#pragma once

#include "platform/testing/sandbox.h"
#include "shared/core/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace documents_testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Of(const CByteBuffer& b) {
    return b.GetLength() ? Bytes(b.GetData(), b.GetData() + b.GetLength()) : Bytes{};
}

inline CByteBuffer Buffer(const Bytes& bytes) {
    return CByteBuffer(static_cast<uint32_t>(bytes.size()), bytes.data(), false);
}

inline CByteBuffer Buffer(const std::string& text) {
    return CByteBuffer(static_cast<uint32_t>(text.size()), text.data(), false);
}

inline uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

inline void SetBe32(Bytes& b, size_t at, uint32_t v) {
    b.at(at) = static_cast<uint8_t>(v >> 24);
    b.at(at + 1) = static_cast<uint8_t>(v >> 16);
    b.at(at + 2) = static_cast<uint8_t>(v >> 8);
    b.at(at + 3) = static_cast<uint8_t>(v);
}

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// sha1sum of the file's bytes 22 to end - 20 (tail -c +22 | head -c -20), the trailer's
// outside oracle; empty when sha1sum is missing.
inline std::string Sha1sumOfBody(const std::string& path) {
    if (!hv::testing::HaveProgram("sha1sum")) return {};
    const Bytes file = ReadFile(path);
    if (file.size() < 41) return {};
    // The body goes to the sandbox, never beside the file (which may be a source file).
    const std::string body = hv::testing::MakeTempDir("sha1sum") + "/body";
    WriteFile(body, Bytes(file.begin() + 21, file.end() - 20));
    std::string out;
    if (hv::testing::RunCommand({"sha1sum", body}, &out) != 0) return {};
    return out.substr(0, 40);
}

inline std::string Trailer(const std::string& path) {
    const Bytes file = ReadFile(path);
    return file.size() < 20 ? std::string() : Hex(file.data() + file.size() - 20, 20);
}

} // namespace documents_testing
