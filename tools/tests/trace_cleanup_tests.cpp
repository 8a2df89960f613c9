// Trace cleanup over fake browser stores, temporary, recent-document and history folders and
// registry keys, all inside the test's sandbox and found through the same special folders,
// stores and hives that the product uses.
#include "tools/trace_cleanup.h"
#include "tools/velkrist_settings.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/inet/inet.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/mount.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTelnet = "Software\\Microsoft\\Telnet";
// Starts with a backslash because it is appended to a key that ends in the user's SID text or
// logon name.
constexpr const char* kAutoComplete = "\\Data\\e161255a-37c3-11d2-bcaa-00c04fd929db";
constexpr const char* kProtected = "Software\\Microsoft\\Protected Storage System Provider\\";

// TRUE asks for the folder to be created if it is missing, so the tests can write into it straight
// away.
std::string Folder(int csidl) {
    char path[MAX_PATH];
    EXPECT_TRUE(SHGetSpecialFolderPath(nullptr, path, csidl, TRUE));
    return path;
}

// Makes the missing parent folders first. The unnamed stream closes at the end of its statement,
// so the bytes are on disk when the function returns.
void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the entry itself and not at what it links to, so a link whose target is gone still
// counts as existing.
bool Exists(const std::string& path) {
    return fs::exists(fs::symlink_status(path));
}

