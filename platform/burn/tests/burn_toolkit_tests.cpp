// The toolkit against image files, checked with xorriso.
#include "platform/burn/burn_toolkit.h"
#include "platform/burn/tests/burn_test_files.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace hv::burn;
using hv::burn::testing::WriteFile;
using hv::burn::testing::Xorriso;

namespace {

// Builds a zero-filled record, so bytes after the texts are null. snprintf cuts a text longer than
// its field and still ends it, which means a record without a terminator has to be made by hand,
// as ProjectRejectsWhatCannotBeAdded does.
DirInfo Dir(const std::string& name, const std::string& parent) {
    DirInfo d{};
    std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
    std::snprintf(d.parent, sizeof d.parent, "%s", parent.c_str());
    return d;
}

// Same filling as Dir: source is a path on disk, target a folder in the project written with
// backslashes. A path longer than the field would be cut without notice.
FileInfo File(const std::string& source, const std::string& target) {
    FileInfo f{};
    std::snprintf(f.source, sizeof f.source, "%s", source.c_str());
    std::snprintf(f.target, sizeof f.target, "%s", target.c_str());
    return f;
}

// A record in which each field says "leave as it is". The 0xff fill covers the flags, then the
// texts and the three integers get their own markers. The fill must come first, or it would
// overwrite the markers. SetOptions given this record succeeds and changes nothing.
BurnOptions Leave() {
    BurnOptions o;
    std::memset(&o, 0xff, sizeof o);
    std::memcpy(o.volume_label, kLeaveText, sizeof kLeaveText);
    std::memcpy(o.boot_image, kLeaveText, sizeof kLeaveText);
    o.session_to_continue = kLeaveInt;
    o.write_speed = kLeaveInt;
    o.copies = kLeaveInt;
    return o;
}

// The toolkit is driven through free functions, so its project, options and drive list outlive a
// single test. The fixture therefore resets it on both sides of each test and gives the test its
// own folder.
class Toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so neither the reset nor the folder is made and the
        // test body is not run. TearDown still is, so it must not depend on anything below this
        // line.
        if (!hv::testing::HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed";
        ResetToolkit();
        dir = hv::testing::MakeTempDir("burn");
        WriteFile(dir + "/a.txt", "alpha\n");
        // 100000 bytes span 49 sectors of 2048, so this file covers data of more than one block.
        // VerifyFindsASourceChangedAfterTheWrite and FullEraseLeavesNoSession rely on its length
        // and its single repeated letter.
        WriteFile(dir + "/b.txt", std::string(100000, 'b'));
        WriteFile(dir + "/c.txt", "gamma\n");
    }
    void TearDown() override { ResetToolkit(); }
    // Registers the image as a drive and selects it by the letter that starts its list entry. The
    // count of exactly one means this can run once per reset and with no other drive added. The
    // image itself need not exist yet.
    void UseDrive(const std::string& image) {
        ASSERT_EQ(AddPseudoDrive(image), BS_OK);
        DeviceEntry entries[26];
        int32_t count = 0;
        ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(SetDevice(entries[0].text[0]), BS_OK);
    }
    // Reads the options in force, lets the caller change some, and writes the whole record back.
    // Fields the callback does not touch go back with the values they had, so successive calls in
    // one test add up.
    void Options(const std::function<void(BurnOptions&)>& change) {
        BurnOptions o = Leave();
        ASSERT_EQ(GetOptions(&o), BS_OK);
        change(o);
        ASSERT_EQ(SetOptions(o), BS_OK);
    }
    // Fresh for each test and filled by SetUp with a.txt, b.txt and c.txt. Tests also put their
    // images here.
    std::string dir;
};

