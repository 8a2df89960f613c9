/*
 * Checks the raw item-list functions, the CPidl holder that owns such a list, the buffer that
 * reads display names, and the counted interface pointer. The allocator and the desktop folder
 * behind them are process-wide objects that exist only while a reference object is held. Tests
 * that call them directly therefore hold one for their whole body, except the one that checks this
 * lifetime. Hand-built lists give exact sizes and offsets, while lists made from paths need real
 * files or folders.
 */
#include "shared/shell/pidl.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// A list of items whose payloads are the given bytes (not necessarily ours: the list
// functions only read the counts).
LPITEMIDLIST MakeList(const std::vector<std::string>& payloads) {
    // Each item is a two-byte size, low byte first and counting itself, followed by the payload:
    // "aa" becomes 4, 0, 'a', 'a'. A zero size ends the list, so no payloads still give a valid
    // empty list of two bytes.
    std::vector<BYTE> bytes;
    for (const std::string& p : payloads) {
        const size_t cb = p.size() + 2;
        bytes.push_back(static_cast<BYTE>(cb & 0xFF));
        bytes.push_back(static_cast<BYTE>(cb >> 8));
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    // ShellMalloc() answers null without a reference, so one is held for the allocation. The
    // caller owns the returned list and releases it with PidlFree.
    CShellMallocRef m;
    auto* list = static_cast<BYTE*>(ShellMalloc()->Alloc(bytes.size()));
    std::memcpy(list, bytes.data(), bytes.size());
    return reinterpret_cast<LPITEMIDLIST>(list);
}

// A byte view for offsets and pointer comparisons; null stays null, which the table's null row
// relies on.
const BYTE* B(LPCITEMIDLIST p) {
    return reinterpret_cast<const BYTE*>(p);
}

// PidlGetSize leaves out the terminator, so the 2 brings it into the comparison. The list must not
// be null.
std::vector<BYTE> Bytes(LPCITEMIDLIST p) {
    return std::vector<BYTE>(B(p), B(p) + PidlGetSize(p) + 2);
}

TEST(PidlFunctions, EdgeCases) {
    CShellMallocRef m;
    LPITEMIDLIST three = MakeList({"aa", "bbb", "c"});
    LPITEMIDLIST one = MakeList({"xy"});
    LPITEMIDLIST empty = MakeList({});
    // For "three" the items take 4, 5 and 3 bytes: size 12, the second item at 4, the last at 9,
    // and a parent of 9 bytes. A single item has no next, and its parent is the empty list.
    struct Case {
        const char* name;
        LPITEMIDLIST list;
        UINT size;
        const BYTE* next;
        const BYTE* last;
        UINT parent_size; // of PidlCopyParent, without the terminator
    } cases[] = {
        {"three", three, 4 + 5 + 3, B(three) + 4, B(three) + 9, 9},
        {"one", one, 4, nullptr, B(one), 0},
        {"empty", empty, 0, nullptr, B(empty), 0},
        {"null", nullptr, 0, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PidlGetSize(c.list), c.size);
        EXPECT_EQ(B(PidlGetNext(c.list)), c.next);
        EXPECT_EQ(B(PidlGetLast(c.list)), c.last);
        LPITEMIDLIST parent = PidlCopyParent(c.list);
        // Even a null or empty list has a parent, the empty list, allocated with just its two
        // terminator bytes.
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(PidlGetSize(parent), c.parent_size);
        EXPECT_EQ(ShellMalloc()->GetSize(parent), c.parent_size + 2u);
        if (c.list) {
            EXPECT_EQ(0, std::memcmp(parent, c.list, c.parent_size));
        }
        PidlFree(parent);
        LPITEMIDLIST first = PidlCopyFirst(c.list);
        if (!c.list) {
            EXPECT_EQ(first, nullptr);
        } else {
            // The low byte of the first size is enough here because the items are shorter than 256
            // bytes.
            const UINT cb = c.size ? B(c.list)[0] : 0;
            EXPECT_EQ(PidlGetSize(first), cb);
            EXPECT_EQ(0, std::memcmp(first, c.list, cb));
        }
        // In the null row this passes null to PidlFree, as does the free of `copy` below.
        PidlFree(first);
        LPITEMIDLIST copy = PidlConcat(nullptr, c.list);
        if (!c.list) {
            EXPECT_EQ(copy, nullptr);
        } else {
            EXPECT_EQ(Bytes(copy), Bytes(c.list));
        }
        PidlFree(copy);
    }
    EXPECT_EQ(PidlGetNext(PidlGetNext(three)),
              reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE*>(B(three) + 9)));
    // Behind the last item stands the terminator, and that is answered as null instead of a
    // pointer to it.
    EXPECT_EQ(PidlGetNext(PidlGetLast(three)), nullptr);
    LPITEMIDLIST both = PidlConcat(three, one);
    // 12 + 4: the sizes add up, and one terminator serves the joined list.
    EXPECT_EQ(PidlGetSize(both), 16u);
    EXPECT_EQ(B(PidlGetLast(both))[2], 'x');
    EXPECT_EQ(PidlConcat(nullptr, nullptr), nullptr);
    for (LPITEMIDLIST l : {three, one, empty, both})
        PidlFree(l);
}