bool KeyExists(HKEY root, const std::string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Creates the key with one string value in it; the length 2 covers the letter and its terminator.
// Calling it again with another value name adds to the same key, which the Winlogon and Telnet
// traces rely on. A failed ASSERT leaves just this helper, not the calling test.
void SetKey(HKEY root, const std::string& key, const std::string& value = "v") {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

bool ValueExists(HKEY root, const std::string& key, const std::string& value) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    // With null for the type, data and size, the query answers only whether the value is there.
    const bool found = RegQueryValueEx(k, value.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return found;
}

// Walks the URL cache and compares nothing but the cookie bit of each entry. Asking for
// NORMAL_CACHE_ENTRY therefore means "an entry that is not a cookie", and a history entry would
// match as well.
bool CacheHas(DWORD type) {
    std::vector<char> buffer(4096);
    auto* e = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
    DWORD size = static_cast<DWORD>(buffer.size());
    HANDLE find = FindFirstUrlCacheEntry(nullptr, e, &size);
    bool found = false;
    for (bool more = find != nullptr; more; more = FindNextUrlCacheEntry(find, e, &size)) {
        found = found || ((e->CacheEntryType & COOKIE_CACHE_ENTRY) == (type & COOKIE_CACHE_ENTRY));
        // The find calls use size for both input and output, so it is set back to the full buffer
        // before the loop asks for the next entry.
        size = static_cast<DWORD>(buffer.size());
    }
    if (find) FindCloseUrlCache(find);
    return found;
}

// Gives the text form of the current user's SID, which names the per-user key of the form
// completions. The SID is handed over to the caller, who releases it with free.
std::string UserSidText() {
    PSID sid = nullptr;
    std::string text;
    EXPECT_TRUE(GetCurrentUserSid(&sid));
    EXPECT_TRUE(SidToText(sid, text));
    free(sid);
    return text;
}

// The machine-wide form completions lie under the logon name instead of the SID, taken here from
// the effective user id.
std::string LogonName() {
    return getpwuid(geteuid())->pw_name;
}

// Prepares what the cleanup tests share: a decoy TMPDIR, the suite's temporary folder and a
// launcher that records requests instead of starting programs. All three hooks it touches, the
// environment variable, the launcher and the version probe, belong to the whole process, so
// TearDown resets them for the next test.
class TraceCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        // $TMPDIR names a folder of its own, which no category may touch.
        tmpdir = hv::testing::MakeTempDir("tmpdir");
        // The old value is copied because setenv may invalidate the pointer from getenv. The flag
        // keeps an unset variable apart from an empty one, so TearDown can restore either state.
        const char* old = getenv("TMPDIR");
        if (old) oldTmp = old;
        hadTmp = old != nullptr;
        setenv("TMPDIR", tmpdir.c_str(), 1);
        // Asked for after TMPDIR has changed, so a temporary folder that followed the variable
        // would show up as the decoy.
        temp = hv::locations::UserTempDir();
        ASSERT_FALSE(temp.empty());
        // The lambda writes into this fixture, so it must not stay installed once the fixture is
        // gone; TearDown takes it out.
        previousLauncher = win32::SetProcessLauncher([this](const win32::ProcessRequest& r) {
            launched.push_back(r);
            return win32::ProcessResult{};
        });
    }
    void TearDown() override {
        if (hadTmp)
            setenv("TMPDIR", oldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        win32::SetProcessLauncher(previousLauncher);
        // Removes the probe that one test installs, even when that test stops at a failed
        // assertion.
        SetTraceVersionProbe(nullptr);
    }

    // Runs the product's own entry point with nothing but the category mask set. A new settings
    // object is made for each call, so no setting carries over from an earlier cleanup in the same
    // test.
    void Clean(DWORD mask) {
        CVelkristSettings settings(hv::testing::SandboxDir() + "/Velkrist.exe");
        settings.ClearSettings = static_cast<int32_t>(mask);
        settings.CleanInternetTraces();
    }

    // One trace of every category, and a probe per category that tells whether it is still there.
    struct Trace {
        // One planted category: its mask bit, a name for failure messages and a probe that returns
        // true while a part of the trace is left.
        DWORD bit;
        const char* name;
        std::function<bool()> present;
    };
    // Plants the traces and returns their probes. It can be called again after a cleanup, and over
    // traces that are still there, which lets the tests replant between passes. The recycle bin
    // has no entry, because its cleanup is a program start and leaves nothing to probe here.
    std::vector<Trace> PlantAll() {
        const std::string cache = Folder(CSIDL_INTERNET_CACHE), cookies = Folder(CSIDL_COOKIES);
        const std::string favs = Folder(CSIDL_FAVORITES), recent = Folder(CSIDL_RECENT);
        const std::string nethood = Folder(CSIDL_NETHOOD), history = Folder(CSIDL_HISTORY);
        // The page exists both as a file and as a cache entry. The probe joins the two with "or",
        // so it turns false only when both are gone.
        Write(cache + "/Content/page.htm", "<html/>");
        EXPECT_EQ(hv::inet::AddUrlCacheEntry("http://a.example/page.htm", cache + "/Content/page.htm",
                                             NORMAL_CACHE_ENTRY),
                  ERROR_SUCCESS);
        EXPECT_EQ(hv::inet::AddUrlCacheEntry("cookie:u@a.example/", "", COOKIE_CACHE_ENTRY), ERROR_SUCCESS);
        Write(cookies + "/u@a.example.txt", "id=1");
        Write(favs + "/Links/site.url", "[InternetShortcut]");
        Write(recent + "/doc.txt.lnk", "lnk");
        Write(nethood + "/share/target.lnk", "lnk");
        Write(history + "/History.IE5/index.dat", std::string(500, 'h'));
        Write(temp + "/work/scratch.tmp", "t");
        {
            // The inner scope lets go of the history store before a cleanup opens it.
            auto store = hv::inet::UrlHistoryStore::Open();
            EXPECT_EQ(store->AddUrl("http://a.example/", "A"), ERROR_SUCCESS);
        }
        const std::string ie = "Software\\Microsoft\\Internet Explorer\\";
        const std::string explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
        const std::string bars = ie + "Explorer Bars\\{C4EE31F3-4768-11D2-BE5C-00A0C9A83DA1}\\";
        const std::string formKey = kProtected + UserSidText() + kAutoComplete;
        const std::string machineFormKey = kProtected + LogonName() + kAutoComplete;
        SetKey(HKEY_CURRENT_USER, ie + "TypedURLs", "url1");
        // The extra subkey makes the form key a small tree, so the cleanup has to delete keys
        // below it too. IntelliForms, Addresses and RecentDocs are planted with subkeys for the
        // same reason.
        SetKey(HKEY_CURRENT_USER, formKey + "\\sub");
        SetKey(HKEY_LOCAL_MACHINE, machineFormKey);
        SetKey(HKEY_CURRENT_USER, ie + "IntelliForms\\SPW");
        SetKey(HKEY_CURRENT_USER, "Software\\Microsoft\\RAS Autodial\\Addresses\\a.example");
        SetKey(HKEY_CURRENT_USER, explorer + "RunMRU", "a");
        SetKey(HKEY_CURRENT_USER, explorer + "RecentDocs\\.txt");
        // The last logon user is kept in three values across two Winlogon keys. Its probe looks
        // for the values and not for the keys, since other settings may live beside them.
        SetKey(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
               "DefaultUserName");
        SetKey(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
               "AltDefaultUserName");
        SetKey(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Winlogon",
               "DefaultUserName");
        SetKey(HKEY_CURRENT_USER, explorer + "Doc Find Spec MRU");
        SetKey(HKEY_CURRENT_USER, bars + "ContainingTextMRU");
        SetKey(HKEY_CURRENT_USER, bars + "FilesNamedMRU");
        SetKey(HKEY_CURRENT_USER, explorer + "FindComputerMRU");
        SetKey(HKEY_CURRENT_USER, bars + "ComputerNameMRU");
        SetKey(HKEY_CURRENT_USER, kTelnet, "Machine1");
        SetKey(HKEY_CURRENT_USER, kTelnet, "LastTermType");

        // The probes run after this function has returned, so they copy the path and key strings
        // they need. The temporary folder is a member, and [=] would capture the fixture pointer
        // in its place, hence the explicit copy of temp.
        return {
            {kTraceTempInternetFiles, "cache",
             [=] { return CacheHas(NORMAL_CACHE_ENTRY) || Exists(cache + "/Content"); }},
            {kTraceCookies, "cookies",
             [=] { return CacheHas(COOKIE_CACHE_ENTRY) || Exists(cookies + "/u@a.example.txt"); }},
            {kTraceTypedUrls, "typed", [=] { return KeyExists(HKEY_CURRENT_USER, ie + "TypedURLs"); }},
            {kTraceFormCompletions, "forms",
             [=] {
                 return KeyExists(HKEY_CURRENT_USER, formKey) ||
                        KeyExists(HKEY_LOCAL_MACHINE, machineFormKey);
             }},
            {kTracePasswordCompletions, "passwords",
             [=] { return KeyExists(HKEY_CURRENT_USER, ie + "IntelliForms"); }},
            {kTraceFavorites, "favourites", [=] { return Exists(favs + "/Links"); }},
            {kTraceAutodialAddresses, "autodial",
             [=] { return KeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\RAS Autodial\\Addresses"); }},
            {kTraceTempFiles, "temp", [t = temp] { return Exists(t + "/work"); }},
            {kTraceRunHistory, "run", [=] { return KeyExists(HKEY_CURRENT_USER, explorer + "RunMRU"); }},
            {kTraceDocumentHistory, "documents",
             [=] {
                 return Exists(recent + "/doc.txt.lnk") ||
                        KeyExists(HKEY_CURRENT_USER, explorer + "RecentDocs");
             }},
            {kTraceLastLogonUser, "logon",
             [=] {
                 return ValueExists(HKEY_CURRENT_USER,
                                    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                    "DefaultUserName") ||
                        ValueExists(HKEY_CURRENT_USER,
                                    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                    "AltDefaultUserName") ||
                        ValueExists(HKEY_LOCAL_MACHINE,
                                    "Software\\Microsoft\\Windows\\CurrentVersion\\Winlogon",
                                    "DefaultUserName");
             }},
            {kTraceFindFilesHistory, "find files",
             [=] {
                 return KeyExists(HKEY_CURRENT_USER, explorer + "Doc Find Spec MRU") ||
                        KeyExists(HKEY_CURRENT_USER, bars + "ContainingTextMRU") ||
                        KeyExists(HKEY_CURRENT_USER, bars + "FilesNamedMRU");
             }},
            {kTraceFindComputerHistory, "find computer",
             [=] {
                 return KeyExists(HKEY_CURRENT_USER, explorer + "FindComputerMRU") ||
                        KeyExists(HKEY_CURRENT_USER, bars + "ComputerNameMRU");
             }},
            {kTraceNetworkShortcuts, "nethood", [=] { return Exists(nethood + "/share"); }},
            {kTraceTelnetHistory, "telnet",
             [=] {
                 return ValueExists(HKEY_CURRENT_USER, kTelnet, "Machine1") ||
                        ValueExists(HKEY_CURRENT_USER, kTelnet, "LastTermType");
             }},
            {kTraceUrlHistory, "history",
             [=] {
                 // The store is opened anew on each call, so the count reflects the state after
                 // the cleanup and not a handle opened before it.
                 return hv::inet::UrlHistoryStore::Open()->Count() > 0 || Exists(history + "/History.IE5");
             }},
        };
    }

    std::string temp, tmpdir, oldTmp;
    bool hadTmp = false;
    win32::ProcessLauncher previousLauncher;
    std::vector<win32::ProcessRequest> launched;
};

TEST_F(TraceCleanup, EachCategoryRemovesItsTracesAndNothingElse) {
    // Passes 0 to 15 clean one category each; pass 16 cleans everything at once. The traces are
    // planted again at the start of each pass, so a category removed by the pass before is back.
    for (int pass = 0; pass < 17; ++pass) {
        std::vector<Trace> traces = PlantAll();
        ASSERT_EQ(traces.size(), 16u);
        if (pass == 16) {
            // The mask with every category.
            Clean(kTraceAll);
            for (const Trace& t : traces)
                EXPECT_FALSE(t.present()) << t.name;
            // The full mask includes the recycle bin, which starts one program. The passes before
            // it started none, so the total is 1.
            EXPECT_EQ(launched.size(), 1u);
            continue;
        }
        const Trace& chosen = traces[pass];
        SCOPED_TRACE(chosen.name);
        // Checks first that every trace is there. Otherwise a probe that is false from the start
        // would look like a successful cleanup.
        for (const Trace& t : traces)
            ASSERT_TRUE(t.present()) << "not planted: " << t.name;
        Clean(chosen.bit);
        // The chosen category must be gone and the other fifteen still present, which also catches
        // a cleanup that reaches into a neighbouring category.
        for (const Trace& t : traces)
            EXPECT_EQ(t.present(), t.bit != chosen.bit) << t.name;
        EXPECT_TRUE(launched.empty());
    }
}

TEST_F(TraceCleanup, MaskZeroChangesNothing) {
    std::vector<Trace> traces = PlantAll();
    Clean(0);
    for (const Trace& t : traces)
        EXPECT_TRUE(t.present()) << t.name;
    // Bits without a meaning change nothing either.
    Clean(~kTraceAll);
    for (const Trace& t : traces)
        EXPECT_TRUE(t.present()) << t.name;
    EXPECT_TRUE(launched.empty());
}

TEST_F(TraceCleanup, RecycleBinIsHandedToTheShreddingProgram) {
    // The recycle bin is not emptied in this process: the cleanup asks for one program start and
    // does not wait for it to finish.
    Clean(kTraceRecycleBin);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].program, "Vornash");
    EXPECT_EQ(launched[0].args, (std::vector<std::string>{"-recycled", "-results"}));
    EXPECT_FALSE(launched[0].wait);
}

TEST_F(TraceCleanup, HistoryIndexFilesAreZeroFilledFromByte64) {
    const std::string history = Folder(CSIDL_HISTORY);
    const std::string keep = hv::testing::MakeTempDir("links");
    // The pattern repeats the letters A to Z, so no byte is zero beforehand and a byte missed by
    // the wiping stands out.
    std::string big(25000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('A' + i % 26);
    // The name is in capitals here and in small letters below, so both spellings have to be
    // recognised as the index file. The other.dat file has the same content and shows that the
    // name decides.
    Write(history + "/History.IE5/MSHist01/INDEX.DAT", big);
    Write(history + "/History.IE5/index.dat", "short index");
    Write(history + "/History.IE5/other.dat", big);
    Write(history + "/desktop.ini", "[.ShellClassInfo]");
    // Hard links outside the folder show what was written before the names went.
    for (const char* name :
         {"/History.IE5/MSHist01/INDEX.DAT", "/History.IE5/index.dat", "/History.IE5/other.dat"})
        ASSERT_EQ(link((history + name).c_str(), (keep + "/" + fs::path(name).filename().string() + "." +
                                                  fs::path(name).parent_path().filename().string())
                                                     .c_str()),
                  0);
    Clean(kTraceUrlHistory);
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string wiped = read(keep + "/INDEX.DAT.MSHist01");
    ASSERT_EQ(wiped.size(), big.size());
    EXPECT_EQ(wiped.substr(0, 64), big.substr(0, 64));
    EXPECT_EQ(wiped.substr(64), std::string(big.size() - 64, '\0'));
    // This index is 11 bytes long and ends before byte 64, so there is nothing to overwrite.
    EXPECT_EQ(read(keep + "/index.dat.History.IE5"), "short index");
    EXPECT_EQ(read(keep + "/other.dat.History.IE5"), big) << "only index.dat is wiped";
    // The subfolder goes with its files, while the history folder itself and the desktop.ini
    // directly in it stay.
    EXPECT_FALSE(Exists(history + "/History.IE5"));
    EXPECT_TRUE(Exists(history + "/desktop.ini"));
    EXPECT_TRUE(Exists(history));
}

TEST_F(TraceCleanup, IndexFilesOfEachSizeReadBackThroughTheirLinks) {
    const std::string history = Folder(CSIDL_HISTORY);
    const std::string keep = hv::testing::MakeTempDir("sizes");
    // 64 and 65 lie on either side of the first byte that is wiped. 10064 is 64 + 10000 and 10065
    // one more, and 20065 is 64 + 2 * 10000 + 1, so remainders of zero and of one byte are both
    // tried on longer files.
    for (size_t size : {size_t(0), size_t(1), size_t(64), size_t(65), size_t(10064), size_t(10065), size_t(20065)}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The values run from 1 to 250 and are never zero, so untouched bytes cannot pass for
        // wiped ones.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(1 + i % 250);
        const std::string kept = keep + "/" + std::to_string(size);
        Write(history + "/Day/index.dat", bytes);
        // Each size gets a link of its own, named by the number, because the Day folder is removed
        // and made again on every round.
        ASSERT_EQ(link((history + "/Day/index.dat").c_str(), kept.c_str()), 0);
        Clean(kTraceUrlHistory);
        EXPECT_FALSE(Exists(history + "/Day"));
        std::ifstream in(kept, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The head of 64 bytes is kept and the length never changes. With 65 bytes, for example,
        // just the last one becomes zero.
        const std::string expected = size <= 64 ? bytes : bytes.substr(0, 64) + std::string(size - 64, '\0');
        EXPECT_EQ(after, expected);
    }
}

TEST_F(TraceCleanup, DesktopIniGoesOnlyWithTheTemporaryFiles) {
    const std::string favs = Folder(CSIDL_FAVORITES);
    // The four files differ in letter case and depth, so the exception has to ignore case and hold
    // in subfolders too.
    Write(favs + "/Desktop.ini", "x");
    Write(favs + "/sub/desktop.ini", "x");
    Write(temp + "/desktop.ini", "x");
    Write(temp + "/sub/DESKTOP.INI", "x");
    Clean(kTraceFavorites);
    EXPECT_TRUE(Exists(favs + "/Desktop.ini"));
    EXPECT_TRUE(Exists(favs + "/sub/desktop.ini")) << "its folder stays because it is not empty";
    Clean(kTraceTempFiles);
    // is_empty throws if the folder is missing, so this also shows that the temporary folder
    // itself is kept.
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(TraceCleanup, ReadOnlyEntriesAreDeletedAndLinksAreNotFollowed) {
    const std::string recent = Folder(CSIDL_RECENT);
    const std::string outside = hv::testing::MakeTempDir("elsewhere");
    Write(outside + "/precious.txt", "keep me");
    Write(recent + "/ro/locked.lnk", "x");
    // Deleting a file needs write permission on its folder rather than on the file. For an
    // ordinary user the folder's mode 0555 is the real obstacle, and the cleanup has to get past
    // it before locked.lnk can go.
    chmod((recent + "/ro/locked.lnk").c_str(), 0444);
    chmod((recent + "/ro").c_str(), 0555);
    fs::create_directory_symlink(outside, recent + "/to-outside");
    fs::create_symlink(outside + "/precious.txt", recent + "/file-link");
    Clean(kTraceDocumentHistory);
    // The links themselves count as entries and must be gone, while the file they lead to is still
    // there.
    EXPECT_TRUE(fs::is_empty(recent));
    EXPECT_TRUE(Exists(outside + "/precious.txt"));
}

TEST_F(TraceCleanup, CookieAndCacheEntriesAreTakenApart) {
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a.example/", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("cookie:u@a.example/", "", COOKIE_CACHE_ENTRY), ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("visited:u@http://a.example/", "", URLHISTORY_CACHE_ENTRY),
              ERROR_SUCCESS);
    // With 0 the ordinary and the visited entries go and the cookie stays, so three entries become
    // one. With 1 the cookie goes.
    EXPECT_TRUE(ClearUrlCache(0));
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 1);
    EXPECT_TRUE(CacheHas(COOKIE_CACHE_ENTRY));
    EXPECT_TRUE(ClearUrlCache(1));
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 0);
    EXPECT_FALSE(ClearUrlCache(0)) << "an empty cache";
}

TEST_F(TraceCleanup, OutsideTheNtFamilyFormsLoseOnlyTheMachineKey) {
    PlantAll();
    // The probe stands in for the system's version, so the cleanup takes the path for systems
    // outside the NT family. TearDown removes it again.
    SetTraceVersionProbe([](DWORD* platform, DWORD* major) {
        *platform = 2; // the Windows 9x family
        *major = 4;
        return TRUE;
    });
    EXPECT_FALSE(IsWindowsNT4());
    EXPECT_FALSE(IsWindowsNT5OrLater());
    Clean(kTraceFormCompletions);
    // The user's key is left alone on this path; the machine key under the logon name is still
    // deleted.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kProtected + UserSidText() + kAutoComplete));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProtected + LogonName() + kAutoComplete));
}

TEST_F(TraceCleanup, FormCompletionsOpenTheKeyAndPutItsListBack) {
    const std::string key = kProtected + UserSidText();
    SetKey(HKEY_CURRENT_USER, key + kAutoComplete + "\\deep\\er");
    // A sibling of the form key under Data. It must survive, so the cleanup may not delete the
    // Data key as a whole.
    SetKey(HKEY_CURRENT_USER, key + "\\Data\\other");
    // A list of its own on the user's key, which the cleanup must restore.
    PSID sid = nullptr;
    ASSERT_TRUE(GetCurrentUserSid(&sid));
    // Holds the open list as the product builds it for this user, kept for the comparison at the
    // end of the test.
    CSecurityDescriptor own;
    PACL acl = nullptr;
    ASSERT_TRUE(BuildOpenKeySecurity(sid, own, &acl));
    free(acl);
    free(sid);
    CSid everyone(1);
    EXPLICIT_ACCESS entry;
    TRUSTEE trustee;
    InitTrustee(trustee, TRUSTEE_IS_WELL_KNOWN_GROUP, everyone.GetSid());
    // This list grants KEY_READ and no more. It differs from the open list, so a list that was put
    // back can be told from one that was left open.
    InitExplicitAccess(entry, KEY_READ, SET_ACCESS, NO_INHERITANCE, trustee);
    CAcl list;
    ASSERT_EQ(list.SetEntries(1, &entry), static_cast<DWORD>(ERROR_SUCCESS));
    CSecurityDescriptor mine;
    ASSERT_TRUE(mine.SetDacl(TRUE, list.GetAcl(), FALSE));
    // The list is applied after both subkeys are made, so it is what the cleanup finds on the
    // user's key.
    ASSERT_TRUE(ApplyKeySecurity(HKEY_CURRENT_USER, key.c_str(), mine, FALSE));

    Clean(kTraceFormCompletions);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key + kAutoComplete));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, key + "\\Data\\other"));
    CSecurityDescriptor after, data;
    ASSERT_TRUE(SaveKeySecurity(HKEY_CURRENT_USER, key.c_str(), after));
    // Compares the whole descriptors byte by byte, lengths included, so an extra or reordered
    // entry fails as well as a wrong right.
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(after.GetDescriptor()),
                                static_cast<BYTE*>(after.GetDescriptor()) + after.GetLength()),
              std::vector<BYTE>(static_cast<BYTE*>(mine.GetDescriptor()),
                                static_cast<BYTE*>(mine.GetDescriptor()) + mine.GetLength()));
    // The Data key keeps the open list: full access for the user and LocalSystem.
    ASSERT_TRUE(SaveKeySecurity(HKEY_CURRENT_USER, (key + "\\Data").c_str(), data));
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(data.GetDescriptor()),
                                static_cast<BYTE*>(data.GetDescriptor()) + data.GetLength()),
              std::vector<BYTE>(static_cast<BYTE*>(own.GetDescriptor()),
                                static_cast<BYTE*>(own.GetDescriptor()) + own.GetLength()));
}