TEST_F(Toolkit, ProjectRejectsWhatCannotBeAdded) {
    EXPECT_EQ(CreateDir(Dir("x", "\\")), BS_ERR_NO_PROJECT);
    ASSERT_EQ(CreateProject(2), BS_OK);
    EXPECT_EQ(CreateProject(3), BS_ERR_ARGUMENT);
    // The rows run in order against one project, and later rows need earlier ones: the second
    // "docs" is a duplicate because the first succeeded, and "deep" needs "sub". "Docs" beside
    // "docs" shows that names differ by case, and "\\docs\\sub\\" that a closing backslash on the
    // parent is accepted.
    struct Case {
        DirInfo dir;
        int32_t code;
    } cases[] = {
        {Dir("docs", "\\"), BS_OK},
        {Dir("docs", "\\"), BS_ERR_EXISTS},
        {Dir("Docs", "\\"), BS_OK},
        {Dir("sub", "\\docs"), BS_OK},
        {Dir("deep", "\\docs\\sub\\"), BS_OK},
        {Dir("x", "\\nothere"), BS_ERR_NO_FOLDER},
        {Dir("", "\\"), BS_ERR_BAD_NAME},
        {Dir("a\\b", "\\"), BS_ERR_BAD_NAME},
        {Dir("..", "\\"), BS_ERR_BAD_NAME},
        {Dir("Gr\xFC\xDF" "e", "\\"), BS_ERR_BAD_NAME}, // Latin-1, not UTF-8
        {Dir("Gr\xC3\xBC\xC3\x9F" "e", "\\"), BS_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CreateDir(c.dir), c.code) << c.dir.name << " in " << c.dir.parent;
    // Neither the name nor the parent has a terminator, so the toolkit has to stop at the field's
    // size and refuse the record.
    DirInfo unterminated;
    std::memset(&unterminated, 'x', sizeof unterminated);
    EXPECT_EQ(CreateDir(unterminated), BS_ERR_BAD_NAME);
    EXPECT_EQ(AddFile(File(dir + "/a.txt", "\\docs")), BS_OK);
    EXPECT_EQ(AddFile(File(dir + "/a.txt", "\\docs")), BS_ERR_EXISTS);
    EXPECT_EQ(AddFile(File(dir + "/missing", "\\")), BS_ERR_SOURCE);
    // A folder is no source for AddFile. This is also the latest BS_ERR_SOURCE failure, so the
    // text fetched below must name this path.
    EXPECT_EQ(AddFile(File(dir, "\\")), BS_ERR_SOURCE);
    char text[2048];
    int32_t size = sizeof text;
    ASSERT_EQ(GetText(BS_ERR_SOURCE, text, &size), BS_OK);
    EXPECT_NE(std::string(text).find("cannot be read"), std::string::npos);
    EXPECT_NE(std::string(text).find(dir), std::string::npos) << text;
    // A file whose name is not UTF-8 is reported with its path, not written mangled.
    const std::string latin1 = dir + "/caf\xE9.txt";
    // The file really exists, so the refusal below comes from its name and not from a source that
    // cannot be read.
    WriteFile(latin1, "x");
    EXPECT_EQ(AddFile(File(latin1, "\\")), BS_ERR_BAD_NAME);
    // GetText takes the buffer's size in this variable and returns the text's length in it, so it
    // must be set again before each call.
    size = sizeof text;
    ASSERT_EQ(GetText(BS_ERR_BAD_NAME, text, &size), BS_OK);
    EXPECT_NE(std::string(text).find("not valid UTF-8"), std::string::npos) << text;
}

TEST_F(Toolkit, OptionsKeepWhatTheRecordLeaves) {
    Options([](BurnOptions& o) {
        std::snprintf(o.volume_label, sizeof o.volume_label, "LABEL");
        o.eject = 1;
    });
    BurnOptions o = Leave();
    ASSERT_EQ(SetOptions(o), BS_OK); // all leave: nothing changes
    // Overwrites the leave markers in o with the values in force. The label and eject come from
    // the first call. Joliet, finalize and the session were never set in this test, so they show
    // the values that hold after ResetToolkit.
    ASSERT_EQ(GetOptions(&o), BS_OK);
    EXPECT_STREQ(o.volume_label, "LABEL");
    EXPECT_EQ(o.eject, 1);
    EXPECT_EQ(o.joliet, 1);
    EXPECT_EQ(o.finalize, 0);
    EXPECT_EQ(o.session_to_continue, -1);
}

TEST_F(Toolkit, ImageFileHoldsTreeHeaderAndNames) {
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(CreateDir(Dir("Docs", "\\")), BS_OK);
    ASSERT_EQ(CreateDir(Dir("Long folder name with spaces", "\\Docs")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\Docs\\Long folder name with spaces")), BS_OK);
    Options([](BurnOptions& o) { std::snprintf(o.volume_label, sizeof o.volume_label, "QUOVAN"); });
    IsoHeaderInfo h;
    std::memset(&h, 0, sizeof h);
    for (char* f :
         {h.abstract_file, h.application, h.biblio_file, h.copyright_file, h.data_preparer, h.volume_set})
        std::memcpy(f, kLeaveText, sizeof kLeaveText);
    std::snprintf(h.publisher, sizeof h.publisher, "PELLORY PUBLISHING");
    std::snprintf(h.system, sizeof h.system, "LINUX");
    std::snprintf(h.copyright_file, sizeof h.copyright_file, "COPYRIGHT.TXT");
    ASSERT_EQ(SetISOInfoEx(h), BS_OK);
    std::string image = dir + "/out.iso";
    // Preparing first is optional: JolietCanBeLeftOut goes straight to BuildISO. Here the two are
    // run in sequence to show that the second works after the first.
    ASSERT_EQ(PrepareISO(), BS_OK);
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK);

    std::string pvd = Xorriso({"-indev", image, "-pvd_info"});
    EXPECT_NE(pvd.find("Volume Id    : QUOVAN"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("PELLORY PUBLISHING"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("System Id    : LINUX"), std::string::npos) << pvd;
    // ISO 9660 file identifiers take d-characters only.
    EXPECT_NE(pvd.find("COPYRIGHT_TXT"), std::string::npos) << pvd;
    // Two xorriso reports are joined, and the names below may stand in either of them.
    std::string features =
        Xorriso({"-indev", image, "-report_system_area", "plain"}) + Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(features.find("Joliet"), std::string::npos) << features;
    EXPECT_NE(features.find("Rock_Ridge"), std::string::npos) << features;

    std::string out = dir + "/extracted";
    // xorriso does not write to the disk file system unless -osirrox allows it, so without this
    // pair nothing would be extracted.
    Xorriso({"-osirrox", "on", "-indev", image, "-extract", "/", out});
    std::ifstream b(out + "/Docs/Long folder name with spaces/b.txt");
    std::string content((std::istreambuf_iterator<char>(b)), {});
    // Compared inside EXPECT_TRUE so that a mismatch prints the size read and not two texts of
    // 100000 bytes.
    EXPECT_TRUE(content == std::string(100000, 'b')) << content.size();
    std::ifstream a(out + "/a.txt");
    EXPECT_TRUE(a.good());
}

TEST_F(Toolkit, JolietCanBeLeftOut) {
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
    Options([](BurnOptions& o) { o.joliet = 0; });
    std::string image = dir + "/nojoliet.iso";
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK);
    std::string toc = Xorriso({"-indev", image, "-toc"});
    EXPECT_EQ(toc.find("Joliet"), std::string::npos) << toc;
    // This also guards the check above: an empty or failed report would lack "Joliet" too, but it
    // would not name Rock Ridge.
    EXPECT_NE(toc.find("Rock_Ridge"), std::string::npos) << toc;
}

TEST_F(Toolkit, SessionsGrowOnAnImageFileAndCanBeErased) {
    std::string image = dir + "/drive.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(CreateDir(Dir("one", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\one")), BS_OK);
    std::vector<std::string> events;
    // The callbacks are plain function pointers, so the lambdas capture nothing and reach the
    // vector through the context pointer given last. The vector must outlive the burns that use
    // it.
    SetFinalizeEventCallback(
        [](void* c) { static_cast<std::vector<std::string>*>(c)->push_back("finalize"); }, &events);
    SetBurnDoneEventCallback(
        [](const char* e, void* c) {
            // A null text means the burn succeeded and is logged as "done". A failure would be
            // logged as "done:" with its text, so the check on the last event tells the two apart.
            static_cast<std::vector<std::string>*>(c)->push_back(e ? std::string("done:") + e : "done");
        },
        &events);
    ASSERT_EQ(Prepare(), BS_OK);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    EXPECT_EQ(events.back(), "done");

    // Second session continues the first: it keeps /one/a.txt and adds /two/c.txt.
    ASSERT_EQ(ClearAll(), BS_OK);
    // ClearAll empties the project without ending it: folders and files can be added again with no
    // new CreateProject.
    ASSERT_EQ(CreateDir(Dir("two", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/c.txt", "\\two")), BS_OK);
    // Sessions are numbered from 1, so this names the first burn. The value 0 used further down
    // starts a session that takes nothing over.
    Options([](BurnOptions& o) { o.session_to_continue = 1; });
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();

    // Third session starts afresh: it holds only b.txt.
    ASSERT_EQ(ClearAll(), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\")), BS_OK);
    Options([](BurnOptions& o) { o.session_to_continue = 0; });
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();

    // The third session does not take over the earlier ones, yet they remain on the medium and are
    // still counted.
    std::string toc = Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(toc.find("3 sessions"), std::string::npos) << toc;
    MediumInfo m;
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    EXPECT_EQ(m.first_session, 1);
    EXPECT_EQ(m.last_session, 3);
    SessionInfo s1{}, s2{};
    ASSERT_EQ(GetSessionInformation(1, &s1), BS_OK);
    ASSERT_EQ(GetSessionInformation(2, &s2), BS_OK);
    // Sectors 0 to 31, which are 32 * 2048 = 65536 bytes, lie before the first session. The head,
    // from which a plain load finds the newest session, is in that part.
    EXPECT_EQ(s1.start_sector, 32);
    EXPECT_GT(s2.start_sector, s1.start_sector);
    EXPECT_NE(toc.find(std::to_string(s2.start_sector)), std::string::npos) << toc;
    // Three sessions exist, so 4 is the first number that must be refused.
    EXPECT_EQ(GetSessionInformation(4, &s1), BS_ERR_NO_SESSION);

    // Loads the tree from the second session's own start sector. A plain -indev would show the
    // third session, where neither of these files is present.
    std::string second =
        Xorriso({"-load", "sbsector", std::to_string(s2.start_sector), "-indev", image, "-find", "/"});
    EXPECT_NE(second.find("'/one/a.txt'"), std::string::npos) << second;
    EXPECT_NE(second.find("'/two/c.txt'"), std::string::npos) << second;
    std::string last = Xorriso({"-indev", image, "-find", "/"});
    EXPECT_NE(last.find("'/b.txt'"), std::string::npos) << last;
    // The pattern has no closing quote, so it catches the folder itself as well as anything below
    // it.
    EXPECT_EQ(last.find("'/one"), std::string::npos) << last;

    // Continuing a session the medium lacks is refused.
    Options([](BurnOptions& o) { o.session_to_continue = 9; });
    EXPECT_EQ(Burn(), BS_ERR_NO_SESSION);

    bool asked = false;
    // The hook gives the user's answer in place of a dialog: true lets the erase run, false ends
    // it with BS_ERR_CANCELLED. It receives the caption passed to EraseDialog. It captures a local
    // by reference, so it must not be called after this test.
    SetDialogHook([&](const char* caption, const char*) {
        asked = std::string(caption) == "FoxBurner SDK";
        return true;
    });
    ASSERT_EQ(EraseDialog("FoxBurner SDK"), BS_OK) << LastErrorDetail();
    EXPECT_TRUE(asked);
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    // An erased medium reports 0 for both the first and the last session, which works because real
    // sessions start at 1.
    EXPECT_EQ(m.first_session, 0);
    EXPECT_EQ(m.last_session, 0);
    std::string blank = Xorriso({"-indev", image, "-toc"});
    EXPECT_EQ(blank.find("ISO session"), std::string::npos) << blank;

    // A refused erase leaves the medium alone.
    Options([](BurnOptions& o) { o.session_to_continue = 0; });
    // The session had to go back to 0 first: it was still 9 from the refused burn, and this one
    // would have been refused as well. It puts one session on the erased medium for the refused
    // erase to leave in place.
    ASSERT_EQ(Burn(), BS_OK);
    SetDialogHook([](const char*, const char*) { return false; });
    EXPECT_EQ(EraseDialog("FoxBurner SDK"), BS_ERR_CANCELLED);
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    EXPECT_EQ(m.last_session, 1);
}

TEST_F(Toolkit, BootImageLandsInTheCatalog) {
    std::string boot = dir + "/boot.bin";
    WriteFile(boot, std::string(4 * 2048, '\x90'));
    std::string image = dir + "/boot.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
    // The image path and the bootable flag belong to the burn options, while the catalog's values
    // go through SetBootInfoEx. The test sets both before it burns.
    Options([&](BurnOptions& o) {
        std::snprintf(o.boot_image, sizeof o.boot_image, "%s", boot.c_str());
        o.bootable = 1;
    });
    BootInfo b{};
    std::snprintf(b.developer_id, sizeof b.developer_id, "PELLORY");
    b.bootable = 1;
    // A real-mode segment counts in units of 16 bytes, so 0x07C0 loads the image at address
    // 0x7C00.
    b.load_segment = 0x07C0;
    b.platform = 0;
    b.emulation = 0;
    // El Torito counts in sectors of 512 bytes, so 4 loads 2048 bytes, the first quarter of the
    // 8192-byte boot image.
    b.sector_count = 4;
    ASSERT_EQ(SetBootInfoEx(b), BS_OK);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    std::string report = Xorriso({"-indev", image, "-report_el_torito", "plain"});
    EXPECT_NE(report.find("El Torito boot img :   1  BIOS"), std::string::npos) << report;
    EXPECT_NE(report.find("0x07c0"), std::string::npos) << report;
    EXPECT_NE(report.find("/boot.bin"), std::string::npos) << report;
    std::string cmd = Xorriso({"-indev", image, "-report_el_torito", "as_mkisofs"});
    EXPECT_NE(cmd.find("-boot-load-size 4"), std::string::npos) << cmd;
    // The developer id sits in the catalog's validation entry, bytes 4 to 27.
    size_t at = report.find("El Torito catalog  :");
    ASSERT_NE(at, std::string::npos) << report;
    // The label searched for is 20 characters long. stol skips the blanks after it and stops
    // behind the first number, which is the catalog's block address.
    long catalog = std::stol(report.substr(at + 20));
    std::ifstream in(image, std::ios::binary);
    // Blocks are 2048 bytes. A catalog at block 40, say, starts at byte 81920, and its developer
    // id at 81924.
    in.seekg(catalog * 2048 + 4);
    // One byte more than the 24 read below, and zero-filled, so the id is terminated even if it
    // uses its whole field.
    char id[25] = {};
    in.read(id, 24);
    EXPECT_STREQ(id, "PELLORY");

    // A floppy emulation needs an image of the floppy's size.
    ResetToolkit();
    ASSERT_EQ(CreateProject(2), BS_OK);
    Options([&](BurnOptions& o) {
        std::snprintf(o.boot_image, sizeof o.boot_image, "%s", boot.c_str());
        o.bootable = 1;
    });
    // The rest of b keeps its values from the first half. Emulation 2 stands for the 1.44 MB
    // floppy, and the boot image is still 8192 bytes long, so the build must refuse it.
    b.emulation = 2;
    ASSERT_EQ(SetBootInfoEx(b), BS_OK);
    std::string iso = dir + "/floppy.iso";
    EXPECT_EQ(BuildISO(iso.c_str()), BS_ERR_BOOT_IMAGE);
    // 80 tracks * 2 sides * 18 sectors * 512 bytes = 1474560. The file is replaced under the same
    // path with no further call to the toolkit, so its size has to be read when the image is
    // built.
    WriteFile(boot, std::string(1474560, '\0'));
    ASSERT_EQ(BuildISO(iso.c_str()), BS_OK) << LastErrorDetail();
    report = Xorriso({"-indev", iso, "-report_el_torito", "plain"});
    EXPECT_NE(report.find("fd1.4"), std::string::npos) << report;
}

TEST_F(Toolkit, VerifyReadsTheFilesBack) {
    std::string image = dir + "/verify.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(6), BS_OK);
    ASSERT_EQ(CreateDir(Dir("d", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\d")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\")), BS_OK);
    Options([](BurnOptions& o) { o.verify = 1; });
    // Static because the callbacks below capture nothing and get a null context. It keeps its
    // contents if the test is repeated in one process, hence the clear.
    static std::vector<std::string> log;
    log.clear();
    SetStartVerifyEventCallback([](void*) { log.push_back("start"); }, nullptr);
    SetVerifyFileEventCallback([](const char* f, void*) { log.push_back(f); }, nullptr);
    SetVerifyErrorEventCallback(
        [](uint32_t, const char* e, void*) { log.push_back(std::string("error ") + e); }, nullptr);
    SetVerifyDoneEventCallback([](uint32_t, void*) { log.push_back("done"); }, nullptr);
    // Starts at a value no progress report would give, so reaching 100 also shows that the
    // callback was called.
    static float last_percent = -1;
    SetProcessEventCallback(
        [](float p, uint32_t, float, double, uint32_t, uint32_t, void*) { last_percent = p; }, nullptr);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    // One start, one entry for each of the two files, and one done. A verify error would add a
    // fifth entry.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.front(), "start");
    EXPECT_EQ(log.back(), "done");
    EXPECT_EQ(last_percent, 100.0f);
}

// Each burn's head is written to the image right after libburn's write job, so every session
// must reach it; under load this is where taking the job's early idle for its end went wrong.
TEST_F(Toolkit, SessionsBurntBackToBackAllReachTheHead) {
    std::string image = dir + "/many.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(2), BS_OK);
    // Set once for all the burns. With session 0 each burn stands alone, so the final listing can
    // show s6.txt only if the last head was written.
    Options([](BurnOptions& o) {
        o.verify = 1;
        o.session_to_continue = 0;
    });
    static uint32_t verify_errors = 0;
    verify_errors = 0;
    SetVerifyDoneEventCallback([](uint32_t, void*) {}, nullptr);
    SetVerifyErrorEventCallback([](uint32_t, const char*, void*) { ++verify_errors; }, nullptr);
    constexpr int kSessions = 6;
    for (int i = 1; i <= kSessions; ++i) {
        const std::string name = "s" + std::to_string(i) + ".txt";
        // Size and letter differ per session: 30000 times 'b' for the first, up to 180000 times
        // 'g' for the sixth. Data of one session cannot pass for that of another when verify reads
        // it back.
        WriteFile(dir + "/" + name, std::string(size_t(i) * 30000, char('a' + i)));
        ASSERT_EQ(ClearAll(), BS_OK);
        ASSERT_EQ(AddFile(File(dir + "/" + name, "\\")), BS_OK);
        ASSERT_EQ(Burn(), BS_OK) << "session " << i << ": " << LastErrorDetail();
        MediumInfo m;
        ASSERT_EQ(GetMediumInformation(&m), BS_OK);
        // Checked after each burn and not just at the end, so a failure names the session that did
        // not reach the head.
        ASSERT_EQ(m.last_session, i);
    }
    EXPECT_EQ(verify_errors, 0u);
    std::string toc = Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(toc.find(std::to_string(kSessions) + " sessions"), std::string::npos) << toc;
    std::string last = Xorriso({"-indev", image, "-find", "/"});
    EXPECT_NE(last.find("'/s6.txt'"), std::string::npos) << last;
}

// libburn's own reason for a failure is given after the toolkit's text.
TEST_F(Toolkit, DriveThatCannotBeOpenedSaysWhy) {
    // Registering such a drive succeeds. The missing folder shows only when the medium is read,
    // which is the call tested below.
    UseDrive(dir + "/no-such-folder/drive.iso");
    MediumInfo m;
    ASSERT_EQ(GetMediumInformation(&m), BS_ERR_DRIVE_OPEN);
    EXPECT_NE(LastErrorDetail(), "");
    char text[2048];
    int32_t size = sizeof text;
    ASSERT_EQ(GetText(BS_ERR_DRIVE_OPEN, text, &size), BS_OK);
    // The detail must be in brackets after the general text, exactly as LastErrorDetail gives it.
    EXPECT_NE(std::string(text).find(" (" + LastErrorDetail() + ")"), std::string::npos) << text;
}

TEST_F(Toolkit, DevicesAndTheFence) {
    DeviceEntry entries[26];
    // Starts at -1 so that the 0 expected below must have been written by GetDevices.
    int32_t count = -1;
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    EXPECT_EQ(count, 0);
    uint32_t caps = 0;
    EXPECT_EQ(GetDeviceCapabilities(&caps), BS_ERR_NO_DEVICE);
    // Neither a project nor a device exists here, and the missing project is the one reported.
    EXPECT_EQ(Burn(), BS_ERR_NO_PROJECT);
    ASSERT_EQ(AddPseudoDrive(dir + "/cd.iso", BS_CAP_WRITE_CDR | BS_CAP_WRITE_CDRW), BS_OK);
    // A path outside the allowed area can still be listed and selected. The refusal comes from the
    // calls that would write: Burn, EraseDialog and BuildISO.
    ASSERT_EQ(AddPseudoDrive("/outside-the-sandbox.iso"), BS_OK);
    EXPECT_EQ(AddPseudoDrive("relative.iso"), BS_ERR_ARGUMENT);
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(entries[0].text[0], 'D');
    EXPECT_EQ(entries[1].text[0], 'E');
    EXPECT_EQ(SetDevice('Q'), BS_ERR_UNKNOWN_DEVICE);
    // D is the drive added first, as its capabilities show: they are the two CD bits given to
    // cd.iso.
    ASSERT_EQ(SetDevice('D'), BS_OK);
    ASSERT_EQ(GetDeviceCapabilities(&caps), BS_OK);
    EXPECT_EQ(caps, uint32_t(BS_CAP_WRITE_CDR | BS_CAP_WRITE_CDRW));
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(SetDevice('E'), BS_OK);
    EXPECT_EQ(Burn(), BS_ERR_DENIED);
    EXPECT_EQ(EraseDialog("x"), BS_ERR_DENIED);
    EXPECT_EQ(BuildISO("/outside-the-sandbox.iso"), BS_ERR_DENIED);

    // With the search for real writers on, the image files still follow them in the list.
    SetScanRealDrives(true);
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    ASSERT_GE(count, 2);
    // Real writers may come first and their number depends on the machine, so the two image files
    // are counted from the end: cd.iso is at count - 2.
    EXPECT_NE(std::string(entries[count - 2].text).find("cd.iso"), std::string::npos);
}

// A sparse file of `size` bytes whose last bytes are `tail`.
void SparseFile(const std::string& path, uint64_t size, const std::string& tail = "") {
    // The comma expression creates the file, or empties an existing one, before resize_file
    // extends it. The new range reads as zeros and, where the file system supports holes, takes no
    // disk space.
    std::filesystem::resize_file((WriteFile(path, ""), path), size);
    if (!tail.empty()) {
        // Opened for reading as well, because a stream opened with out alone would cut the file
        // back to nothing.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(size - tail.size()));
        f << tail;
    }
}

// The exit code is not looked at. A program that failed is noticed when the text a test looks for
// is missing.
std::string Output(const std::vector<std::string>& argv) {
    std::string out;
    hv::testing::RunCommand(argv, &out);
    return out;
}

// Size and modification time down to the nanosecond, so a rewrite to the same length is noticed
// too. A missing file keeps size -1, and two such stamps are equal: a file that did not exist
// before and still does not counts as untouched.
struct FileStamp {
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileStamp Stamp(const std::string& path) {
    struct stat st {};
    FileStamp s;
    if (stat(path.c_str(), &st) == 0) s = {st.st_size, st.st_mtim};
    return s;
}

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kCdOnly = BS_CAP_WRITE_CDR | BS_CAP_WRITE_CDRW;

// Room: the nominal medium of an image-file writer, less its earlier sessions.
TEST_F(Toolkit, LayoutThatDoesNotFitIsRefused) {
    // The order matters: 20 MiB would fit on an empty CD and is refused because the first row has
    // already put 690 MiB there. The last row goes to the other drive. Its caps of 0 just mark it
    // as the DVD row and are not passed to the toolkit.
    struct Case {
        const char* what;
        uint32_t caps;
        uint64_t bytes;
        bool fits;
    } cases[] = {
        {"690 MiB on a CD", kCdOnly, 690 * kMiB, true},
        {"a second session past the CD's end", kCdOnly, 20 * kMiB, false},
        {"710 MiB on a CD", kCdOnly, 710 * kMiB, false},
        {"4.8 GB on a DVD", 0, 4800000000ull, false},
    };
    const std::string cd = dir + "/cd.iso", dvd = dir + "/dvd.iso";
    // The CD writer is added first because the loop picks it as entry 0 and the DVD writer as
    // entry 1.
    ASSERT_EQ(AddPseudoDrive(cd, kCdOnly), BS_OK);
    ASSERT_EQ(AddPseudoDrive(dvd), BS_OK);
    DeviceEntry entries[26];
    int32_t count = 0;
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    ASSERT_EQ(count, 2);
    Options([](BurnOptions& o) { o.session_to_continue = 0; });
    int n = 0;
    for (const auto& c : cases) {
        const bool on_cd = c.caps == kCdOnly;
        // A DVD project holds files of 4 GiB and more.
        ASSERT_EQ(CreateProject(on_cd ? 2 : 6), BS_OK);
        ASSERT_EQ(SetDevice(entries[on_cd ? 0 : 1].text[0]), BS_OK);
        const std::string source = dir + "/big" + std::to_string(++n) + ".bin";
        // Sparse, so even the 4.8 GB source needs next to no disk space, and the refused ones are
        // never copied into an image.
        SparseFile(source, c.bytes);
        ASSERT_EQ(ClearAll(), BS_OK);
        ASSERT_EQ(AddFile(File(source, "\\")), BS_OK);
        // Taken before both calls, so neither Prepare nor Burn may touch the image when the layout
        // is refused. The DVD image is never created, so its stamp stays that of a missing file.
        const FileStamp before = Stamp(on_cd ? cd : dvd);
        const int32_t want = c.fits ? BS_OK : BS_ERR_TOO_BIG;
        EXPECT_EQ(Prepare(), want) << c.what << ": " << LastErrorDetail();
        EXPECT_EQ(Burn(), want) << c.what << ": " << LastErrorDetail();
        if (!c.fits) {
            EXPECT_TRUE(Stamp(on_cd ? cd : dvd) == before) << c.what;
        }
        std::filesystem::remove(source);
    }
    // The first session must still be readable after the two refused burns on the same CD.
    EXPECT_NE(Xorriso({"-indev", cd, "-find", "/"}).find("'/big1.bin'"), std::string::npos);
}

struct DoneLog {
    int calls = 0;
    std::string text;
};

// Once Burn is called, every failure reaches BurnDone, once, with its text.
TEST_F(Toolkit, BurnDoneEndsEveryFailedBurn) {
    std::string boot = dir + "/boot.img";
    // 4096 bytes, where the floppy emulation set up below needs 1474560.
    WriteFile(boot, std::string(4096, '\x90'));
    struct Case {
        const char* what;
        std::function<void()> set_up;
        int32_t code;
    } cases[] = {
        {"a missing session", [&] { Options([](BurnOptions& o) { o.session_to_continue = 9; }); },
         BS_ERR_NO_SESSION},
        {"a floppy boot image of the wrong size",
         [&] {
             Options([&](BurnOptions& o) {
                 std::snprintf(o.boot_image, sizeof o.boot_image, "%s", boot.c_str());
                 o.bootable = 1;
             });
             BootInfo b{};
             std::memcpy(b.developer_id, kLeaveText, sizeof kLeaveText);
             b.emulation = 2;
             b.sector_count = 1;
             b.load_segment = 0x07C0;
             ASSERT_EQ(SetBootInfoEx(b), BS_OK);
         },
         BS_ERR_BOOT_IMAGE},
        {"a source removed after it was added",
         [&] {
             // The file exists when AddFile checks it and is gone by the time of Burn, so the
             // second check, made while burning, is the one that must fail.
             WriteFile(dir + "/gone.txt", "soon gone");
             ASSERT_EQ(AddFile(File(dir + "/gone.txt", "\\")), BS_OK);
             std::filesystem::remove(dir + "/gone.txt");
         },
         BS_ERR_SOURCE},
        {"a layout that does not fit",
         [&] {
             // 710 MiB is the size LayoutThatDoesNotFitIsRefused also finds too large for a writer
             // with the CD bits alone.
             SparseFile(dir + "/huge.bin", 710 * kMiB);
             ASSERT_EQ(AddFile(File(dir + "/huge.bin", "\\")), BS_OK);
         },
         BS_ERR_TOO_BIG},
    };
    static DoneLog done;
    SetBurnDoneEventCallback(
        [](const char* e, void*) {
            ++done.calls;
            done.text = e ? e : "";
        },
        nullptr);
    for (const auto& c : cases) {
        ResetToolkit();
        // Registered after the reset at the top of each round, so the handler is in place whatever
        // the reset has cleared.
        SetBurnDoneEventCallback(
            [](const char* e, void*) {
                ++done.calls;
                done.text = e ? e : "";
            },
            nullptr);
        const std::string image = dir + "/done.iso";
        // The rounds share one image path, so an image left by an earlier round would bring its
        // sessions into this one.
        std::filesystem::remove(image);
        AddPseudoDrive(image, kCdOnly);
        DeviceEntry entries[26];
        int32_t count = 0;
        ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
        ASSERT_EQ(SetDevice(entries[0].text[0]), BS_OK);
        ASSERT_EQ(CreateProject(2), BS_OK);
        ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
        c.set_up();
        // Cleared after the set-up and right before Burn, so the count of one covers this burn
        // alone.
        done = {};
        EXPECT_EQ(Burn(), c.code) << c.what << ": " << LastErrorDetail();
        char text[2048];
        int32_t size = sizeof text;
        // Fetched after the burn, so it holds the detail of this failure as well. The callback
        // must have been given the same complete text.
        GetText(c.code, text, &size);
        EXPECT_EQ(done.calls, 1) << c.what;
        EXPECT_EQ(done.text, text) << c.what;
    }
}

// Records are read within their sizes: a text without its end changes nothing.
TEST_F(Toolkit, UnterminatedTextsAreRefused) {
    Options([](BurnOptions& o) { std::snprintf(o.volume_label, sizeof o.volume_label, "KEEP"); });
    // Each round spoils one text by filling it to its last byte. The offset stands for the field,
    // and offset 0 is taken to be the volume label, so this relies on the label being the first
    // member.
    for (size_t field : {offsetof(BurnOptions, volume_label), offsetof(BurnOptions, boot_image)}) {
        BurnOptions o = Leave();
        ASSERT_EQ(GetOptions(&o), BS_OK);
        const size_t size = field == 0 ? sizeof o.volume_label : sizeof o.boot_image;
        std::memset(reinterpret_cast<char*>(&o) + field, 'x', size);
        // A valid change beside the bad text. It must be dropped too, as the eject check below
        // shows: a record is taken whole or not at all.
        o.eject = 1;
        EXPECT_EQ(SetOptions(o), BS_ERR_BAD_NAME) << field;
        BurnOptions now = Leave();
        ASSERT_EQ(GetOptions(&now), BS_OK);
        EXPECT_STREQ(now.volume_label, "KEEP");
        EXPECT_EQ(now.eject, 0);
    }
    IsoHeaderInfo h = LeaveHeader();
    std::snprintf(h.publisher, sizeof h.publisher, "FIRST");
    ASSERT_EQ(SetISOInfoEx(h), BS_OK);
    // The same rule for the header: this publisher is valid, but the unterminated system text
    // refuses the whole record, so the image built below must still say FIRST.
    std::snprintf(h.publisher, sizeof h.publisher, "SECOND");
    std::memset(h.system, 'x', sizeof h.system);
    EXPECT_EQ(SetISOInfoEx(h), BS_ERR_BAD_NAME);
    ASSERT_EQ(CreateProject(2), BS_OK);
    const std::string image = dir + "/header.iso";
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK);
    EXPECT_NE(Xorriso({"-indev", image, "-pvd_info"}).find("FIRST"), std::string::npos);
}

// A plain test without the fixture: it needs neither xorriso nor a folder, so it runs where the
// others are skipped.
TEST(ToolkitTexts, EveryCodeHasATextThatFitsAnyBuffer) {
    ResetToolkit();
    // Steps from BS_OK straight to BS_ERR_LIBRARY and then by one up to BS_ERR_ARGUMENT. A new
    // code is covered if it lies between those two, and the codes there must have no gaps.
    for (int32_t code = BS_OK; code <= BS_ERR_ARGUMENT; code = code == BS_OK ? BS_ERR_LIBRARY : code + 1) {
        char big[2048];
        int32_t size = sizeof big;
        ASSERT_EQ(GetText(code, big, &size), BS_OK);
        const std::string text = big;
        EXPECT_EQ(size_t(size), text.size()) << code;
        EXPECT_GT(text.size(), 8u) << code;
        EXPECT_EQ(text.find("Unknown"), std::string::npos) << code;
        // Seven characters and the terminator fit here, and each text is longer than eight, so it
        // must be cut. The 'z' fill makes sure that the null at the end was written by GetText.
        char small[8];
        std::memset(small, 'z', sizeof small);
        size = sizeof small;
        ASSERT_EQ(GetText(code, small, &size), BS_OK);
        EXPECT_EQ(size, 7) << code;
        EXPECT_EQ(small[7], '\0') << code;
        EXPECT_EQ(std::string(small), text.substr(0, 7)) << code;
    }
}

// The finalize callback comes after the write and before verify: a byte changed there is
// found by verify in exactly that file.
TEST_F(Toolkit, VerifyFindsASourceChangedAfterTheWrite) {
    // The first round changes nothing and must pass, which shows that the error in the second
    // comes from the changed byte.
    for (bool change : {false, true}) {
        ResetToolkit();
        UseDrive(dir + "/verify" + std::to_string(change) + ".iso");
        ASSERT_EQ(CreateProject(2), BS_OK);
        ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
        ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\")), BS_OK);
        Options([](BurnOptions& o) { o.verify = 1; });
        static std::vector<std::string> errors;
        static int verify_done;
        static std::string changed;
        errors.clear();
        verify_done = 0;
        // Tells the finalize callback which file to spoil. An empty path makes it return at once.
        changed = change ? dir + "/b.txt" : "";
        SetFinalizeEventCallback(
            [](void*) {
                if (changed.empty()) return;
                // Opened for reading and writing so that the file keeps its length. Byte 5000 lies
                // in its third 2048-byte block and turns from 'b' to 'X', so only a comparison of
                // contents can notice it.
                std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(5000);
                f.put('X');
            },
            nullptr);
        SetVerifyErrorEventCallback([](uint32_t, const char* e, void*) { errors.push_back(e); }, nullptr);
        SetVerifyDoneEventCallback([](uint32_t, void*) { ++verify_done; }, nullptr);
        EXPECT_EQ(Burn(), change ? BS_ERR_VERIFY : BS_OK);
        // The done callback comes once in both rounds, also when verify has found an error.
        EXPECT_EQ(verify_done, 1);
        if (change) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("b.txt"), std::string::npos) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// UTF-8 text of Latin-1 letters in Latin-1.
std::string Latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Lead bytes C2 and C3 cover U+0080 to U+00FF. For "ü", C3 BC, the low two bits of C3 give
        // C0, the low six of BC give 3C, together FC. Other bytes are copied as they are.
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size())
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        else
            out += char(c);
    }
    return out;
}

bool HaveReaders() {
    return hv::testing::HaveProgram("isoinfo") && hv::testing::HaveProgram("blkid");
}

// Readers that share no code with the writer: isoinfo (genisoimage) and blkid.
TEST_F(Toolkit, IndependentReadersSeeNamesAndHeader) {
    if (!HaveReaders()) GTEST_SKIP() << "isoinfo or blkid is not installed";
    // Names are UTF-8 whatever the locale says: run as under an unset LANG (cron, su -,
    // minimal images), whose character set is ASCII.
    // (The burning libraries take the locale from the environment when they start.)
    struct Restore {
        // Copied into a string because a later setlocale call may overwrite the text its result
        // points to. The destructor puts the locale and the variables back even when an ASSERT
        // leaves the test early.
        std::string locale = setlocale(LC_CTYPE, nullptr);
        std::vector<std::pair<std::string, std::optional<std::string>>> variables;
        Restore() {
            for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
                const char* value = getenv(name);
                // An optional keeps an unset variable apart from one set to an empty text. The
                // unset ones are simply not set again at the end.
                variables.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
                unsetenv(name);
            }
        }
        ~Restore() {
            for (const auto& [name, value] : variables)
                if (value) setenv(name.c_str(), value->c_str(), 1);
            setlocale(LC_CTYPE, locale.c_str());
        }
    } restore;
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    ASSERT_EQ(CreateProject(2), BS_OK);
    // Spaces, letters outside ASCII, and two names that differ only in case. Each must come back
    // unchanged from the Joliet tree.
    const std::vector<std::string> names = {"with spaces in it.txt", "Grüße äöü.txt", "Case.txt", "case.txt"};
    ASSERT_EQ(CreateDir(Dir("Ordner mit Leerzeichen", "\\")), BS_OK);
    for (const auto& n : names) {
        WriteFile(dir + "/" + n, n);
        ASSERT_EQ(AddFile(File(dir + "/" + n, "\\Ordner mit Leerzeichen")), BS_OK) << n;
    }
    Options([](BurnOptions& o) { std::snprintf(o.volume_label, sizeof o.volume_label, "QUOVAN_DISC"); });
    IsoHeaderInfo h = LeaveHeader();
    std::snprintf(h.publisher, sizeof h.publisher, "PELLORY PUBLISHING");
    std::snprintf(h.data_preparer, sizeof h.data_preparer, "BURNER TEST");
    std::snprintf(h.system, sizeof h.system, "LINUX");
    ASSERT_EQ(SetISOInfoEx(h), BS_OK);
    const std::string image = dir + "/readers.iso";
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK) << LastErrorDetail();

    // isoinfo knows no UTF-8: it prints Joliet names in Latin-1.
    const std::string joliet = Output({"isoinfo", "-J", "-j", "iso8859-1", "-l", "-i", image});
    EXPECT_NE(joliet.find("/Ordner mit Leerzeichen/"), std::string::npos) << joliet;
    // The two blanks before the name and the version ";1" after it enclose the whole name, so a
    // shortened or renamed entry does not match.
    for (const auto& n : names)
        EXPECT_NE(joliet.find("  " + Latin1(n) + ";1"), std::string::npos) << n << "\n" << joliet;
    const std::string d = Output({"isoinfo", "-d", "-i", image});
    EXPECT_NE(d.find("Volume id: QUOVAN_DISC"), std::string::npos) << d;
    EXPECT_NE(d.find("Publisher id: PELLORY PUBLISHING"), std::string::npos) << d;
    EXPECT_NE(d.find("Data preparer id: BURNER TEST"), std::string::npos) << d;
    EXPECT_NE(d.find("System id: LINUX"), std::string::npos) << d;
    EXPECT_NE(d.find("Joliet"), std::string::npos) << d;
    EXPECT_NE(d.find("Rock Ridge"), std::string::npos) << d;
    // With -p blkid probes the image itself and does not use its cache. The export format gives
    // one KEY=value pair per line.
    const std::string b = Output({"blkid", "-p", "-o", "export", image});
    EXPECT_NE(b.find("TYPE=iso9660"), std::string::npos) << b;
    EXPECT_NE(b.find("LABEL=QUOVAN_DISC"), std::string::npos) << b;
}

// A file of 4 GiB and more: two extents in a DVD project's image, refused in a CD project.
TEST_F(Toolkit, FileOfFourGibibytesAndMore) {
    if (!HaveReaders()) GTEST_SKIP() << "isoinfo or blkid is not installed";
    // 4294971392 bytes. An ISO 9660 extent stores its length in 32 bits, so a file of this size
    // cannot fit in one.
    const uint64_t size = 4 * 1024 * kMiB + 4096;
    // Three times the size is 12884914176 bytes, which is the 13 GB in the message.
    if (std::filesystem::space(dir).available < 3 * size) GTEST_SKIP() << "needs 13 GB of free disk space";
    std::string pattern(4096, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char('A' + i % 26);
    const std::string big = dir + "/large.bin";
    SparseFile(big, size, pattern);
    const std::string cd_image = dir + "/large-cd.iso";
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(AddFile(File(big, "\\")), BS_OK);
    EXPECT_NE(BuildISO(cd_image.c_str()), BS_OK);
    // Starts over with an empty project: the same file can be added again without BS_ERR_EXISTS.
    ASSERT_EQ(CreateProject(6), BS_OK);
    ASSERT_EQ(AddFile(File(big, "\\")), BS_OK);
    const std::string image = dir + "/large.iso";
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK) << LastErrorDetail();
    // The image is complete by now, so the source is no longer needed and its space can be
    // released.
    std::filesystem::remove(big);
    // isoinfo lists one line per extent: their sizes add up to the file's.
    const std::string listing = Output({"isoinfo", "-l", "-i", image});
    uint64_t total = 0;
    int extents = 0;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Without -J or -R isoinfo prints the plain ISO 9660 names, which are in capitals.
        if (line.find("LARGE.BIN") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string perms, links, uid, gid, bytes;
        fields >> perms >> links >> uid >> gid >> bytes;
        total += std::stoull(bytes);
        ++extents;
    }
    EXPECT_EQ(extents, 2) << listing;
    EXPECT_EQ(total, size) << listing;
    const std::string tail = dir + "/tail.bin";
    // Cuts out 4096 bytes from offset 4294967296, which is 2 to the power of 32 and lies beyond
    // what a 32-bit offset can reach. They must be the pattern SparseFile put at the end of the
    // source.
    Xorriso({"-osirrox", "on", "-indev", image, "-extract_cut", "/large.bin", std::to_string(size - 4096),
             "4096", tail});
    std::ifstream in(tail, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == pattern) << got.size();
}

// El Torito: every platform with each emulation, load segment and sector count.
TEST_F(Toolkit, ElToritoTable) {
    // Found in /usr/sbin too, which is not on an ordinary user's PATH.
    const std::string sfdisk = hv::testing::FindProgram("sfdisk");
    if (sfdisk.empty()) GTEST_SKIP() << "sfdisk is not installed";
    const std::string no_emul = dir + "/noemul.bin", floppy = dir + "/floppy.img", wrong = dir + "/wrong.img",
                      disk = dir + "/disk.img", bare = dir + "/bare.img";
    WriteFile(no_emul, std::string(4 * 2048, '\x90'));
    SparseFile(floppy, 1474560);
    // One sector of 512 bytes more than a 1.44 MB floppy, so the size has to match exactly.
    SparseFile(wrong, 1474560 + 512);
    SparseFile(disk, 4 * kMiB);
    SparseFile(bare, 4 * kMiB);
    std::string out;
    // Gives the disk image one partition from sector 2048 on, which is 1 MiB into its 4 MiB. The
    // bare image has the same size and no partition table, and that difference alone decides which
    // one passes as a hard disk.
    ASSERT_EQ(hv::testing::RunCommand({"sh", "-c", "echo 'start=2048, type=83' | '" + sfdisk + "' -q '" + disk + "'"}, &out),
              0)
        << out;
    struct Case {
        std::string image;
        uint32_t emulation;
        bool ok;
        const char* media; // as xorriso names it
    };
    const std::vector<Case> images = {{no_emul, 0, true, "none"},
                                      {floppy, 2, true, "fd1.4"},
                                      {disk, 4, true, "hd"},
                                      {bare, 4, false, ""},
                                      {wrong, 2, false, ""}};
    // The index is the platform number put into the boot record, the text what xorriso calls it.
    const char* platforms[] = {"BIOS", "PPC", "Mac"};
    int n = 0;
    // 3 platforms * 5 images * 2 sector counts make 30 rounds: 18 build an image, and the 12 with
    // a bare disk or a wrong floppy are refused.
    for (uint32_t platform = 0; platform < 3; ++platform)
        for (const auto& c : images)
            for (uint32_t sectors : {1u, 4u}) {
                ResetToolkit();
                ASSERT_EQ(CreateProject(2), BS_OK);
                ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
                Options([&](BurnOptions& o) {
                    std::snprintf(o.boot_image, sizeof o.boot_image, "%s", c.image.c_str());
                    o.bootable = 1;
                });
                BootInfo b{};
                // The id changes with the platform, so the read at the end of the round shows that
                // this record, and not an earlier one, went into the catalog.
                std::snprintf(b.developer_id, sizeof b.developer_id, "DEV%u", platform);
                b.bootable = 1;
                b.load_segment = 0x07C0;
                b.platform = platform;
                b.emulation = c.emulation;
                b.sector_count = sectors;
                ASSERT_EQ(SetBootInfoEx(b), BS_OK);
                const std::string iso = dir + "/boot" + std::to_string(++n) + ".iso";
                const std::string what =
                    c.image + " platform " + std::to_string(platform) + " sectors " + std::to_string(sectors);
                if (!c.ok) {
                    EXPECT_EQ(BuildISO(iso.c_str()), BS_ERR_BOOT_IMAGE) << what;
                    continue;
                }
                ASSERT_EQ(BuildISO(iso.c_str()), BS_OK) << what << ": " << LastErrorDetail();
                const std::string report = Xorriso({"-indev", iso, "-report_el_torito", "plain"});
                EXPECT_NE(report.find(std::string(platforms[platform])), std::string::npos) << what << report;
                EXPECT_NE(report.find(c.media), std::string::npos) << what << report;
                // libisofs writes the load segment of no-emulation images only; an emulated one
                // carries 0, which El Torito reads as the default 0x07C0.
                EXPECT_NE(report.find(c.emulation == 0 ? "0x07c0" : "0x0000"), std::string::npos)
                    << what << report;
                if (c.emulation == 0) {
                    const std::string cmd = Xorriso({"-indev", iso, "-report_el_torito", "as_mkisofs"});
                    EXPECT_NE(cmd.find("-boot-load-size " + std::to_string(sectors)), std::string::npos)
                        << what << cmd;
                }
                // The developer id sits in the catalog's validation entry, bytes 4 to 27.
                const size_t at = report.find("El Torito catalog  :");
                ASSERT_NE(at, std::string::npos) << report;
                std::ifstream in(iso, std::ios::binary);
                in.seekg(std::stol(report.substr(at + 20)) * 2048 + 4);
                char id[25] = {};
                in.read(id, 24);
                EXPECT_EQ(std::string(id), "DEV" + std::to_string(platform)) << what;
            }
}

TEST_F(Toolkit, FullEraseLeavesNoSession) {
    const std::string image = dir + "/full.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\")), BS_OK);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    ASSERT_EQ(EraseMedium(true), BS_OK) << LastErrorDetail();
    MediumInfo m;
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    EXPECT_EQ(m.last_session, 0);
    // Nothing of the file is left in the image.
    std::ifstream in(image, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // b.txt is the only source of such a run. Any full 2048-byte sector left of it would hold more
    // than 1000 letters in a row and be found.
    EXPECT_EQ(all.find(std::string(1000, 'b')), std::string::npos);
}

TEST_F(Toolkit, MediumChangesOfAnImageFileAreNoticed) {
    const std::string image = dir + "/notice.iso";
    UseDrive(image);
    EXPECT_EQ(PollMediumChange(), MediumChange::kNone); // notes the state
    EXPECT_EQ(PollMediumChange(), MediumChange::kNone);
    // An empty file is enough for a medium to count as inserted. The image did not exist at the
    // two polls above.
    WriteFile(image, "");
    EXPECT_EQ(PollMediumChange(), MediumChange::kArrived);
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\")), BS_OK);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    // The toolkit's own burn counts as a change as well. It is reported once, and the next poll is
    // quiet again.
    EXPECT_EQ(PollMediumChange(), MediumChange::kChanged);
    EXPECT_EQ(PollMediumChange(), MediumChange::kNone);
    std::filesystem::remove(image);
    EXPECT_EQ(PollMediumChange(), MediumChange::kRemoved);
}

} // namespace
