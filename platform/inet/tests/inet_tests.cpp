/*
 * Runs the URL cache and history calls against real SQLite files and checks both the answers and
 * what is left on disk. Entries go in through AddUrlCacheEntry or AddUrl and come back through the
 * Win32-style enumeration, whose two-step sizing the Urls helper wraps. The tests expect a store
 * holding only their own entries, and one expects no store folder at all, so each has to start
 * from an empty sandbox.
 */
#include "platform/inet/inet.h"
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Collects the URLs of a whole enumeration, asking for the size of each entry with a null buffer
// and then fetching it into a buffer of just that size.
std::vector<std::string> Urls(const char* pattern) {
    std::vector<std::string> urls;
    DWORD size = 0;
    HANDLE find = FindFirstUrlCacheEntry(pattern, nullptr, &size);
    if (!find) {
        // No match at all is a normal empty result here; another error fails the expectation
        // below.
        if (GetLastError() == ERROR_NO_MORE_ITEMS) return urls;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> buffer(size);
        auto* e = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
        find = FindFirstUrlCacheEntry(pattern, e, &size);
        EXPECT_NE(find, nullptr);
        // The URL text lies inside `buffer`, which ends with this block, so it is copied into the
        // list now.
        urls.push_back(e->lpszSourceUrlName);
    }
    for (;;) {
        // Reset for each entry, since the previous fetch left its own byte count here. The sizing
        // call does not advance the enumeration, so the fetch below gets the same entry.
        size = 0;
        if (FindNextUrlCacheEntry(find, nullptr, &size)) break;
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        std::vector<char> buffer(size);
        auto* e = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
        EXPECT_TRUE(FindNextUrlCacheEntry(find, e, &size));
        urls.push_back(e->lpszSourceUrlName);
    }
    FindCloseUrlCache(find);
    return urls;
}

TEST(UrlCache, StoreLivesInTheSandbox) {
    // rfind with start position 0 can match only at the beginning, so this tests that the folder's
    // path starts with the sandbox path.
    EXPECT_EQ(hv::inet::StoreFolder().rfind(hv::testing::SandboxDir(), 0), 0u);
}