TEST(TraceSecurity, SidTextAndTheOpenList) {
    PSID sid = nullptr;
    ASSERT_TRUE(GetCurrentUserSid(&sid));
    std::string text;
    ASSERT_TRUE(SidToText(sid, text));
    // The user id is the last part of the SID: user 1000 has the text S-1-22-1-1000.
    EXPECT_EQ(text, "S-1-22-1-" + std::to_string(geteuid()));
    CSecurityDescriptor d;
    PACL acl = nullptr;
    ASSERT_TRUE(BuildOpenKeySecurity(sid, d, &acl));
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 2);
    // First entry: allowed, object and container inherit, full key access, the user.
    const BYTE* ace = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    EXPECT_EQ(ace[0], ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace[1], OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    DWORD mask;
    // Copied with memcpy, since a byte pointer into the list gives no promise of alignment for a
    // DWORD.
    memcpy(&mask, ace + 4, 4);
    EXPECT_EQ(mask, 0xF003Fu);
    EXPECT_EQ(memcmp(ace + 8, sid, SidLength(sid)), 0);
    // The size is stored low byte first. A SID with two sub-authorities takes 16 bytes, so its
    // entry has 8 + 16 = 24 bytes, and the second entry starts 24 bytes further on.
    const BYTE* second = ace + (ace[2] | ace[3] << 8);
    CSid system;
    // Authority 5 with the single sub-authority 18 is LocalSystem, the other holder of full
    // access.
    ASSERT_TRUE(system.InitWellKnown(SECURITY_NT_AUTHORITY, 1, 18));
    EXPECT_EQ(system.ToString(), "S-1-5-18");
    EXPECT_EQ(memcmp(second + 8, system.GetSid(), system.GetBufferSize()), 0);
    free(acl);
    free(sid);
    // A null SID is reported as a failure and not read.
    EXPECT_FALSE(SidToText(nullptr, text));
}

