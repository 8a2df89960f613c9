// The toolkit against image files, checked with xorriso.
#include "platform/burn/burn_toolkit.h"
#include "platform/burn/tests/burn_test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace hv::burn;
using hv::burn::testing::WriteFile;
using hv::burn::testing::Xorriso;

namespace {

DirInfo Dir(const std::string& name, const std::string& parent) {
    DirInfo d{};
    std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
    std::snprintf(d.parent, sizeof d.parent, "%s", parent.c_str());
    return d;
}

FileInfo File(const std::string& source, const std::string& target) {
    FileInfo f{};
    std::snprintf(f.source, sizeof f.source, "%s", source.c_str());
    std::snprintf(f.target, sizeof f.target, "%s", target.c_str());
    return f;
}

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

class Toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hv::testing::HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed";
        ResetToolkit();
        dir = hv::testing::MakeTempDir("burn");
        WriteFile(dir + "/a.txt", "alpha\n");
        WriteFile(dir + "/b.txt", std::string(100000, 'b'));
        WriteFile(dir + "/c.txt", "gamma\n");
    }
    void TearDown() override { ResetToolkit(); }
    void UseDrive(const std::string& image) {
        ASSERT_EQ(AddPseudoDrive(image), BS_OK);
        DeviceEntry entries[26];
        int32_t count = 0;
        ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(SetDevice(entries[0].text[0]), BS_OK);
    }
    void Options(const std::function<void(BurnOptions&)>& change) {
        BurnOptions o = Leave();
        ASSERT_EQ(GetOptions(&o), BS_OK);
        change(o);
        ASSERT_EQ(SetOptions(o), BS_OK);
    }
    std::string dir;
};

TEST_F(Toolkit, ProjectRejectsWhatCannotBeAdded) {
    EXPECT_EQ(CreateDir(Dir("x", "\\")), BS_ERR_NO_PROJECT);
    ASSERT_EQ(CreateProject(2), BS_OK);
    EXPECT_EQ(CreateProject(3), BS_ERR_ARGUMENT);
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(CreateDir(c.dir), c.code) << c.dir.name << " in " << c.dir.parent;
    DirInfo unterminated;
    std::memset(&unterminated, 'x', sizeof unterminated);
    EXPECT_EQ(CreateDir(unterminated), BS_ERR_BAD_NAME);
    EXPECT_EQ(AddFile(File(dir + "/a.txt", "\\docs")), BS_OK);
    EXPECT_EQ(AddFile(File(dir + "/a.txt", "\\docs")), BS_ERR_EXISTS);
    EXPECT_EQ(AddFile(File(dir + "/missing", "\\")), BS_ERR_SOURCE);
    EXPECT_EQ(AddFile(File(dir, "\\")), BS_ERR_SOURCE);
    char text[2048];
    int32_t size = sizeof text;
    ASSERT_EQ(GetText(BS_ERR_SOURCE, text, &size), BS_OK);
    EXPECT_NE(std::string(text).find("cannot be read"), std::string::npos);
    EXPECT_NE(std::string(text).find(dir), std::string::npos) << text;
}

