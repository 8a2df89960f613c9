// The browser's URL cache and URL history, as trace cleanup and the rest of the suite call
// them. Windows keeps both in its internet library; here they are two small SQLite stores
// of our own under $XDG_DATA_HOME/halvorn/inet ("urlcache.db" and "history.db"), so tests
// move them into their sandbox with XDG_DATA_HOME.
//
// The cache calls keep the Win32 shape: an entry comes back as an INTERNET_CACHE_ENTRY_INFOA
// record followed by its texts in one caller buffer; a buffer that is too small gives
// ERROR_INSUFFICIENT_BUFFER and the size needed, and the enumeration stays on that entry.
// An enumeration works on the entries present when it started, so deleting the entry just
// read is safe.
#pragma once

#include "platform/win32/win32.h"

#include <memory>
#include <string>

#define NORMAL_CACHE_ENTRY 0x00000001
#define STICKY_CACHE_ENTRY 0x00000004
#define COOKIE_CACHE_ENTRY 0x00100000
#define URLHISTORY_CACHE_ENTRY 0x00200000

typedef struct _INTERNET_CACHE_ENTRY_INFOA {
    DWORD dwStructSize;
    LPSTR lpszSourceUrlName;
    LPSTR lpszLocalFileName;
    DWORD CacheEntryType;
    DWORD dwUseCount;
    DWORD dwHitRate;
    DWORD dwSizeLow;
    DWORD dwSizeHigh;
    FILETIME LastModifiedTime;
    FILETIME ExpireTime;
    FILETIME LastAccessTime;
    FILETIME LastSyncTime;
} INTERNET_CACHE_ENTRY_INFOA, *LPINTERNET_CACHE_ENTRY_INFOA;

// Reading and deleting never make a missing store: it holds no entry.
// `pattern`: null or "*" for every entry, else the entries whose URL starts with it
// ("cookie:", "visited:"). Null with ERROR_NO_MORE_ITEMS when there is no entry.
HANDLE FindFirstUrlCacheEntry(LPCSTR pattern, LPINTERNET_CACHE_ENTRY_INFOA entry, LPDWORD size);
// FALSE with ERROR_NO_MORE_ITEMS after the last entry.
BOOL FindNextUrlCacheEntry(HANDLE find, LPINTERNET_CACHE_ENTRY_INFOA entry, LPDWORD size);
BOOL FindCloseUrlCache(HANDLE find);
// Removes the entry and its local file when that lies inside the store's cache, cookies or
// history folder (a file elsewhere stays; a destructive operation: the file goes through
// the fence of platform/files). ERROR_FILE_NOT_FOUND when the URL is not cached.
BOOL DeleteUrlCacheEntry(LPCSTR url);

namespace hv::inet {

// The folder of the two stores.
std::string StoreFolder();

// Records an entry (replacing one of the same URL); what a browser does when it caches.
DWORD AddUrlCacheEntry(const std::string& url, const std::string& localFile, DWORD type, uint64_t size = 0);
// The number of entries, or -1 when the store cannot be read.
long UrlCacheEntryCount();

// The URL history store (IUrlHistoryStg2 on Windows). Open fails (null) when the store
// cannot be opened or made; without `create` a missing store is not made (null).
class UrlHistoryStore {
public:
    static std::unique_ptr<UrlHistoryStore> Open(bool create = true);
    ~UrlHistoryStore();
    UrlHistoryStore(const UrlHistoryStore&) = delete;
    UrlHistoryStore& operator=(const UrlHistoryStore&) = delete;

    DWORD AddUrl(const std::string& url, const std::string& title);
    // Forgets every visited URL; ERROR_SUCCESS or the store's error.
    DWORD ClearHistory();
    long Count();

private:
    explicit UrlHistoryStore(void* db) : m_db(db) {}
    void* m_db;
};

} // namespace hv::inet