TEST_F(TraceCleanup, TelnetKeepsValuesNumberedNine) {
    // SetKey adds the seven values to one key. Machine9 has a name like the deleted ones but a
    // number beyond them, and Other has a name the cleanup does not know.
    for (const char* v :
         {"Machine1", "Service8", "TermType4", "Machine9", "LastMachine", "LastService", "Other"})
        SetKey(HKEY_CURRENT_USER, kTelnet, v);
    Clean(kTraceTelnetHistory);
    for (const char* gone : {"Machine1", "Service8", "TermType4", "LastMachine", "LastService"})
        EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, kTelnet, gone)) << gone;
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, kTelnet, "Machine9"));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, kTelnet, "Other"));
    // The cleanup deletes single values, so the key stays even though most of its values are gone.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kTelnet));
}

TEST_F(TraceCleanup, OverwriteAndDeleteHelpers) {
    const std::string dir = hv::testing::MakeTempDir("helpers");
    EXPECT_FALSE(OverwriteFileContents(dir.c_str(), "missing"));
    // A file of exactly 64 bytes has nothing after the kept head, yet overwriting it counts as a
    // success and leaves its length alone.
    Write(dir + "/f", std::string(64, 'x'));
    EXPECT_TRUE(OverwriteFileContents(dir.c_str(), "f"));
    EXPECT_EQ(fs::file_size(dir + "/f"), 64u);
    // A folder that does not exist is a failure, whereas an existing one with nothing in it is a
    // success. In both successful calls the folder itself is kept.
    EXPECT_FALSE(DeleteFolderContents((dir + "/none").c_str(), TRUE, TRUE));
    EXPECT_TRUE(DeleteFolderContents(dir.c_str(), TRUE, TRUE));
    EXPECT_TRUE(DeleteFolderContents(dir.c_str(), TRUE, TRUE)) << "an empty folder lists";
    EXPECT_TRUE(Exists(dir));
}