TEST(CPidlHolder, CopiesTheWholeAllocation) {
    CShellMallocRef m;
    CPidl a;
    // Room for more than the list needs: the copy takes the allocation as it is.
    auto* raw = static_cast<BYTE*>(ShellMalloc()->Alloc(40));
    std::memset(raw, 0xAB, 40);
    // One item of four bytes and its terminator use 6 of the 40 bytes; the 0xAB filling makes the
    // unused rest visible in the comparison of the copy.
    raw[0] = 4, raw[1] = 0, raw[2] = 'q', raw[3] = 'r', raw[4] = 0, raw[5] = 0;
    // From here `a` owns the block; `raw` stays readable below because `a` keeps holding it.
    a.Attach(reinterpret_cast<LPITEMIDLIST>(raw));
    CPidl b(a);
    EXPECT_EQ(ShellMalloc()->GetSize(b), 40u);
    EXPECT_EQ(0, std::memcmp(static_cast<LPITEMIDLIST>(b), raw, 40));
    CPidl c(static_cast<LPCITEMIDLIST>(a)); // from a raw list: the list only
    EXPECT_EQ(ShellMalloc()->GetSize(c), 6u);
    b = b; // self-assignment keeps it
    EXPECT_EQ(ShellMalloc()->GetSize(b), 40u);
    // The parent of a one-item list is empty, hence 0; joining the list with itself then gives 4 +
    // 4 = 8.
    c.SetParentOf(a);
    EXPECT_EQ(PidlGetSize(c), 0u);
    c.SetConcat(a, a);
    EXPECT_EQ(PidlGetSize(c), 8u);
    *c.ResetForOutput() = nullptr;
    EXPECT_EQ(static_cast<LPITEMIDLIST>(c), nullptr);
}

TEST(ProcessObjects, AreNullAfterTheLastReference) {
    // Holds only if no reference from an earlier test in this process is still alive.
    EXPECT_EQ(ShellMalloc(), nullptr);
    EXPECT_EQ(DesktopFolder(), nullptr);
    {
        CShellMallocRef a;
        CDesktopFolderRef d;
        IMalloc* first = ShellMalloc();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(DesktopFolder(), nullptr);
        {
            // Further references share the existing objects, and their end must not release what
            // the outer ones still hold.
            CShellMallocRef b;
            CDesktopFolderRef e;
            EXPECT_EQ(ShellMalloc(), first);
        }
        EXPECT_EQ(ShellMalloc(), first);
        EXPECT_NE(DesktopFolder(), nullptr);
    }
    EXPECT_EQ(ShellMalloc(), nullptr);
    EXPECT_EQ(DesktopFolder(), nullptr);
    // A function that allocates holds its reference only while it runs.
    LPITEMIDLIST l = PidlConcat(nullptr, nullptr);
    EXPECT_EQ(l, nullptr);
    // The desktop is the empty list, not null. The holder keeps its memory without keeping the
    // allocator referenced, as the last check shows.
    CPidl p(CSIDL_DESKTOP, nullptr);
    EXPECT_EQ(PidlGetSize(p), 0u);
    EXPECT_NE(static_cast<LPITEMIDLIST>(p), nullptr);
    EXPECT_EQ(ShellMalloc(), nullptr);
}

