// The shell helpers: file operations over lists (with cmp, stat and trash-list as
// oracles) and the SHA-1 digest (FIPS 180-1 vectors and sha1sum).
#include "components/shell/shell_file_op.h"
#include "components/testing/components_testing.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"
#include "volume/hashes.h"

#include <QDialog>
#include <QProgressDialog>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

// Files are laid down with Write, the operation is set up and executed through Run, and the
// outcome is judged by SameFile or by what exists on disk. Google Test builds a new fixture object
// for each test, so the folder in `dir` is requested again each time and tests share no file names
// through it.
class ShellFileOpTest : public ComponentsTest {
protected:
    std::string dir = hv::testing::MakeTempDir("files");
    // `name` is relative to `dir` and may hold folders: for "s/deep/c.txt" both s and s/deep are
    // made first. An existing file is overwritten.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary, closed at the end of this statement. It has to be closed
        // before the time is set, as a later flush would set the modification time to now again.
        std::ofstream(path, std::ios::binary) << text;
        // A past modification time, so a copy that kept it is told from one made now.
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
        // The second entry is the modification time. Its nanoseconds are not zero, so a copy that
        // kept only whole seconds fails in SameFile.
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }
    // True when the bytes agree (cmp exits with 0) and the modification times agree to the
    // nanosecond; a file that is missing gives false.
    static bool SameFile(const std::string& a, const std::string& b) {
        if (hv::testing::RunCommand({"cmp", "-s", a, b}) != 0) return false;
        struct stat sa {}, sb {};
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
               sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
    }
    // Sets the operation and executes it straight away, so sources and destinations must be in
    // `op` before the call. Returns what Execute returns; its started flag is kept in started_ for
    // the test to read afterwards.
    BOOL Run(CShellFileOp& op, UINT operation, int* result, BOOL* aborted, BOOL allow_undo = FALSE,
             BOOL silent = TRUE) {
        op.SetOperation(operation, nullptr, silent, allow_undo, FALSE, TRUE, TRUE, FALSE, TRUE);
        BOOL started = FALSE;
        const BOOL ok = op.Execute(&started, result, aborted);
        started_ = started;
        return ok;
    }
    BOOL started_ = FALSE;
};

TEST_F(ShellFileOpTest, MismatchedListsDoNothing) {
    CShellFileOp op;
    op.AddSource(Write("a", "1").c_str());
    op.AddSource(Write("b", "2").c_str());
    // Three destinations for two sources is neither one folder for both nor one target for each,
    // the two shapes the table below expects to work.
    for (const char* d : {"x", "y", "z"}) op.AddDestination((dir + "/" + d).c_str());
    int result = -1;
    BOOL aborted = TRUE;
    EXPECT_FALSE(Run(op, FO_COPY, &result, &aborted));
    EXPECT_FALSE(started_);
    for (const char* d : {"x", "y", "z"}) EXPECT_FALSE(fs::exists(dir + "/" + d));
    // Not ready, no sources, or an unknown operation: nothing either.
    CShellFileOp empty;
    // Starts as TRUE, so the check below passes only if Execute clears it even when it refuses to
    // run.
    BOOL started = TRUE;
    EXPECT_FALSE(empty.Execute(&started, &result, &aborted));
    EXPECT_FALSE(started);
}

// One row of the table. Sources and destinations go to the operation in the order given; the
// remaining lists say what the folder must look like afterwards.
struct OperationCase {
    const char* name;
    UINT operation;
    std::vector<std::string> sources;      // relative to dir
    std::vector<std::string> destinations; // relative to dir
    // The text picks the saved original to compare with: "A" is a.txt and "B" is b.txt. With
    // another text, such as "C", the target only has to exist.
    std::vector<std::pair<std::string, std::string>> expect; // target, original source text
    std::vector<std::string> gone;         // relative paths that must not exist afterwards
};