// Every entry below `root`, links not followed, as paths relative to it.
std::set<std::string> Listing(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // The error code overloads keep an unreadable folder from throwing. After an error the
    // iterator equals the end iterator, so the loop stops.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

bool InsideAny(const std::string& path, const std::vector<std::string>& folders) {
    // The slash is part of the comparison, so home/.cache/halvorn2 does not count as inside
    // home/.cache/halvorn, and neither does the folder itself.
    for (const std::string& f : folders)
        if (path.compare(0, f.size() + 1, f + "/") == 0) return true;
    return false;
}

TEST_F(TraceCleanup, NoEnvironmentOrLinkLeadsTheCleanupOutsideTheSuitesFolders) {
    const std::string home = getenv("HOME");
    const std::string outside = hv::testing::MakeTempDir("outside");
    const std::string letterRecord = hv::files::DriveLetterRecordPath();
    // What only the suite's own folders may lose: everything below its data and cache folders.
    const std::vector<std::string> suite = {"home/.local/share/halvorn", "home/.cache/halvorn"};
    ASSERT_EQ(hv::shell::XdgDataHome(), home + "/.local/share");
    struct Row {
        const char* variable;
        std::string value;
        const char* link; // a suite folder replaced by a link to the home folder
    };
    std::vector<Row> rows;
    // Four variables with four values each give 16 rows, and the two link rows make 18. The empty
    // string means a variable that is set but empty, which is a different case from an unset one.
    for (const char* variable : {"TMPDIR", "TMP", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        for (const std::string& value : {std::string("/"), home, std::string(), outside})
            rows.push_back({variable, value, nullptr});
    rows.push_back({nullptr, "", "/.cache/halvorn/inet/Cache"});
    rows.push_back({nullptr, "", "/.cache/halvorn/Temp"});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variable ? row.variable : "link") + "=" + (row.link ? row.link : row.value));
        // Planted before the variable is changed, so the traces lie in the usual folders and the
        // cleanup runs with other settings than those it was planted under.
        PlantAll();
        // These files lie outside the suite's folders, some directly beside them in .local/share
        // and .cache, so a cleanup that starts one level too high loses them.
        for (const std::string& keep : {home + "/Documents/letter.txt", home + "/.ssh/id_ed25519",
                                        home + "/.local/share/keep.txt", home + "/.cache/keep.bin",
                                        home + "/.config/keep.conf", outside + "/canary", home + "/canary"})
            Write(keep, "precious");
        if (row.link) {
            // The suite's folder gives way to a link to the home folder, so a cleanup that
            // followed the link would empty the home folder.
            fs::remove_all(home + row.link);
            fs::create_directory_symlink(home, home + row.link);
        }
        // Taken after planting and linking, so the later comparison shows the cleanup's effect
        // alone.
        const std::set<std::string> before = Listing(hv::testing::SandboxDir());
        const char* old = row.variable ? getenv(row.variable) : nullptr;
        // Copied before setenv, which may invalidate the pointer. The variable is put back before
        // the second listing, so a failed check cannot leave it changed.
        const std::string saved = old ? old : "";
        if (row.variable) setenv(row.variable, row.value.c_str(), 1);
        Clean(kTraceAll);
        if (row.variable) {
            if (old) {
                setenv(row.variable, saved.c_str(), 1);
            } else {
                unsetenv(row.variable);
            }
        }
        const std::set<std::string> after = Listing(hv::testing::SandboxDir());
        // An entry may disappear only below the suite's two folders. A removed link counts as
        // inside, since it lies there itself, whatever it points to.
        for (const std::string& gone : before) {
            if (!after.count(gone)) {
                EXPECT_TRUE(InsideAny(gone, suite)) << "removed: " << gone;
            }
        }
        for (const std::string& made : after) {
            // The suite's temporary folder may be made where the variable points, and the
            // drive table's letter record (and its lock) where it always lies; nothing else.
            const bool temp_folder = made.ends_with("halvorn") || made.ends_with("halvorn/Temp");
            // The record's path is absolute and the listing is relative, so the sandbox folder is
            // put in front before comparing. A prefix match lets the lock file pass along with the
            // record.
            const bool letters = (hv::testing::SandboxDir() + "/" + made).starts_with(letterRecord);
            if (!before.count(made)) {
                EXPECT_TRUE(InsideAny(made, suite) || temp_folder || letters) << "made: " << made;
            }
        }
        EXPECT_TRUE(Exists(outside + "/canary"));
        EXPECT_TRUE(Exists(home + "/canary"));
        EXPECT_TRUE(Exists(home + "/.ssh/id_ed25519"));
        // Removes the link and not its target. If it stayed, the next row would plant its traces
        // through it into the home folder.
        if (row.link) fs::remove(home + row.link);
    }
    // With a variable set to "/", a suite folder made below it would appear here, beyond what the
    // sandbox listings can see.
    EXPECT_FALSE(Exists("/halvorn")) << "nothing is made outside the sandbox";
}

