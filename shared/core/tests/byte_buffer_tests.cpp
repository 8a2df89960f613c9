/*
 * Exercises the byte buffer through small literal contents: storage and growth, copying, number
 * and hex conversion, bit operations, automation strings and the memory behind wiping buffers.
 * Most tests build a buffer with one helper, change it and compare a vector copy of its contents
 * taken with the other. The last test looks at the process's memory mappings instead, since what
 * it checks cannot be seen in the contents.
 */
#include "shared/core/byte_buffer.h"
#include "platform/testing/memory_maps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An empty buffer may hold a null pointer, so its length is tested before a range is made from the
// data.
std::vector<BYTE> Bytes(const CByteBuffer& b) {
    return b.GetLength() ? std::vector<BYTE>(b.GetData(), b.GetData() + b.GetLength()) : std::vector<BYTE>{};
}

// The vector is gone when this returns, so the helper relies on the constructor copying the bytes.
CByteBuffer Of(std::vector<BYTE> v, bool wipe = false) {
    return CByteBuffer(static_cast<DWORD>(v.size()), v.data(), wipe);
}

// The arguments are count, source and offset. A write of no bytes at offset 10 still grows the
// buffer to 10 zeros, and a null source writes zeros. In the last step 3 bytes are held and 2 go
// to offset 5, so bytes 3 and 4 are the zeroed gap and the length becomes 7.
TEST(ByteBuffer, WritesBeyondTheEndLeaveZeros) {
    CByteBuffer b;
    EXPECT_TRUE(b.Write(0, nullptr, 10));
    EXPECT_EQ(Bytes(b), std::vector<BYTE>(10, 0));

    CByteBuffer c;
    EXPECT_TRUE(c.Write(3, nullptr, 0));
    EXPECT_EQ(Bytes(c), std::vector<BYTE>(3, 0));
    const BYTE x[] = {7, 8};
    EXPECT_TRUE(c.Write(2, x, 5));
    EXPECT_EQ(Bytes(c), (std::vector<BYTE>{0, 0, 0, 0, 0, 7, 8}));
}

// Allocate works only on an empty buffer and not for zero bytes, and Resize to less than the
// current length succeeds without cutting anything. On an empty buffer Fill and a second Free
// report FALSE, while appending nothing is a success. GetPointer accepts offsets below the length
// only: 15 of 16, not 16.
TEST(ByteBuffer, StorageRules) {
    CByteBuffer b = Of({1, 2});
    EXPECT_FALSE(b.Allocate(4, true)) << "not empty";
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{1, 2}));
    EXPECT_TRUE(b.Resize(1));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{1, 2}));
    EXPECT_TRUE(b.Free(false));
    EXPECT_FALSE(b.Free(false)) << "already empty";
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_FALSE(b.Allocate(0, true));

    EXPECT_FALSE(b.Fill(0xAA, 0, 0));
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_TRUE(b.Append(0, nullptr));
    EXPECT_EQ(b.GetLength(), 0u);

    CByteBuffer wiping(16, true);
    EXPECT_EQ(Bytes(wiping), std::vector<BYTE>(16, 0)) << "a wiping buffer starts zero-filled";
    EXPECT_EQ(wiping.GetPointer(16), nullptr);
    EXPECT_EQ(wiping.GetPointer(15), wiping.GetData() + 15);
}

// An offset outside the buffer reads as 0, so a caller cannot tell it from a stored zero without
// checking the length.
TEST(ByteBuffer, GetByteStaysInside) {
    const CByteBuffer empty;
    EXPECT_EQ(empty.GetByte(0), 0u);
    const CByteBuffer b = Of({0x01, 0xFE, 0x80});
    EXPECT_EQ(b.GetByte(0), 0x01u);
    EXPECT_EQ(b.GetByte(1), 0xFEu) << "unsigned, not sign-extended";
    EXPECT_EQ(b.GetByte(2), 0x80u);
    EXPECT_EQ(b.GetByte(3), 0u) << "one past the end";
    EXPECT_EQ(b.GetByte(0xFFFFFFFFu), 0u);
}

// The wipe flag belongs to the object and not to its bytes: assignment and Swap move contents and
// leave both flags alone. After the swap the plain buffer has the six doubled bytes and the wiping
// one the original three.
TEST(ByteBuffer, CopiesKeepTheirOwnWipeFlag) {
    CByteBuffer secret = Of({1, 2, 3}, true);
    CByteBuffer plain(secret, false);
    EXPECT_FALSE(plain.IsWiping());
    EXPECT_EQ(Bytes(plain), Bytes(secret));
    CByteBuffer other(0, true);
    other = plain;
    EXPECT_TRUE(other.IsWiping());
    other.Assign(other);
    EXPECT_EQ(Bytes(other), (std::vector<BYTE>{1, 2, 3})) << "self-assignment keeps the contents";
    other += other;
    EXPECT_EQ(Bytes(other), (std::vector<BYTE>{1, 2, 3, 1, 2, 3})) << "self-append doubles";
    EXPECT_TRUE(other.Swap(plain));
    EXPECT_TRUE(other.IsWiping());
    EXPECT_EQ(Bytes(plain).size(), 6u);
}

