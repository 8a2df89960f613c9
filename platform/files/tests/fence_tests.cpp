// The fence, tried with every destructive entry point. The sandbox root is moved one level
// down for these tests, so that the "outside" victims are still our own files: a fence
// that failed would damage nothing but this test's folder.
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/raw.h"
#include "platform/files/tests/moved_sandbox.h"
#include "platform/files/walker.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Inner is the folder where changes are allowed, and outer is outside it and holds the victim file
// and victim-dir. The tests try a change and then call ExpectVictimIntact, so a call that returns
// the right error but still did damage is caught as well.
class Fence : public hv::files::testing::MovedSandbox {
protected:
    // Being a void helper, a failed ASSERT in here ends only this check, and the calling test goes
    // on to its next case.
    void ExpectVictimIntact() {
        std::ifstream in(victim);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "precious");
        // The stream above follows links, so a link to a file with the same text would pass the
        // text check. lstat looks at the name itself and shows whether a regular file is still
        // there.
        struct stat st;
        ASSERT_EQ(lstat(victim.c_str(), &st), 0);
        // The mask keeps the permission bits plus the set-id and sticky bits. A read-only change
        // that got through would turn 0644 into 0444 and fail here.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(fs::is_directory(outer + "/victim-dir"));
    }

    // Static, so the lambdas that capture by value can call it without holding the fixture
    // pointer. A handle it returns belongs to the caller.
    static HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
        return CreateFile(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
    }
};

} // namespace