TEST_F(TraceCleanup, TemporaryFilesAreTheSuitesOwnFolderNeverTmpdir) {
    EXPECT_EQ(temp, std::string(getenv("HOME")) + "/.cache/halvorn/Temp");
    struct stat st {};
    ASSERT_EQ(lstat(temp.c_str(), &st), 0);
    // The folder belongs to one user: no access for group or others, and no special mode bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    char path[MAX_PATH];
    // On success the result is the length without the terminator. The slash is added to the path,
    // so a folder name of 30 characters gives 31, and too small a buffer gives 32.
    ASSERT_EQ(GetTempPath(MAX_PATH, path), temp.size() + 1);
    EXPECT_EQ(std::string(path), temp + "/");
    EXPECT_EQ(GetTempPath(3, path), temp.size() + 2) << "the size needed, with the terminator";
    Write(tmpdir + "/canary", "c");
    Write(temp + "/mine.tmp", "m");
    Clean(kTraceTempFiles);
    EXPECT_TRUE(Exists(tmpdir + "/canary"));
    EXPECT_FALSE(Exists(temp + "/mine.tmp"));
    // A Temp that is not a real folder of this user is no temporary folder at all.
    fs::remove_all(temp);
    // The link leads to a real folder with a file in it, so a cleanup that accepted it would
    // delete the canary.
    fs::create_directory_symlink(tmpdir, temp);
    EXPECT_EQ(hv::locations::UserTempDir(), "");
    EXPECT_EQ(GetTempPath(MAX_PATH, path), 0u);
    Clean(kTraceTempFiles);
    EXPECT_TRUE(Exists(tmpdir + "/canary"));
}