TEST(UrlCache, EmptyCacheHasNoFirstEntry) {
    DWORD size = 0;
    EXPECT_EQ(FindFirstUrlCacheEntry(nullptr, nullptr, &size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST(UrlCache, EnumeratesByPrefixAndSizesTheBuffer) {
    // The entries are expected back in the order they are added, not sorted by URL. The "%_" in
    // the last one shows that such characters are stored and returned as they are.
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a.example/x", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("cookie:u@a.example/", "", COOKIE_CACHE_ENTRY), ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://b.example/%_", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    EXPECT_EQ(Urls(nullptr),
              (std::vector<std::string>{"http://a.example/x", "cookie:u@a.example/", "http://b.example/%_"}));
    EXPECT_EQ(Urls("cookie:"), (std::vector<std::string>{"cookie:u@a.example/"}));
    // Wildcard characters of SQL are plain characters in a prefix.
    EXPECT_TRUE(Urls("http://%").empty());

    // The size asked for is exactly what the record and its two texts need.
    DWORD size = 0;
    HANDLE find = FindFirstUrlCacheEntry("cookie:", nullptr, &size);
    EXPECT_EQ(find, nullptr);
    // sizeof of the literal already includes its NUL, 19 + 1 = 20 bytes; the last 1 is the NUL of
    // the empty local file name.
    EXPECT_EQ(size, sizeof(INTERNET_CACHE_ENTRY_INFOA) + sizeof("cookie:u@a.example/") + 1);
    std::vector<char> buffer(size);
    auto* e = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
    find = FindFirstUrlCacheEntry("cookie:", e, &size);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(e->CacheEntryType, static_cast<DWORD>(COOKIE_CACHE_ENTRY));
    EXPECT_TRUE(FindCloseUrlCache(find));
}

// Deletes the entry just read in the middle of an enumeration: the next one must still arrive, and
// both the row and its file must be gone.
TEST(UrlCache, DeleteRemovesEntryAndItsFileEvenWhileEnumerating) {
    // The browser's cache folder, where cached copies live.
    const std::string dir = std::string(getenv("XDG_CACHE_HOME")) + "/halvorn/inet/Cache/Content";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/page.htm";
    std::ofstream(file) << "<html/>";
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a.example/page.htm", file, NORMAL_CACHE_ENTRY, 7),
              ERROR_SUCCESS);
    ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://a.example/2", "", NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
    std::vector<char> buffer(4096);
    auto* e = reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data());
    DWORD size = static_cast<DWORD>(buffer.size());
    HANDLE find = FindFirstUrlCacheEntry(nullptr, e, &size);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(std::string(e->lpszLocalFileName), file);
    EXPECT_EQ(e->dwSizeLow, 7u);
    // The URL passed here points into `buffer`, so the delete has to come before the next fetch
    // overwrites it.
    EXPECT_TRUE(DeleteUrlCacheEntry(e->lpszSourceUrlName));
    // The first fetch lowered `size` to the bytes it used; without this the next call would see
    // that smaller room instead of the full 4096.
    size = static_cast<DWORD>(buffer.size());
    EXPECT_TRUE(FindNextUrlCacheEntry(find, e, &size));
    EXPECT_STREQ(e->lpszSourceUrlName, "http://a.example/2");
    FindCloseUrlCache(find);
    EXPECT_EQ(GetFileAttributes(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 1);
    // The row is gone, so a second delete fails instead of quietly succeeding.
    EXPECT_FALSE(DeleteUrlCacheEntry("http://a.example/page.htm"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The entry is deleted in all five cases; `goes` tells only whether its file goes too.
TEST(UrlCache, DeleteKeepsFilesOutsideTheStoresFolders) {
    const std::string data = std::string(getenv("XDG_DATA_HOME")) + "/halvorn/inet";
    const std::string elsewhere = hv::testing::MakeTempDir("documents") + "/thesis.odt";
    // These folders must exist, because the check resolves them on disk and refuses a file when
    // its folder cannot be resolved.
    std::filesystem::create_directories(data + "/Cookies");
    std::filesystem::create_directories(data + "/History");
    std::ofstream(elsewhere) << "years of work";
    std::ofstream(data + "/Cookies/c.txt") << "c";
    std::ofstream(data + "/History/h.dat") << "h";
    std::ofstream(data + "/urlcache-side.txt") << "beside the stores, not in their folders";
    // The third path starts with the Cookies folder but climbs out through "..", and names the
    // same file as the second. That file must survive both rounds.
    struct Case {
        std::string file;
        bool goes;
    } cases[] = {{elsewhere, false},
                 {data + "/urlcache-side.txt", false},
                 {data + "/Cookies/../urlcache-side.txt", false},
                 {data + "/Cookies/c.txt", true},
                 {data + "/History/h.dat", true}};
    for (const Case& c : cases) {
        // One URL serves all rounds, since each delete clears the way for the next add; the count
        // of 0 at the end confirms it.
        ASSERT_EQ(hv::inet::AddUrlCacheEntry("http://x/", c.file, NORMAL_CACHE_ENTRY), ERROR_SUCCESS);
        EXPECT_TRUE(DeleteUrlCacheEntry("http://x/")) << c.file;
        EXPECT_EQ(std::filesystem::exists(c.file), !c.goes) << c.file;
    }
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 0);
}

TEST(UrlCache, ReadingAMissingStoreMakesNothing) {
    const std::string folder = hv::inet::StoreFolder();
    std::vector<char> buffer(4096);
    DWORD size = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(FindFirstUrlCacheEntry(nullptr, reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data()), &size),
              nullptr);
    // Each call has its own answer for a missing store: no more items for the search, FALSE for
    // the delete, 0 for the count and null for the history.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_FALSE(DeleteUrlCacheEntry("http://x/"));
    EXPECT_EQ(hv::inet::UrlCacheEntryCount(), 0);
    EXPECT_EQ(hv::inet::UrlHistoryStore::Open(false), nullptr);
    // Checked last, so it covers all the calls above: none of them may have made the folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(UrlHistory, ClearForgetsEveryVisitAsSqliteSees) {
    auto store = hv::inet::UrlHistoryStore::Open();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->AddUrl("http://a.example/", "A"), ERROR_SUCCESS);
    ASSERT_EQ(store->AddUrl("http://b.example/", "B"), ERROR_SUCCESS);
    EXPECT_EQ(store->Count(), 2);
    // A separate process reads the file while `store` is still open, so the visits must already be
    // committed. Without the sqlite3 program this part is skipped.
    if (hv::testing::HaveProgram("sqlite3")) {
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"sqlite3", hv::inet::StoreFolder() + "/history.db",
                                           "SELECT url FROM visits ORDER BY url"},
                                          &out),
                  0);
        EXPECT_EQ(out, "http://a.example/\nhttp://b.example/\n");
    }
    EXPECT_EQ(store->ClearHistory(), ERROR_SUCCESS);
    EXPECT_EQ(store->Count(), 0);
    // Closing and opening again shows that the clearing reached the file and was not just the view
    // of one connection.
    store.reset();
    EXPECT_EQ(hv::inet::UrlHistoryStore::Open()->Count(), 0);
}

} // namespace