// An insert position equal to the length appends; one beyond it fails, as 5 does on four bytes.
// CopyTailTo takes the offset where the tail starts: from 4 in seven bytes it copies three, and
// from 7 there is nothing to copy, which is a failure.
TEST(ByteBuffer, InsertAppendAndTail) {
    CByteBuffer b = Of({1, 2});
    EXPECT_TRUE(b.Insert(Of({9}), 2));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{1, 2, 9}));
    EXPECT_TRUE(b.Insert(Of({8}), 0));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{8, 1, 2, 9}));
    EXPECT_FALSE(b.Insert(Of({7}), 5));
    b += BYTE{5};
    EXPECT_TRUE(b.AppendFill(0xEE, 2));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{8, 1, 2, 9, 5, 0xEE, 0xEE}));

    CByteBuffer dest = Of({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(b.CopyTailTo(dest, 4));
    EXPECT_EQ(Bytes(dest), (std::vector<BYTE>{5, 0xEE, 0xEE, 0, 0, 0, 0, 0}))
        << "a longer destination keeps its tail";
    EXPECT_FALSE(b.CopyTailTo(dest, 7));
}

// A source that lies in the buffer itself stays valid while the buffer grows.
TEST(ByteBuffer, GrowingFromItsOwnBytes) {
    CByteBuffer b = Of({1, 2, 3, 4});
    // Bytes 2, 3, 4 are written at offset 6 of a 4-byte buffer, so it grows to 9. Growing may move
    // the block, and the source has to be read before the old one is released.
    EXPECT_TRUE(b.Write(3, b.GetData() + 1, 6));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{1, 2, 3, 4, 0, 0, 2, 3, 4}));
    CByteBuffer secret = Of({5, 6}, true);
    EXPECT_TRUE(secret.Append(2, secret.GetData()));
    EXPECT_EQ(Bytes(secret), (std::vector<BYTE>{5, 6, 5, 6}));
    // Moves the last 5, 6 down by one place. Copying from the high end first would overwrite the 5
    // before it was read and give 5, 6, 6, 6.
    EXPECT_TRUE(secret.Write(2, secret.GetData() + 2, 1)) << "overlapping, no growth";
    EXPECT_EQ(Bytes(secret), (std::vector<BYTE>{5, 5, 6, 6}));
}

// With TRUE the number is stored high byte first without leading zeros, so 0x102 takes two bytes
// and 0 takes none; with FALSE it is four bytes, low byte first. Five bytes do not fit a DWORD:
// the call fails and clears the output.
TEST(ByteBuffer, DwordConversions) {
    CByteBuffer b;
    b.SetDword(0x102, true);
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{1, 2}));
    DWORD v = 0;
    EXPECT_TRUE(b.ToDword(&v, true));
    EXPECT_EQ(v, 0x102u);
    b.SetDword(0x102, false);
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{2, 1, 0, 0}));
    EXPECT_TRUE(b.ToDword(&v, false));
    EXPECT_EQ(v, 0x102u);
    b.SetDword(0, true);
    EXPECT_EQ(b.GetLength(), 0u);
    CByteBuffer five = Of({1, 2, 3, 4, 5});
    v = 7;
    EXPECT_FALSE(five.ToDword(&v, true));
    EXPECT_EQ(v, 0u);
}

TEST(ByteBuffer, Hex) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<BYTE> bytes;
        const char* after;
    };
    // FromHex turns the text to upper case in place, even when it fails, which is why each row is
    // copied to a writable array. An odd last digit is checked but yields no byte, so "ABC" gives
    // only AB. A failure keeps the bytes converted up to then.
    const Case cases[] = {
        {"0a1B", true, {0x0A, 0x1B}, "0A1B"}, {"ABC", true, {0xAB}, "ABC"},
        {"abz", false, {0xAB}, "ABZ"}, // an odd last character must still be a digit
        {"AZ", false, {0x00}, "AZ"},          {"A", false, {}, "A"},
    };
    for (const Case& c : cases) {
        char text[16];
        std::strcpy(text, c.text);
        CByteBuffer b;
        EXPECT_EQ(b.FromHex(text), c.ok) << c.text;
        EXPECT_EQ(Bytes(b), c.bytes) << c.text;
        EXPECT_STREQ(text, c.after);
    }
    std::string out = "x";
    // ToHex appends to the string instead of replacing it, and refuses an empty buffer.
    EXPECT_TRUE(Of({0x0A, 0x1B}).ToHex(out));
    EXPECT_EQ(out, "x0A1B");
    EXPECT_FALSE(CByteBuffer().ToHex(out));
}