TEST_F(TraceCleanup, MountedFileSystemInsideIsNeitherEnteredNorRemoved) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: runs the mount in a child process";
    const std::string recent = Folder(CSIDL_RECENT);
    const std::string mnt = recent + "/mounted";
    fs::create_directories(mnt);
    Write(recent + "/doc.lnk", "x");
    // The mount is made in a child process with a mount namespace of its own, so it vanishes with
    // the child. The result comes back as a number: 2 means no mount was possible, 3 that the
    // mounted file was lost, 4 that the file beside it was left, and 5 that the mount's root was
    // accepted for cleaning.
    const int rc = hv::testing::RunAsUser(geteuid(), getegid(), [&] {
        if (!hv::testing::EnterPrivateMountNamespace()) return 2;
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 2;
        // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
        std::ofstream(mnt + "/inside.txt") << "kept";
        Clean(kTraceDocumentHistory);
        if (!Exists(mnt + "/inside.txt")) return 3;
        if (Exists(recent + "/doc.lnk")) return 4;
        // The mount itself named as the folder to clean is a drive root: refused.
        if (DeleteFolderContents(mnt.c_str(), TRUE, TRUE) || !Exists(mnt + "/inside.txt")) return 5;
        return 0;
    });
    if (rc == 2) GTEST_SKIP() << "mounting a tmpfs is not possible here";
    EXPECT_EQ(rc, 0);
}

TEST_F(TraceCleanup, PipesNamedIndexDatAreRemovedWithoutBeingOpened) {
    const std::string history = Folder(CSIDL_HISTORY);
    fs::create_directories(history + "/History.IE5");
    ASSERT_EQ(mkfifo((history + "/History.IE5/index.dat").c_str(), 0600), 0);
    // Opening a pipe for writing waits for a reader, so the helper has to recognise it by its type
    // first and report failure.
    EXPECT_FALSE(OverwriteFileContents((history + "/History.IE5").c_str(), "index.dat"));
    Clean(kTraceUrlHistory); // blocks forever if it opens the pipe
    EXPECT_FALSE(Exists(history + "/History.IE5"));
}

TEST_F(TraceCleanup, ProtectedFoldersAreNeverEmptied) {
    const std::string home = getenv("HOME");
    Write(home + "/stay.txt", "s");
    Write(hv::shell::XdgDataHome() + "/stay.txt", "s");
    // The link has a harmless path of its own, so the refusal has to look at the folder it leads
    // to. The list also has the home folder with a trailing slash, which must not make it a
    // different folder.
    const std::string linkToHome = hv::testing::MakeTempDir("links") + "/home";
    fs::create_directory_symlink(home, linkToHome);
    for (const std::string& folder : {home, home + "/", hv::shell::XdgDataHome(), hv::shell::XdgCacheHome(),
                                      hv::shell::XdgConfigHome(), linkToHome, std::string("/")})
        EXPECT_FALSE(DeleteFolderContents(folder.c_str(), TRUE, TRUE)) << folder;
    EXPECT_TRUE(Exists(home + "/stay.txt"));
    EXPECT_TRUE(Exists(hv::shell::XdgDataHome() + "/stay.txt"));
}

TEST_F(TraceCleanup, CacheEntriesTakeOnlyTheirOwnFiles) {
    const std::string cache = Folder(CSIDL_INTERNET_CACHE);
    const std::string home = getenv("HOME");
    Write(cache + "/Content/a.htm", "a");
    Write(home + "/Documents/report.doc", "mine");
    Write(cache + "/Content/b.htm", "b");
    // Through this link a path can begin with the cache folder and still end up in the user's
    // documents.
    fs::create_directory_symlink(home + "/Documents", cache + "/docs");
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a/", cache + "/Content/a.htm", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    // Three ways for an entry to name a file outside the cache: b gives the path openly, c goes
    // through the link, and d begins in the cache and climbs out with dot-dot parts.
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://b/", home + "/Documents/report.doc", NORMAL_CACHE_ENTRY),
              ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://c/", cache + "/docs/report.doc", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://d/", cache + "/Content/../../../../Documents/report.doc",
                                         NORMAL_CACHE_ENTRY),
              ERROR_SUCCESS);
    // Deleting succeeds for all four entries. A path outside the cache keeps the file from being
    // deleted, not the entry.
    for (const char* url : {"http://a/", "http://b/", "http://c/", "http://d/"})
        EXPECT_TRUE(DeleteUrlCacheEntry(url)) << url;
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 0);
    EXPECT_FALSE(Exists(cache + "/Content/a.htm"));
    EXPECT_TRUE(Exists(home + "/Documents/report.doc"));
    // No entry names this file, so it stays although it lies in the same folder as the deleted
    // one.
    EXPECT_TRUE(Exists(cache + "/Content/b.htm"));
}

// GLib's own bookmark-file code, called through ctypes (Debian 12's python3-gi cannot make a
// GBookmarkFile: the boxed type has no constructor there).
constexpr const char* kGlibBookmarks =
    "import ctypes, sys\n"
    "class Error(ctypes.Structure):\n"
    "    _fields_ = [('domain', ctypes.c_uint32), ('code', ctypes.c_int), ('message', ctypes.c_char_p)]\n"
    "g = ctypes.CDLL('libglib-2.0.so.0')\n"
    "P, S, E = ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(Error))\n"
    "g.g_bookmark_file_new.restype = P\n"
    "g.g_bookmark_file_get_size.argtypes = [P]\n"
    "g.g_bookmark_file_set_mime_type.argtypes = [P, S, S]\n"
    "g.g_bookmark_file_add_application.argtypes = [P, S, S, S]\n"
    "g.g_bookmark_file_to_file.argtypes = [P, S, E]\n"
    "g.g_bookmark_file_load_from_file.argtypes = [P, S, E]\n"
    "b = g.g_bookmark_file_new()\n"
    "err = ctypes.POINTER(Error)()\n"
    "if sys.argv[1] == 'write':\n"
    "    for n in (b'a', b'b', b'c'):\n"
    "        u = b'file://' + sys.argv[3].encode() + b'/' + n + b'.txt'\n"
    "        g.g_bookmark_file_set_mime_type(b, u, b'text/plain')\n"
    "        g.g_bookmark_file_add_application(b, u, b'editor', b'editor %u')\n"
    "    ok = g.g_bookmark_file_to_file(b, sys.argv[2].encode(), ctypes.byref(err))\n"
    "else:\n"
    "    ok = g.g_bookmark_file_load_from_file(b, sys.argv[2].encode(), ctypes.byref(err))\n"
    "print(ok, g.g_bookmark_file_get_size(b), err.contents.message.decode() if err else '')\n";