TEST(StrRetBuffer, AnswersEachType) {
    // The letter outside ASCII makes a wrong conversion between wide and narrow names show up in
    // the comparisons.
    const std::string file = hv::testing::MakeTempDir("strret") + "/Report ä.txt";
    std::ofstream(file) << "x";
    CDesktopFolderRef desktop;
    CStrRetBuffer buffer;
    LPITEMIDLIST list = PidlFromPath(file.c_str(), nullptr);
    ASSERT_NE(list, nullptr);
    // The offset answer reads the buffer's copy, so it outlives the caller's list.
    ASSERT_EQ(DesktopFolder()->GetDisplayNameOf(list, SHGDN_INFOLDER, buffer.Prepare(list, STRRET_CSTR)),
              S_OK);
    PidlFree(list);
    EXPECT_EQ(buffer.ToString(), "Report ä.txt");

    CPidl again;
    again.Attach(PidlFromPath(file.c_str(), nullptr));
    again.Attach(PidlFromPath(file.c_str(), nullptr)); // frees the one held
    ASSERT_EQ(DesktopFolder()->GetDisplayNameOf(again, SHGDN_FORPARSING, buffer.Prepare(again, STRRET_CSTR)),
              S_OK);
    EXPECT_EQ(buffer.ToString(), file); // a wide answer, freed by the buffer
    EXPECT_EQ(again.GetPath(), file);

    STRRET* s = buffer.Prepare(nullptr, STRRET_CSTR);
    // Written by hand in place of a folder's answer; a cStr answer lies in the structure itself,
    // so no list is needed.
    std::strcpy(s->cStr, "ansi text");
    EXPECT_EQ(buffer.ToString(), "ansi text");
    // 7 is none of the STRRET types, and an unknown type reads as an empty string.
    s = buffer.Prepare(nullptr, 7);
    EXPECT_EQ(buffer.ToString(), "");
    // An offset past the copied list reads nothing.
    s = buffer.Prepare(again, STRRET_OFFSET);
    s->uOffset = 10000;
    EXPECT_EQ(buffer.ToString(), "");
}

TEST(ShellPtr, CountsAndBinds) {
    CDesktopFolderRef desktop;
    CShellPtr<IShellFolder> folder;
    EXPECT_FALSE(folder.IsValid());
    CPidl empty(CSIDL_DESKTOP, nullptr);
    // An empty list names the parent itself, so binding hands back the same folder object.
    ASSERT_TRUE(folder.BindToFolder(DesktopFolder(), empty));
    EXPECT_EQ(folder.Get(), DesktopFolder()); // the parent itself
    CShellPtr<IShellFolder> copy(folder);
    copy = copy;
    EXPECT_EQ(copy.Get(), DesktopFolder());
    CShellPtr<IUnknown> unknown(folder.Get(), IID_IUnknown);
    EXPECT_TRUE(unknown.IsValid());
    // Asking for an interface the folder does not offer leaves the pointer invalid.
    CShellPtr<IContextMenu> none(folder.Get(), IID_IContextMenu);
    EXPECT_FALSE(none.IsValid());
    CPidl home;
    // Needs HOME to name an existing folder.
    home.Attach(PidlFromPath(getenv("HOME"), nullptr));
    ASSERT_TRUE(folder.BindToFolder(DesktopFolder(), home));
    CShellPtr<IEnumIDList> items(folder.Get(), nullptr, SHCONTF_FOLDERS);
    EXPECT_TRUE(items.IsValid());
    EXPECT_EQ(PidlFromPath("/no/such/folder", nullptr), nullptr);
}

} // namespace