TEST(ByteBuffer, ComparisonAndBits) {
    // Length decides before contents: two bytes are less than three whatever their values. Bytes
    // are compared only between equal lengths.
    EXPECT_TRUE(Of({1, 2}) < Of({0, 0, 0}));
    EXPECT_TRUE(Of({1, 2}) < Of({1, 3}));
    EXPECT_FALSE(Of({1, 3}) < Of({1, 2}));
    EXPECT_TRUE(Of({1, 3}) > Of({1, 2}));
    EXPECT_EQ(Of({1, 2}) == Of({1, 2}), 1);
    EXPECT_EQ(CByteBuffer() == CByteBuffer(), 1);
    EXPECT_EQ(Of({1}) != Of({2}), 1);

    // SetBit counts from the high bit of the first byte, the FromEnd calls from the low bit of the
    // last. Two bytes have bits 0 to 15, so 16 is refused.
    CByteBuffer b = Of({0, 0});
    EXPECT_TRUE(b.SetBit(0));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{0x80, 0}));
    b = Of({0, 0});
    EXPECT_TRUE(b.SetBitFromEnd(0));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{0, 1}));
    EXPECT_FALSE(b.SetBit(16));
    EXPECT_TRUE(b.ClearBitFromEnd(0));
    EXPECT_EQ(Bytes(b), (std::vector<BYTE>{0, 0}));

    // The whole 24-bit string is turned round, bytes and bits together: the last byte 03 becomes
    // the first, C0.
    CByteBuffer r = Of({0x01, 0x80, 0x03});
    EXPECT_TRUE(r.ReverseBits());
    EXPECT_EQ(Bytes(r), (std::vector<BYTE>{0xC0, 0x01, 0x80}));

    // XorOf overwrites only as many bytes as its operands have and keeps the rest; operands of
    // different lengths are refused.
    CByteBuffer x = Of({9, 9, 9, 9});
    EXPECT_TRUE(x.XorOf(Of({0xF0, 0x0F}), Of({0xFF, 0xFF})));
    EXPECT_EQ(Bytes(x), (std::vector<BYTE>{0x0F, 0xF0, 9, 9}));
    EXPECT_FALSE(x.XorOf(Of({1}), Of({1, 2})));
    EXPECT_EQ(Of({1, 2, 4}).XorSum(), 7);
    CByteBuffer inv = Of({0x0F});
    inv.Invert();
    EXPECT_EQ(Bytes(inv), (std::vector<BYTE>{0xF0}));
}

} // namespace

// The text holds a zero byte, so the length must come from the BSTR and not from a terminator.
// Writing 4 bytes at offset 2 makes 6; copying from offset 3 returns the last 3. A failing copy
// leaves the caller's pointer as it was, shown by a marker value that is never dereferenced.
TEST(ByteBuffer, AutomationStringsInAndOut) {
    CByteBuffer b(0, true);
    const char bytes[] = {'\x01', '\0', '\x02', '\x03'};
    ASSERT_TRUE(b.WriteBstr(SysAllocStringByteLen(bytes, 4), 2, true)); // freed by the call
    ASSERT_EQ(b.GetLength(), 6u);
    EXPECT_EQ(memcmp(b.GetData() + 2, bytes, 4), 0);

    BSTR out = nullptr;
    ASSERT_TRUE(b.CopyToBstr(&out, 3));
    EXPECT_EQ(SysStringByteLen(out), 3u);
    EXPECT_EQ(memcmp(out, bytes + 1, 3), 0);
    SysFreeString(out);

    BSTR untouched = reinterpret_cast<BSTR>(0x1);
    EXPECT_FALSE(b.CopyToBstr(&untouched, 6)) << "nothing at the end";
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
    CByteBuffer empty;
    EXPECT_FALSE(empty.CopyToBstr(&untouched, 0));
}

namespace {

bool Mapped(const void* p) {
    return hv::testing::MappingOf(p).mapped;
}

} // namespace

// A wiping buffer's block is pages of its own, given back whole when it is freed, replaced by
// a larger one, or freed by a buffer it was swapped into: no page of it is left to the heap
// (unlocked, in a process that locked all its memory) for the next block.
TEST(ByteBuffer, AWipingBuffersBlockGoesBackWhole) {
    {
        CByteBuffer secret(100, true);
        const BYTE* block = secret.GetData();
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(Mapped(block));
        ASSERT_TRUE(secret.Free(false));
        EXPECT_FALSE(Mapped(block)) << "freed";
    }
    {
        CByteBuffer secret(100, true);
        const BYTE* block = secret.GetData();
        // 20000 bytes cannot fit in the page or so behind 100 bytes, so a new block is certain to
        // be needed.
        ASSERT_TRUE(secret.Resize(20000));
        EXPECT_FALSE(Mapped(block)) << "replaced by a larger block";
        EXPECT_TRUE(Mapped(secret.GetData()));
    }
    {
        // Swap exchanges the blocks but not the wipe flags, so Free has to go by how the block was
        // obtained and not by the flag of the buffer now holding it.
        CByteBuffer secret(100, true);
        CByteBuffer plain(100, false);
        const BYTE* block = secret.GetData();
        ASSERT_TRUE(plain.Swap(secret));
        EXPECT_EQ(plain.GetData(), block);
        ASSERT_TRUE(secret.Free(false)); // the plain heap block, now in the wiping buffer
        ASSERT_TRUE(plain.Free(false));  // the pages, now in the plain buffer
        EXPECT_FALSE(Mapped(block)) << "freed by the buffer it was swapped into";
    }
}