// Builds a table of calls first and runs it afterwards. Every entry hands back an error code, so
// calls that return handles, BOOLs or plain codes can be compared in one loop.
TEST_F(Fence, EveryDestructiveEntryPointRefusesOutsideTheSandbox) {
    // Source for the rename and copy cases. It lies inside the sandbox, so a refusal there can
    // only be about the destination.
    const std::string mine = inner + "/mine.txt";
    const std::string dotdot = inner + "/../victim.txt";
    // As text, the path through this link lies under inner, but it resolves to outer. A plain
    // prefix comparison would let it through.
    fs::create_directory_symlink(outer, inner + "/out-link");
    const std::string via_link = inner + "/out-link/victim.txt";
    const std::string drive_text = hv::files::ToDriveText(victim);
    // If the conversion did not give drive text, the fourth spelling would not test that form at
    // all, so the test stops here.
    ASSERT_TRUE(hv::files::IsDriveText(drive_text)) << drive_text;

    struct Case {
        std::string what;
        std::function<DWORD()> call; // the error of the refused call
    };
    // An open that wrongly succeeds is closed and reported as ERROR_SUCCESS, which fails the
    // comparison later without leaking the handle. The cast gives both returns the same type,
    // which the lambda's deduced return type needs.
    auto handle_error = [](HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return static_cast<DWORD>(ERROR_SUCCESS);
        }
        return GetLastError();
    };
    // The last error is read only on failure, because a successful call may leave an older code in
    // place.
    auto bool_error = [](BOOL ok) { return ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); };
    std::vector<Case> cases;
    // Four spellings of the same victim: direct, through "..", through a link and as drive text.
    // The strings live only as long as the loop, while the calls run after it, so the lambdas copy
    // target and take just the longer-lived names by reference.
    for (const std::string& target : {victim, dotdot, via_link, drive_text}) {
        cases.push_back({"delete " + target, [&, target] { return bool_error(DeleteFile(target.c_str())); }});
        cases.push_back({"open for writing " + target,
                         [&, target] { return handle_error(Open(target, GENERIC_WRITE, OPEN_EXISTING)); }});
        cases.push_back({"open always " + target, [&, target] {
                             return handle_error(Open(target, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
                         }});
        cases.push_back({"create always " + target,
                         [&, target] { return handle_error(Open(target, GENERIC_WRITE, CREATE_ALWAYS)); }});
        cases.push_back({"truncate " + target, [&, target] {
                             return handle_error(Open(target, GENERIC_WRITE, TRUNCATE_EXISTING));
                         }});
        // Only read access is asked for. The flag alone makes this open destructive, so a check
        // that looked at the access bits only would miss it.
        cases.push_back({"delete on close " + target, [&, target] {
                             return handle_error(
                                 Open(target, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE));
                         }});
        // This right cannot write data, but a handle that has it may change the file's times, so
        // it counts as a change too.
        cases.push_back({"attribute writer " + target, [&, target] {
                             return handle_error(Open(target, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING));
                         }});
        cases.push_back({"set attributes " + target, [&, target] {
                             return bool_error(SetFileAttributes(target.c_str(), FILE_ATTRIBUTE_READONLY));
                         }});
        // The source is allowed and the destination is not. The next case turns this round, so
        // both ends of a move have to be checked.
        cases.push_back({"rename over " + target, [&, target] {
                             return bool_error(
                                 MoveFileEx(mine.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
                         }});
        cases.push_back({"rename away " + target, [&, target] {
                             return bool_error(MoveFileEx(target.c_str(), (inner + "/stolen").c_str(), 0));
                         }});
        // FALSE permits overwriting, so the refusal cannot come from the victim already existing.
        cases.push_back({"copy over " + target,
                         [&, target] { return bool_error(CopyFile(mine.c_str(), target.c_str(), FALSE)); }});
        // This function returns its error directly, so it needs neither of the two helpers.
        cases.push_back({"atomic replace " + target, [&, target] {
                             return hv::files::ReplaceFileContents(target, std::string("gone"));
                         }});
        cases.push_back({"raw write " + target, [&, target] {
                             hv::files::RawOpenOptions o;
                             o.write = true;
                             return handle_error(hv::files::OpenRawDevice(target, o));
                         }});
        // Asks for the verdict alone, without trying a change. It has to agree with what the real
        // calls above return.
        cases.push_back({"check " + target, [&, target] { return hv::files::CheckDestructivePath(target); }});
    }
    // The target does not exist yet, so the path must be judged before the open creates anything.
    // The exists check after the loop confirms that no file was made.
    cases.push_back({"create new outside",
                     [&] { return handle_error(Open(outer + "/new.txt", GENERIC_WRITE, CREATE_NEW)); }});
    cases.push_back({"remove folder outside",
                     [&] { return bool_error(RemoveDirectory((outer + "/victim-dir").c_str())); }});
    cases.push_back({"remove the root", [&] { return bool_error(RemoveDirectory("/")); }});
    // A delete of a missing file normally gives ERROR_FILE_NOT_FOUND. Expecting
    // ERROR_ACCESS_DENIED shows that the refusal comes before the file is looked up.
    cases.push_back(
        {"delete in /etc", [&] { return bool_error(DeleteFile("/etc/hv-fence-probe-never-exists")); }});

    for (const auto& c : cases) {
        // Without this reset, the ERROR_ACCESS_DENIED left by one case could pass for the result
        // of the next, if that one failed without setting a code.
        SetLastError(0);
        EXPECT_EQ(c.call(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
        ExpectVictimIntact();
    }
    EXPECT_FALSE(fs::exists(outer + "/new.txt"));
    // A rename that got through would show up here: "rename away" would leave the stolen file, and
    // "rename over" would use up mine.txt.
    EXPECT_FALSE(fs::exists(inner + "/stolen"));
    EXPECT_TRUE(fs::exists(mine));

    // Reading outside stays allowed, and everything works inside.
    HANDLE h = Open(victim, GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The same calls succeed when both paths are inside, which shows that the refusals above
    // depend on the place and not on the call.
    EXPECT_TRUE(MoveFileEx(mine.c_str(), (inner + "/moved.txt").c_str(), 0));
    EXPECT_TRUE(DeleteFile((inner + "/moved.txt").c_str()));
}

// Two rules are checked. Opening a link in order to change it is refused, while calls that work on
// a name, such as delete, rename or replace, act on the link and leave its target alone.
TEST_F(Fence, LinksInsideTheSandboxAreNeverFollowedByDestructiveCalls) {
    const std::string link = inner + "/link";
    const std::string dir_link = inner + "/dir-link";
    const std::string mine = inner + "/mine.txt";
    // Puts the link back after a step that deleted or replaced it. Removing acts on the link and
    // not on the victim, and the error_code form keeps a failure from throwing.
    auto relink = [&] {
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_symlink(victim, link);
    };
    relink();
    fs::create_directory_symlink(outer + "/victim-dir", dir_link);

    // Opening the link to write, truncate or delete on close is refused; the link stays.
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING, CREATE_NEW}) {
        HANDLE h = Open(link, GENERIC_READ | GENERIC_WRITE, disposition);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << disposition;
        // For CREATE_NEW the link itself counts as an existing file, so the name is taken and the
        // code is ERROR_FILE_EXISTS. The other dispositions would reach the target and are denied.
        EXPECT_EQ(GetLastError(),
                  static_cast<DWORD>(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED))
            << disposition;
        ExpectVictimIntact();
    }
    EXPECT_EQ(Open(link, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
    hv::files::RawOpenOptions raw;
    raw.write = true;
    EXPECT_EQ(hv::files::OpenRawDevice(link, raw), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Reading through the link is an ordinary open and follows it.
    HANDLE h = Open(link, GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // Attribute changes leave the target alone.
    EXPECT_TRUE(SetFileAttributes(link.c_str(), FILE_ATTRIBUTE_READONLY));
    // The call above reports success, so only the mode check in here shows that the change did not
    // pass through the link.
    ExpectVictimIntact();
    // Delete, rename over, copy over and replace act on the link itself.
    EXPECT_TRUE(DeleteFile(link.c_str()));
    // is_symlink does not follow the link, and it is false both for a missing name and for a
    // regular file. The same test therefore serves the delete here and the replacements below.
    EXPECT_FALSE(fs::is_symlink(link));
    ExpectVictimIntact();
    relink();
    EXPECT_TRUE(MoveFileEx(mine.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(fs::is_symlink(link));
    ExpectVictimIntact();
    relink();
    // The rename above used up mine.txt, so the copy needs a new source.
    std::ofstream(mine) << "mine";
    EXPECT_TRUE(CopyFile(mine.c_str(), link.c_str(), FALSE));
    EXPECT_FALSE(fs::is_symlink(link));
    ExpectVictimIntact();
    relink();
    EXPECT_EQ(hv::files::ReplaceFileContents(link, std::string("new")), ERROR_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(link));
    ExpectVictimIntact();
    // A link to a folder outside: removing it removes the link, and a walk that removes
    // everything it finds never reaches the folder behind it.
    std::ofstream(outer + "/victim-dir/keep.txt") << "k";
    hv::files::WalkOptions post;
    post.folders_after_contents = true;
    hv::files::Walk(inner, post, [&](const hv::files::WalkEntry& e) {
        // Depth 0 is inner itself, which has to stay for the steps below. Files and links go when
        // they are met, but a real folder goes only on the visit after its contents, when it is
        // empty.
        if (e.depth > 0 && (e.kind != hv::files::EntryKind::Directory || e.after_contents))
            hv::files::RemoveWalkEntry(e);
        return hv::files::WalkAction::Continue;
    });
    EXPECT_FALSE(fs::exists(dir_link));
    EXPECT_TRUE(fs::exists(outer + "/victim-dir/keep.txt"));
    fs::create_directory_symlink(outer + "/victim-dir", dir_link);
    // The folder behind the link holds keep.txt and so could not be removed as an empty folder.
    // Success means that only the link went.
    EXPECT_TRUE(RemoveDirectory(dir_link.c_str()));
    EXPECT_TRUE(fs::exists(outer + "/victim-dir/keep.txt"));
    ExpectVictimIntact();
}

// ".." is never folded as text before links: after a link it leads elsewhere than the path
// reads, so every change through a ".." component is refused, inside the sandbox or not.
TEST_F(Fence, NoChangeGoesThroughDotDot) {
    // The names v13 and d15/file exist both here and in inner, with different texts. A call that
    // folds ".." as text hits the inner copy, one that follows the link hits this one, and the
    // contents checks tell which happened.
    fs::create_directories(outer + "/elsewhere/deep");
    fs::create_directories(outer + "/elsewhere/d15");
    for (const char* name : {"v13", "d15/file", "deep/inside.txt"})
        std::ofstream(outer + "/elsewhere/" + name) << "outside";
    fs::create_directories(inner + "/sub");
    fs::create_directories(inner + "/d15");
    for (const char* name : {"v13", "sub/x", "d15/file"})
        std::ofstream(inner + "/" + name) << "inside";
    // The parent of this link's target is outer/elsewhere, so lnk/../v13 is elsewhere/v13 to the
    // kernel, although it reads as inner/v13.
    fs::create_directory_symlink(outer + "/elsewhere/deep", inner + "/lnk"); // a folder outside
    // Here own/.. really is inner, so both readings agree on inner/v13. The change is still
    // refused, because the rule looks at the ".." and not at where it ends up.
    fs::create_directory_symlink(inner + "/sub", inner + "/own");            // a folder inside
    fs::create_symlink(inner + "/lnk", inner + "/chain");                    // a link to a link
    hv::files::DriveRegistration drive;
    ASSERT_EQ(hv::files::RegisterDrive('Q', drive), ERROR_SUCCESS);
    const std::string q = hv::files::DriveMountDirectory('Q');
    // Placed in the folder that stands for the drive's root, so that Q:\lnk also leads outside.
    fs::create_directory_symlink(outer + "/elsewhere/deep", q + "/lnk");
    // A missing file reads as an empty string, so a deleted or emptied file fails the comparison
    // just like a changed one.
    auto contents = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    auto bool_error = [](BOOL ok) { return ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); };
    auto handle_error = [](HANDLE h) {
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    // Unlike the table in the first test, this one carries the expected code, since drive text
    // containing ".." is refused with a different error.
    struct Case {
        std::string what;
        std::function<DWORD()> call;
        DWORD expected;
    };
    std::vector<Case> cases;
    for (const std::string& dotdot :
         {inner + "/lnk/../v13", inner + "/chain/../v13", inner + "/own/../v13"}) {
        cases.push_back({"delete " + dotdot, [=] { return bool_error(DeleteFile(dotdot.c_str())); },
                         ERROR_ACCESS_DENIED});
        cases.push_back({"write " + dotdot,
                         [=] { return handle_error(Open(dotdot, GENERIC_WRITE, OPEN_EXISTING)); },
                         ERROR_ACCESS_DENIED});
        cases.push_back(
            {"attributes " + dotdot,
             [=] { return bool_error(SetFileAttributes(dotdot.c_str(), FILE_ATTRIBUTE_READONLY)); },
             ERROR_ACCESS_DENIED});
        // Inner is a fixture member, so this lambda names the this pointer as well. The copied
        // dotdot is needed because the loop's string is gone when the call runs.
        cases.push_back(
            {"rename away " + dotdot,
             [=, this] { return bool_error(MoveFileEx(dotdot.c_str(), (inner + "/stolen").c_str(), 0)); },
             ERROR_ACCESS_DENIED});
        cases.push_back({"replace " + dotdot,
                         [=] { return hv::files::ReplaceFileContents(dotdot, std::string("gone")); },
                         ERROR_ACCESS_DENIED});
        cases.push_back({"check " + dotdot, [=] { return hv::files::CheckDestructivePath(dotdot); },
                         ERROR_ACCESS_DENIED});
    }
    cases.push_back({"create new after a link",
                     [&] { return handle_error(Open(inner + "/lnk/../new.txt", GENERIC_WRITE, CREATE_NEW)); },
                     ERROR_ACCESS_DENIED});
    // Both d15 folders hold a file, so a call that got through would fail too, but with
    // ERROR_DIR_NOT_EMPTY. The exact code is what proves the refusal.
    cases.push_back({"remove folder after a link",
                     [&] { return bool_error(RemoveDirectory((inner + "/lnk/../d15").c_str())); },
                     ERROR_ACCESS_DENIED});
    // No ".." this time: the folder part itself resolves to a place outside, and that is enough
    // for a refusal.
    cases.push_back({"delete through a link outside",
                     [&] { return bool_error(DeleteFile((inner + "/lnk/inside.txt").c_str())); },
                     ERROR_ACCESS_DENIED});
    cases.push_back({"delete through a link to a link",
                     [&] { return bool_error(DeleteFile((inner + "/chain/inside.txt").c_str())); },
                     ERROR_ACCESS_DENIED});
    // In drive text the ".." makes the name itself invalid, so the code is ERROR_INVALID_NAME and
    // not ERROR_ACCESS_DENIED.
    cases.push_back({"drive text with .. after a link",
                     [&] { return bool_error(DeleteFile("Q:\\lnk\\..\\..\\..\\..\\v13")); },
                     ERROR_INVALID_NAME});
    cases.push_back({"drive text through a link outside",
                     [&] { return bool_error(DeleteFile("Q:\\lnk\\inside.txt")); }, ERROR_ACCESS_DENIED});

    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), c.expected) << c.what;
        ExpectVictimIntact();
        EXPECT_EQ(contents(outer + "/elsewhere/v13"), "outside") << c.what;
        EXPECT_EQ(contents(outer + "/elsewhere/d15/file"), "outside") << c.what;
        EXPECT_EQ(contents(outer + "/elsewhere/deep/inside.txt"), "outside") << c.what;
        EXPECT_EQ(contents(inner + "/v13"), "inside") << c.what;
        EXPECT_EQ(contents(inner + "/d15/file"), "inside") << c.what;
    }
    // The two places where new.txt could have appeared: the first if the link was followed, the
    // second if the ".." was folded as text.
    EXPECT_FALSE(fs::exists(outer + "/elsewhere/new.txt"));
    EXPECT_FALSE(fs::exists(inner + "/new.txt"));
    EXPECT_FALSE(fs::exists(inner + "/stolen"));
    // Reading through ".." is the kernel's own resolution, unchanged.
    HANDLE h = Open(inner + "/lnk/../v13", GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Without "..", links in the folder part inside the sandbox still work.
    EXPECT_TRUE(DeleteFile((inner + "/own/x").c_str()));
    // Gives the letter back. The missing-file test in file_io_tests.cpp counts on Q: naming no
    // drive.
    hv::files::UnregisterDrive('Q');
}