TEST_F(ShellFileOpTest, OperationsTable) {
    // The setup makes "into" and "tree", so sources land inside them: s becomes tree/s.
    // "named.txt" does not exist, so it becomes the new file's name. Folder p is not made either,
    // so the pairwise copy has to create it.
    const OperationCase cases[] = {
        {"two into a folder", FO_COPY, {"s/a.txt", "s/b.txt"}, {"into"}, {{"into/a.txt", "A"}, {"into/b.txt", "B"}}, {}},
        {"pairwise", FO_COPY, {"s/a.txt", "s/b.txt"}, {"p/one", "p/two"}, {{"p/one", "A"}, {"p/two", "B"}}, {}},
        {"one to a name", FO_COPY, {"s/a.txt"}, {"named.txt"}, {{"named.txt", "A"}}, {}},
        {"folder copy", FO_COPY, {"s"}, {"tree"}, {{"tree/s/a.txt", "A"}, {"tree/s/deep/c.txt", "C"}}, {}},
        {"move", FO_MOVE, {"s/a.txt"}, {"moved.txt"}, {{"moved.txt", "A"}}, {"s/a.txt"}},
        {"rename", FO_RENAME, {"s/b.txt"}, {"s/renamed.txt"}, {{"s/renamed.txt", "B"}}, {"s/b.txt"}},
        {"delete", FO_DELETE, {"s/deep"}, {}, {}, {"s/deep"}},
    };
    for (const OperationCase& c : cases) {
        // Each row starts from a fresh tree, since move, rename and delete take away sources that
        // later rows need.
        fs::remove_all(dir);
        fs::create_directories(dir + "/into");
        fs::create_directories(dir + "/tree");
        const std::string a = Write("s/a.txt", "A"), b = Write("s/b.txt", "B");
        Write("s/deep/c.txt", "C");
        // Needs s/deep, which the Write above made. The target lies outside `dir`, so a copy that
        // followed the link would bring in a regular file.
        fs::create_symlink("/etc/passwd", dir + "/s/deep/link");
        // A copy of the originals, for comparing after a move or rename.
        const std::string originals = hv::testing::MakeTempDir("originals");
        for (const char* n : {"a.txt", "b.txt"}) fs::copy_file(dir + "/s/" + n, originals + "/" + n,
                                                              fs::copy_options::overwrite_existing);
        for (const char* n : {"a.txt", "b.txt"}) {
            struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
            // copy_file does not carry the time over, so it is set by hand to the same value as in
            // Write; otherwise SameFile would fail for every original.
            utimensat(AT_FDCWD, (originals + "/" + n).c_str(), times, 0);
        }
        CShellFileOp op;
        for (const auto& s : c.sources) op.AddSource((dir + "/" + s).c_str());
        for (const auto& d : c.destinations) op.AddDestination((dir + "/" + d).c_str());
        // Both outputs start at values a success must not leave, so the checks show that Execute
        // really wrote them.
        int result = -1;
        BOOL aborted = TRUE;
        EXPECT_TRUE(Run(op, c.operation, &result, &aborted)) << c.name;
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_FALSE(aborted) << c.name;
        for (const auto& [target, text] : c.expect) {
            const std::string original = text == "A" ? originals + "/a.txt" : text == "B" ? originals + "/b.txt" : "";
            if (!original.empty()) EXPECT_TRUE(SameFile(dir + "/" + target, original)) << c.name << ": " << target;
            else EXPECT_TRUE(fs::exists(dir + "/" + target)) << c.name << ": " << target;
        }
        // symlink_status looks at the entry itself, so a link left behind counts as existing even
        // if its target is gone.
        for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + g))) << c.name << ": " << g;
        if (std::string(c.name) == "folder copy") {
            // The link is copied as the link, never followed.
            EXPECT_TRUE(fs::is_symlink(dir + "/tree/s/deep/link"));
            EXPECT_EQ(fs::read_symlink(dir + "/tree/s/deep/link"), "/etc/passwd");
        }
    }
}

TEST_F(ShellFileOpTest, DeleteWithUndoGoesToTheTrash) {
    const std::string victim = Write("trash-me.txt", "bye");
    CShellFileOp op;
    op.AddSource(victim.c_str());
    int result = -1;
    BOOL aborted = TRUE;
    // The last argument allows undo, which is what sends the file to the trash instead of erasing
    // it.
    EXPECT_TRUE(Run(op, FO_DELETE, &result, &aborted, TRUE));
    EXPECT_FALSE(fs::exists(victim));
    bool listed = false;
    for (const hv::shell::TrashItem& item : hv::shell::ListTrash()) listed |= item.original_path == victim;
    EXPECT_TRUE(listed);
    // The skips come after the checks through ListTrash, so those have run even where the external
    // program cannot confirm them.
    if (!hv::testing::HaveProgram("trash-list")) GTEST_SKIP() << "trash-list (trash-cli) is not installed";
    std::string out;
    const int rc = hv::testing::RunTrashList(&out);
    if (rc == 137) GTEST_SKIP() << "trash-list was held by a file system that stopped answering";
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(victim), std::string::npos) << out;
}