TEST_F(Toolkit, OptionsKeepWhatTheRecordLeaves) {
    Options([](BurnOptions& o) {
        std::snprintf(o.volume_label, sizeof o.volume_label, "LABEL");
        o.eject = 1;
    });
    BurnOptions o = Leave();
    ASSERT_EQ(SetOptions(o), BS_OK); // all leave: nothing changes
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
    ASSERT_EQ(PrepareISO(), BS_OK);
    ASSERT_EQ(BuildISO(image.c_str()), BS_OK);

    std::string pvd = Xorriso({"-indev", image, "-pvd_info"});
    EXPECT_NE(pvd.find("Volume Id    : QUOVAN"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("PELLORY PUBLISHING"), std::string::npos) << pvd;
    EXPECT_NE(pvd.find("System Id    : LINUX"), std::string::npos) << pvd;
    // ISO 9660 file identifiers take d-characters only.
    EXPECT_NE(pvd.find("COPYRIGHT_TXT"), std::string::npos) << pvd;
    std::string features =
        Xorriso({"-indev", image, "-report_system_area", "plain"}) + Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(features.find("Joliet"), std::string::npos) << features;
    EXPECT_NE(features.find("Rock_Ridge"), std::string::npos) << features;

    std::string out = dir + "/extracted";
    Xorriso({"-osirrox", "on", "-indev", image, "-extract", "/", out});
    std::ifstream b(out + "/Docs/Long folder name with spaces/b.txt");
    std::string content((std::istreambuf_iterator<char>(b)), {});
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
    EXPECT_NE(toc.find("Rock_Ridge"), std::string::npos) << toc;
}

TEST_F(Toolkit, SessionsGrowOnAnImageFileAndCanBeErased) {
    std::string image = dir + "/drive.iso";
    UseDrive(image);
    ASSERT_EQ(CreateProject(2), BS_OK);
    ASSERT_EQ(CreateDir(Dir("one", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/a.txt", "\\one")), BS_OK);
    std::vector<std::string> events;
    SetFinalizeEventCallback(
        [](void* c) { static_cast<std::vector<std::string>*>(c)->push_back("finalize"); }, &events);
    SetBurnDoneEventCallback(
        [](const char* e, void* c) {
            static_cast<std::vector<std::string>*>(c)->push_back(e ? std::string("done:") + e : "done");
        },
        &events);
    ASSERT_EQ(Prepare(), BS_OK);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    EXPECT_EQ(events.back(), "done");

    // Second session continues the first: it keeps /one/a.txt and adds /two/c.txt.
    ASSERT_EQ(ClearAll(), BS_OK);
    ASSERT_EQ(CreateDir(Dir("two", "\\")), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/c.txt", "\\two")), BS_OK);
    Options([](BurnOptions& o) { o.session_to_continue = 1; });
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();

    // Third session starts afresh: it holds only b.txt.
    ASSERT_EQ(ClearAll(), BS_OK);
    ASSERT_EQ(AddFile(File(dir + "/b.txt", "\\")), BS_OK);
    Options([](BurnOptions& o) { o.session_to_continue = 0; });
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();

    std::string toc = Xorriso({"-indev", image, "-toc"});
    EXPECT_NE(toc.find("3 sessions"), std::string::npos) << toc;
    MediumInfo m;
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    EXPECT_EQ(m.first_session, 1);
    EXPECT_EQ(m.last_session, 3);
    SessionInfo s1{}, s2{};
    ASSERT_EQ(GetSessionInformation(1, &s1), BS_OK);
    ASSERT_EQ(GetSessionInformation(2, &s2), BS_OK);
    EXPECT_EQ(s1.start_sector, 32);
    EXPECT_GT(s2.start_sector, s1.start_sector);
    EXPECT_NE(toc.find(std::to_string(s2.start_sector)), std::string::npos) << toc;
    EXPECT_EQ(GetSessionInformation(4, &s1), BS_ERR_NO_SESSION);

    std::string second =
        Xorriso({"-load", "sbsector", std::to_string(s2.start_sector), "-indev", image, "-find", "/"});
    EXPECT_NE(second.find("'/one/a.txt'"), std::string::npos) << second;
    EXPECT_NE(second.find("'/two/c.txt'"), std::string::npos) << second;
    std::string last = Xorriso({"-indev", image, "-find", "/"});
    EXPECT_NE(last.find("'/b.txt'"), std::string::npos) << last;
    EXPECT_EQ(last.find("'/one"), std::string::npos) << last;

    // Continuing a session the medium lacks is refused.
    Options([](BurnOptions& o) { o.session_to_continue = 9; });
    EXPECT_EQ(Burn(), BS_ERR_NO_SESSION);

    bool asked = false;
    SetDialogHook([&](const char* caption, const char*) {
        asked = std::string(caption) == "FoxBurner SDK";
        return true;
    });
    ASSERT_EQ(EraseDialog("FoxBurner SDK"), BS_OK) << LastErrorDetail();
    EXPECT_TRUE(asked);
    ASSERT_EQ(GetMediumInformation(&m), BS_OK);
    EXPECT_EQ(m.first_session, 0);
    EXPECT_EQ(m.last_session, 0);
    std::string blank = Xorriso({"-indev", image, "-toc"});
    EXPECT_EQ(blank.find("ISO session"), std::string::npos) << blank;

    // A refused erase leaves the medium alone.
    Options([](BurnOptions& o) { o.session_to_continue = 0; });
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
    Options([&](BurnOptions& o) {
        std::snprintf(o.boot_image, sizeof o.boot_image, "%s", boot.c_str());
        o.bootable = 1;
    });
    BootInfo b{};
    std::snprintf(b.developer_id, sizeof b.developer_id, "PELLORY");
    b.bootable = 1;
    b.load_segment = 0x07C0;
    b.platform = 0;
    b.emulation = 0;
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
    long catalog = std::stol(report.substr(at + 20));
    std::ifstream in(image, std::ios::binary);
    in.seekg(catalog * 2048 + 4);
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
    b.emulation = 2;
    ASSERT_EQ(SetBootInfoEx(b), BS_OK);
    std::string iso = dir + "/floppy.iso";
    EXPECT_EQ(BuildISO(iso.c_str()), BS_ERR_BOOT_IMAGE);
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
    static std::vector<std::string> log;
    log.clear();
    SetStartVerifyEventCallback([](void*) { log.push_back("start"); }, nullptr);
    SetVerifyFileEventCallback([](const char* f, void*) { log.push_back(f); }, nullptr);
    SetVerifyErrorEventCallback(
        [](uint32_t, const char* e, void*) { log.push_back(std::string("error ") + e); }, nullptr);
    SetVerifyDoneEventCallback([](uint32_t, void*) { log.push_back("done"); }, nullptr);
    static float last_percent = -1;
    SetProcessEventCallback(
        [](float p, uint32_t, float, double, uint32_t, uint32_t, void*) { last_percent = p; }, nullptr);
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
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
        WriteFile(dir + "/" + name, std::string(size_t(i) * 30000, char('a' + i)));
        ASSERT_EQ(ClearAll(), BS_OK);
        ASSERT_EQ(AddFile(File(dir + "/" + name, "\\")), BS_OK);
        ASSERT_EQ(Burn(), BS_OK) << "session " << i << ": " << LastErrorDetail();
        MediumInfo m;
        ASSERT_EQ(GetMediumInformation(&m), BS_OK);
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
    UseDrive(dir + "/no-such-folder/drive.iso");
    MediumInfo m;
    ASSERT_EQ(GetMediumInformation(&m), BS_ERR_DRIVE_OPEN);
    EXPECT_NE(LastErrorDetail(), "");
    char text[2048];
    int32_t size = sizeof text;
    ASSERT_EQ(GetText(BS_ERR_DRIVE_OPEN, text, &size), BS_OK);
    EXPECT_NE(std::string(text).find(" (" + LastErrorDetail() + ")"), std::string::npos) << text;
}

TEST_F(Toolkit, DevicesAndTheFence) {
    DeviceEntry entries[26];
    int32_t count = -1;
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    EXPECT_EQ(count, 0);
    uint32_t caps = 0;
    EXPECT_EQ(GetDeviceCapabilities(&caps), BS_ERR_NO_DEVICE);
    EXPECT_EQ(Burn(), BS_ERR_NO_PROJECT);
    ASSERT_EQ(AddPseudoDrive(dir + "/cd.iso", BS_CAP_WRITE_CDR | BS_CAP_WRITE_CDRW), BS_OK);
    ASSERT_EQ(AddPseudoDrive("/outside-the-sandbox.iso"), BS_OK);
    EXPECT_EQ(AddPseudoDrive("relative.iso"), BS_ERR_ARGUMENT);
    ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(entries[0].text[0], 'D');
    EXPECT_EQ(entries[1].text[0], 'E');
    EXPECT_EQ(SetDevice('Q'), BS_ERR_UNKNOWN_DEVICE);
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
    EXPECT_NE(std::string(entries[count - 2].text).find("cd.iso"), std::string::npos);
}

} // namespace