TEST_F(TraceCleanup, RecentlyUsedListIsEmptiedAsGlibReadsIt) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3";
    const std::string list = hv::shell::XdgDataHome() + "/recently-used.xbel";
    const std::string home = getenv("HOME");
    std::string out;
    // A failing script means that python3 could not use GLib here, so the test is skipped and not
    // failed.
    if (hv::testing::RunCommand({"python3", "-c", kGlibBookmarks, "write", list, home}, &out) != 0)
        GTEST_SKIP() << "needs GLib (libglib-2.0.so.0): " << out;
    // The script prints its result, the number of bookmarks and the error message. The message is
    // empty, which leaves the blank before the line end.
    ASSERT_EQ(out, "1 3 \n");
    SetKey(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs\\.txt");
    Clean(kTraceDocumentHistory);
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", kGlibBookmarks, "read", list}, &out), 0) << out;
    // Loading a missing file would report an error, so this shows that the list is still there as
    // a valid file with no entries, not deleted.
    EXPECT_EQ(out, "1 0 \n") << "GLib loads the list without error and finds no bookmark";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs"));
}

TEST_F(TraceCleanup, FoldersOutsideTheSandboxAreNeverCleaned) {
    // The sandbox root moves one level down; the user's folders stay where they were, now
    // outside it, as a real home would be.
    const std::string oldRoot = hv::testing::SandboxDir();
    const std::string inner = fs::canonical(hv::testing::MakeTempDir("inner")).string();
    // Planted while the old root is still in force, so the folders lie outside the new one when
    // the cleanup runs.
    std::vector<Trace> traces = PlantAll();
    const std::string favs = Folder(CSIDL_FAVORITES);
    ASSERT_EQ(setenv("HV_ROOT", inner.c_str(), 1), 0);
    // The hives are closed around each change of root, so that registry files opened under one
    // root are not used on under the other.
    hv::registry::CloseHives();
    Clean(kTraceFavorites | kTraceTempFiles | kTraceNetworkShortcuts | kTraceDocumentHistory);
    hv::registry::CloseHives();
    // The old root is restored before the checks, so a failing check cannot leave later tests with
    // the wrong sandbox.
    ASSERT_EQ(setenv("HV_ROOT", oldRoot.c_str(), 1), 0);
    EXPECT_TRUE(Exists(favs + "/Links/site.url"));
    EXPECT_TRUE(Exists(temp + "/work/scratch.tmp"));
}

} // namespace

// Another user works in a temporary folder while it is cleaned: between the cleanup listing
// an entry and acting on it, a middle folder is swapped for a link to a folder of the
// victim's, and a file for another of the same name. Nothing outside is touched, nothing
// swapped in is removed, and the rest of the folder is cleaned.
TEST_F(TraceCleanup, EntriesSwappedAfterTheyWereListedAreLeftAlone) {
    struct Row {
        const char* name;
        const char* swapAt; // the entry whose turn the swap comes just before
        bool folderSwap;    // swap "sub" for a link (else file.txt for another file)
    };
    // In the first row the swap comes when sub has been entered and its file is next. Deleting by
    // path would then go through the link to docs/keep.txt, which has the same name for this
    // purpose. In the second row, sub itself is about to be handled.
    const Row rows[] = {
        {"a middle folder swapped for a link once it was entered", "shared/sub/keep.txt", true},
        {"a middle folder swapped for a link before it is entered", "shared/sub", true},
        {"a file swapped for another of the same name", "shared/file.txt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string docs = hv::testing::MakeTempDir("docs");
        const std::string cleaned = hv::testing::MakeTempDir("cleaned");
        const std::string stranger = hv::testing::MakeTempDir("stranger") + "/file.txt";
        Write(docs + "/keep.txt", "the victim's own");
        Write(cleaned + "/shared/sub/keep.txt", "collected");
        Write(cleaned + "/shared/file.txt", "collected");
        // An entry that is not touched by the swap, to show that one refused entry does not end
        // the cleanup.
        Write(cleaned + "/shared/zz-last.txt", "collected");
        Write(stranger, "swapped in");
        // The seam is called with the path of an entry before the cleanup acts on it, so the swap
        // happens at one exact point and needs no second process. It refers to this round's local
        // variables and is taken out right after the call.
        hv::files::SetRemovalSeam([&](const std::string& path) {
            if (path != cleaned + "/" + row.swapAt) return;
            if (row.folderSwap) {
                fs::rename(cleaned + "/shared/sub", cleaned + "/shared/sub.old");
                fs::create_directory_symlink(docs, cleaned + "/shared/sub");
            } else {
                // The rename replaces the name in one step: the path stays the same, but a
                // different file now lies behind it.
                fs::rename(stranger, cleaned + "/shared/file.txt");
            }
        });
        // The cleanup reports success although it left the swapped entry in place.
        EXPECT_TRUE(DeleteFolderContents(cleaned.c_str(), TRUE, TRUE));
        hv::files::SetRemovalSeam({});
        EXPECT_TRUE(Exists(docs + "/keep.txt")) << "the victim's own file";
        EXPECT_FALSE(Exists(cleaned + "/shared/zz-last.txt")) << "the rest of the folder";
        if (row.folderSwap) {
            EXPECT_TRUE(fs::is_symlink(cleaned + "/shared/sub")) << "the link swapped in stays";
        } else {
            std::ifstream in(cleaned + "/shared/file.txt");
            // The content tells the two files apart, since they share a name: the stranger's file
            // must be the one still there.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "swapped in");
        }
    }
}