TEST_F(ShellFileOpTest, ACancelledCopyLeavesNothingBehind) {
    // 96 MiB of random data, and an existing target the cancel must leave as it was.
    const std::string source = dir + "/big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 random(7);
        // 131072 values of 8 bytes make 1 MiB, written 96 times. The fixed seed gives the same
        // data on each run.
        std::vector<uint64_t> block(1 << 17);
        for (int i = 0; i < 96; ++i) {
            for (auto& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    fs::create_directories(dir + "/out");
    const std::string target = Write("out/big.bin", "the old contents");
    const std::string before = hv::testing::MakeTempDir("before") + "/big.bin";
    // Taken before the operation, so the later cmp has an untouched copy of the old target to
    // compare with.
    fs::copy_file(target, before);
    CShellFileOp op;
    op.AddSource(source.c_str());
    op.AddDestination((dir + "/out").c_str());
    op.SetProgressTitle("Copying the briefcase");
    bool cancelled = false;
    // Registered before Run, because Run returns only when the copy has ended and the dialog has
    // to be answered while it is open.
    uit::WhenModal("copy progress", [&](QWidget* w) {
        auto* progress = qobject_cast<QProgressDialog*>(w);
        if (!progress) return;
        if (auto* cancel = progress->findChild<QPushButton*>()) {
            cancel->click();
            cancelled = true;
        }
    });
    int result = -1;
    BOOL aborted = FALSE;
    // The last FALSE turns silent off, so the progress dialog appears and can be cancelled.
    EXPECT_FALSE(Run(op, FO_COPY, &result, &aborted, FALSE, FALSE));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(result, ERROR_CANCELLED);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(hv::testing::RunCommand({"cmp", "-s", target, before}), 0);
    // Only the old target is in the folder: no partial copy under any name.
    int entries = 0;
    // The iterator also lists hidden names, so a temporary file starting with a dot would raise
    // the count above 1.
    for (const auto& e : fs::directory_iterator(dir + "/out")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ShellFileOpTest, ACopyWithProgressMatchesItsSource) {
    // With "end" the size is 3145728 + 3 = 3145731 bytes, no multiple of an even block size. A
    // copy that dropped or padded its last short block would differ.
    std::string text(3 << 20, 'x');
    text.append("end");
    const std::string source = Write("doc.bin", text);
    fs::create_directories(dir + "/out");
    CShellFileOp op;
    op.AddSource(source.c_str());
    op.AddDestination((dir + "/out").c_str());
    int result = -1;
    BOOL aborted = TRUE;
    EXPECT_TRUE(Run(op, FO_COPY, &result, &aborted, FALSE, FALSE));
    EXPECT_TRUE(SameFile(source, dir + "/out/doc.bin"));
}

// ---- SHA-1 ---------------------------------------------------------------------------------------------

std::string Hex(const BYTE* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xa9 gives index 10, then 9, hence "a9".
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

TEST(Sha1Digest, PublishedVectors) {
    // The second text has 56 bytes: with at least 9 bytes of padding and length it needs 65, so it
    // spills into a second 64-byte block. The million letters fill exactly 15625 blocks, leaving
    // the padding a block of its own.
    const std::pair<std::string, const char*> cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& [text, expected] : cases) {
        BYTE digest[20] = {};
        DWORD length = 0;
        EXPECT_TRUE(ComputeSha1Digest(digest, &length, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(text.size())));
        EXPECT_EQ(length, 20u);
        EXPECT_EQ(Hex(digest, 20), expected) << text.size();
    }
}

TEST(Sha1Digest, RandomInputsAgreeWithSha1sum) {
    if (!hv::testing::HaveProgram("sha1sum")) GTEST_SKIP() << "sha1sum is not installed";
    std::mt19937 random(11);
    const std::string file = hv::testing::MakeTempDir("sha") + "/data";
    // The sizes sit around the block edges: 55 + 9 = 64 still fits one block, 56 + 9 = 65 needs
    // two, and 63, 64 and 65 straddle the end of the first.
    for (size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 1000u, 4097u, 100000u}) {
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(random());
        // Truncated each time and closed at the end of the statement, so sha1sum reads exactly
        // this round's bytes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"sha1sum", file}, &out), 0);
        BYTE digest[20] = {};
        DWORD length = 0;
        ASSERT_TRUE(ComputeSha1Digest(digest, &length, reinterpret_cast<const BYTE*>(data.data()),
                                      static_cast<DWORD>(size)));
        // sha1sum prints the 40 hex digits first and the file name after them, so only the digits
        // are compared.
        EXPECT_EQ(Hex(digest, 20), out.substr(0, 40)) << size;
    }
}

} // namespace
