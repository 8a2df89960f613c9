// Stores: a persistent store is a folder of certificate files (DER ".cer" written by the
// library; DER or PEM ".cer", ".crt", ".der", ".pem" read). Private keys live apart, in the
// user's (or the machine's) key folder, named by the certificate's thumbprint and readable
// by the owner only.
#include "platform/certstore/internal.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace hv::certstore {
using namespace detail;

namespace {
// The name becomes a folder name, so the separator "/" is not allowed, and a leading dot is
// barred, which rules out "." and ".." as well as hidden folders. "My Store-2" passes; "../Root"
// does not.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

std::string LocationFolder(LONG location) {
    switch (location) {
    case kCurrentUserStore:
        return hv::locations::UserConfigDir() + "/certstore/user";
    case kLocalMachineStore:
        return hv::locations::MachineDir() + "/certstore/machine";
    // Card readers are the smartcard layer's business; what it exposes as a store sits here.
    case kSmartCardUserStore:
        return hv::locations::UserConfigDir() + "/certstore/smartcard";
    // Locations without a folder, such as the memory store, give an empty string, which
    // StoreFolder passes on as its sign of failure.
    default:
        return {};
    }
}

// Gives bare file names, without the folder. A missing or unreadable folder counts as an empty
// store, so callers need no separate check.
std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.') continue;
        size_t dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = name.substr(dot);
        // The extension is compared in lower case, so "ROOT.CER" is listed too; the name itself
        // keeps its spelling because it is used to open the file.
        for (char& c : ext)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (ext == ".cer" || ext == ".crt" || ext == ".der" || ext == ".pem") files.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting keeps the results stable, and decides which copy
    // LoadStoreCertificates keeps when two files hold the same certificate.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> ListCrlFiles(const std::string& folder) {
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The length must exceed 4, so at least one character stands before the extension.
        if (name[0] != '.' && name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".crl") == 0)
            files.push_back(name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// Every CRL in an encoded blob: DER, PEM text, or the CRLs of a PKCS #7 bundle.
std::vector<X509_CRL*> ParseCrls(const std::string& bytes) {
    // Each entry carries a reference that the caller must release with X509_CRL_free.
    std::vector<X509_CRL*> out;
    // The bound is the largest int, since BIO_new_mem_buf below takes its length as one.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()))) {
        out.push_back(c);
        return out;
    }
    // Failing to parse as one format is expected here. The error queue is emptied before the next
    // attempt so that it does not explain some later, real failure.
    ERR_clear_error();
    p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()))) {
        // Only a signed PKCS #7 structure has a CRL list. For any other kind the list is null, and
        // the result is empty without trying PEM.
        STACK_OF(X509_CRL)* crls = PKCS7_type_is_signed(p7) && p7->d.sign ? p7->d.sign->crl : nullptr;
        for (int i = 0; crls && i < sk_X509_CRL_num(crls); ++i) {
            // The bundle owns its CRLs and PKCS7_free drops them, so each one kept needs a
            // reference of its own.
            X509_CRL_up_ref(sk_X509_CRL_value(crls, i));
            out.push_back(sk_X509_CRL_value(crls, i));
        }
        PKCS7_free(p7);
        return out;
    }
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // PEM blocks of other kinds are skipped, so CRLs mixed with certificates are still found. The
    // loop ends when no further CRL can be read, which leaves an error behind for the clearing
    // below.
    while (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr))
        out.push_back(c);
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

// Every certificate in an encoded blob: DER certificate, PKCS #7 bundle, or PEM text.
std::vector<X509*> ParseCertificates(const std::string& bytes) {
    // Works like ParseCrls, and both can be run over the same bytes, each taking its own kind. The
    // caller must release each entry with X509_free.
    std::vector<X509*> out;
    if (bytes.empty()) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
        out.push_back(c);
        return out;
    }
    ERR_clear_error();
    p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()))) {
        STACK_OF(X509)* certs = PKCS7_type_is_signed(p7) && p7->d.sign ? p7->d.sign->cert : nullptr;
        for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
            // PKCS7_free below releases the bundle's own references, so each certificate returned
            // needs another.
            X509_up_ref(sk_X509_value(certs, i));
            out.push_back(sk_X509_value(certs, i));
        }
        PKCS7_free(p7);
        return out;
    }
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        out.push_back(c);
    BIO_free(bio);
    ERR_clear_error();
    return out;
}

// A key from a PKCS #12 file keeps the protection the user chose for the file: encrypted
// PKCS #8 under the file's password (PBES2, AES-256-CBC, PBKDF2-HMAC-SHA-256), which
// "openssl pkcs8" opens. A file with an empty password gave none, and its key stays a plain
// owner-only file.
bool EncodeKey(EVP_PKEY* key, const std::string& password, BIO* bio) {
    if (password.empty())
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info) return false;
    // The value -1 with a cipher selects PBES2, and the null salt of length 0 makes OpenSSL
    // generate a random one. Two files with the same password therefore still get different
    // encryption keys.
    X509_SIG* sealed =
        PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), password.data(), static_cast<int>(password.size()), nullptr,
                         0, kKeyFileIterations, info, nullptr, nullptr);
    // This structure holds the key unencrypted, so it goes as soon as the sealed form exists or
    // has failed.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!sealed) return false;
    const bool ok = PEM_write_bio_PKCS8(bio, sealed) == 1;
    X509_SIG_free(sealed);
    return ok;
}

// Writes the key under the certificate's thumbprint, the folder and naming pattern that
// PrivateKey::Open uses to turn a container name into a path. The caller keeps ownership of both
// cert and key.
HRESULT SaveKey(X509* cert, EVP_PKEY* key, bool machine, const std::string& password) {
    const std::string folder = KeyFolder(machine);
    if (!hv::locations::EnsureDirectory(folder, 0700))
        return Fail(E_ACCESSDENIED, "cannot create the key folder");
    const std::string path = folder + "/" + Thumbprint(cert) + ".pem";
    struct stat st;
    // A key file already there is left as it is. Adding the same certificate again with another
    // password does not change the protection of the stored key.
    if (stat(path.c_str(), &st) == 0) return S_OK;
    // OpenSSL's secure memory is preferred for the encoded key; ordinary memory is the fallback.
    BIO* bio = BIO_new(BIO_s_secmem());
    if (!bio) bio = BIO_new(BIO_s_mem());
    if (!EncodeKey(key, password, bio)) {
        BIO_free(bio);
        return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the key");
    }
    std::string pem = BioBytes(bio);
    BIO_free(bio);
    const bool ok = WriteFileAtomic(path, pem, 0600);
    // The string holds the encoded key, in plain form when there was no password, so it is wiped
    // whether or not the write succeeded.
    OPENSSL_cleanse(pem.data(), pem.size());
    return ok ? S_OK : Fail(E_ACCESSDENIED, "cannot write the key");
}
} // namespace

// Gives the path without creating anything; an unknown location or invalid name gives an empty
// string. If a folder "Root" exists, "ROOT" and "root" both lead to it, where a case-sensitive
// file system would otherwise hold separate stores.
std::string StoreFolder(LONG location, const std::string& name) {
    const std::string base = LocationFolder(location);
    if (base.empty() || !ValidName(name)) return {};
    // Store names compare without case; an existing folder keeps its spelling.
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' && strcasecmp(e->d_name, name.c_str()) == 0) {
                std::string found = base + "/" + e->d_name;
                closedir(d);
                return found;
            }
        }
        closedir(d);
    }
    // Reached when no folder matches yet. Any spelling of MY becomes "My", so the folder gets the
    // same name whoever creates it first.
    if (strcasecmp(name.c_str(), "MY") == 0) return base + "/My";
    return base + "/" + name;
}

// Reads the folder afresh on each call, so files added by other processes appear. An invalid name
// gives an empty list, and an unreadable file is skipped so that it does not hide the rest of the
// store.
std::vector<std::shared_ptr<Certificate>> LoadStoreCertificates(LONG location, const std::string& name) {
    std::vector<std::shared_ptr<Certificate>> result;
    const std::string folder = StoreFolder(location, name);
    if (folder.empty()) return result;
    std::unordered_set<std::string> seen;
    for (const std::string& file : ListFiles(folder)) {
        std::string bytes;
        if (!ReadFile(folder + "/" + file, bytes)) continue;
        for (X509* c : ParseCertificates(bytes)) {
            // insert reports whether the thumbprint is new. A certificate present both in a bundle
            // and in its own file is thus returned once, from the file that sorts first.
            if (seen.insert(Thumbprint(c)).second) result.push_back(WrapX509(c));
            X509_free(c);
        }
    }
    return result;
}

// The caller owns the returned references and must free each one. Unlike certificates, CRLs are
// not compared, so the same CRL in two differently named files appears twice.
std::vector<X509_CRL*> LoadStoreCrls(LONG location, const std::string& name) {
    std::vector<X509_CRL*> result;
    const std::string folder = StoreFolder(location, name);
    if (folder.empty()) return result;
    for (const std::string& file : ListCrlFiles(folder)) {
        std::string bytes;
        if (!ReadFile(folder + "/" + file, bytes)) continue;
        for (X509_CRL* c : ParseCrls(bytes))
            result.push_back(c);
    }
    return result;
}

namespace detail {
// Appends to both lists, the user's stores before the machine's. "Root" certificates become trust
// anchors; those of "CA" and "My" serve for building chains. Repeats are dropped within one store
// only, so a certificate held in both locations appears twice.
void TrustedAndIntermediates(std::vector<std::shared_ptr<Certificate>>& trusted,
                             std::vector<std::shared_ptr<Certificate>>& others) {
    for (LONG location : {kCurrentUserStore, kLocalMachineStore}) {
        for (auto& c : LoadStoreCertificates(location, "Root"))
            trusted.push_back(c);
        for (const char* name : {"CA", "My"})
            for (auto& c : LoadStoreCertificates(location, name))
                others.push_back(c);
    }
}

TrustSet::TrustSet(bool load) : store(X509_STORE_new()), untrusted(sk_X509_new_null()) {
    if (load) TrustedAndIntermediates(trusted, others);
    for (auto& c : trusted)
        X509_STORE_add_cert(store, c->X509Cert());
    // Pushing on a stack takes no reference, unlike adding to the X509_STORE. The stack borrows
    // from the objects in others, so that list must keep them for as long as untrusted is in use.
    for (auto& c : others)
        sk_X509_push(untrusted, c->X509Cert());
    // CRLs come from every store searched; nothing is fetched.
    if (load) {
        for (LONG location : {kCurrentUserStore, kLocalMachineStore})
            for (const char* name : {"Root", "CA", "My"})
                for (X509_CRL* crl : LoadStoreCrls(location, name)) {
                    // The store takes its own reference, so the one handed over by LoadStoreCrls
                    // is released right after.
                    X509_STORE_add_crl(store, crl);
                    X509_CRL_free(crl);
                }
        // Adding to the store can leave errors in the queue; they are dropped so that a later
        // verification reports its own.
        ERR_clear_error();
    }
}

TrustSet::~TrustSet() {
    // Frees the stack alone. Its certificates belong to the objects in others, and
    // sk_X509_pop_free would release them a second time.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

// Looks in the current user's "My" store alone. Only the presence of a key object is tested; the
// key is not loaded here, so listing does not ask for a passphrase.
std::vector<std::shared_ptr<Certificate>> CertificatesWithKeys() {
    std::vector<std::shared_ptr<Certificate>> result;
    for (auto& c : LoadStoreCertificates(kCurrentUserStore, "My"))
        if (c->m_key) result.push_back(c);
    return result;
}
} // namespace detail

HRESULT Store::Open(LONG location, BSTR nameText, LONG mode) {
    // The two low bits hold the access mode and 3 is not a valid one. Bits outside these and the
    // two known flags are refused, before the state of an already open store is touched.
    const LONG access = mode & 3;
    if (access == 3 || (mode & ~(3 | kOpenExistingOnly | kOpenIncludeArchived)))
        return Fail(CAPICOM_E_STORE_INVALID_OPEN_MODE, "invalid open mode");
    // The former contents are dropped before the new location is examined, so an Open that fails
    // from here on leaves the store closed. Reopening a memory store empties it.
    m_open = false;
    m_memory.clear();
    m_memoryThumbprints.clear();
    m_memoryHeld.clear();
    m_folder.clear();
    if (location == kMemoryStore) {
        m_location = location;
        m_writable = true;
        m_open = true;
        return S_OK;
    }
    if (location == kDirectoryUserStore) return Fail(CAPICOM_E_NOT_SUPPORTED, "no directory service here");
    const std::string name = Text(nameText);
    if (location != kCurrentUserStore && location != kLocalMachineStore && location != kSmartCardUserStore)
        return Fail(E_INVALIDARG, "invalid store location");
    const std::string folder = StoreFolder(location, name);
    if (folder.empty()) return Fail(E_INVALIDARG, "invalid store name");
    struct stat st;
    // A plain file with the store's name does not count as a store.
    const bool exists = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!exists && (mode & kOpenExistingOnly))
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "no such store");
    // A missing folder is not an error when opening for reading without kOpenExistingOnly: nothing
    // is created, and the store reads as empty. Smartcard stores are never writable, whatever mode
    // was asked for.
    bool writable = access != kOpenReadOnly && location != kSmartCardUserStore;
    // The machine's stores are root's and every user reads them (a machine "Root" hidden from
    // users would trust nothing); the user's stay his own. Keys are apart and stay 0600.
    const unsigned folderMode = location == kLocalMachineStore ? 0755 : 0700;
    // The parent folders are made first and open to all readers. Their results are not tested,
    // because the check on the store's own folder below covers a failure.
    if (writable && location == kLocalMachineStore) {
        hv::locations::EnsureDirectory(hv::locations::MachineDir() + "/certstore", 0755);
        hv::locations::EnsureDirectory(LocationFolder(location), 0755);
    }
    if (writable &&
        (!hv::locations::EnsureDirectory(folder, folderMode) || ::access(folder.c_str(), W_OK) != 0)) {
        // Only an explicit request for writing fails here. Any other mode that got this far falls
        // back to reading, and Add, Remove, Import and Load then refuse.
        if (access == kOpenReadWrite) return Fail(E_ACCESSDENIED, "the store cannot be written");
        writable = false; // the most allowed is reading
    }
    // The fields are set once nothing can fail any more, with m_open among them, since the other
    // methods rely on it before using m_folder or m_location.
    m_location = location;
    m_folder = folder;
    m_writable = writable;
    m_open = true;
    return S_OK;
}

// Returns a snapshot: adding to or removing from the returned collection does not change the
// store. For a folder, the last part of m_folder is the store's name as spelled on disk, so
// ".../user/My" is loaded as "My".
HRESULT Store::Certificates(std::shared_ptr<hv::certstore::Certificates>* out) {
    if (!out) return E_POINTER;
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    auto certs = std::make_shared<hv::certstore::Certificates>();
    if (m_location == kMemoryStore)
        certs->items = m_memory;
    else
        certs->items = LoadStoreCertificates(m_location, m_folder.substr(m_folder.rfind('/') + 1));
    *out = certs;
    return S_OK;
}

// Shared by Add, Import and Load, which check first that the store is open and writable. The
// certificate and key stay the caller's, and the key may be null.
HRESULT Store::AddOne(X509* cert, EVP_PKEY* key, const std::string& password) {
    if (m_location == kMemoryStore) {
        const std::string thumb = Thumbprint(cert);
        // The set answers this without walking the list. A certificate already held is a success
        // and changes nothing, even when a key comes with it this time.
        if (m_memoryHeld.count(thumb)) return S_OK;
        auto c = WrapX509(cert);
        if (key) {
            auto k = std::make_shared<PrivateKey>();
            // The PrivateKey destructor frees its key, while the caller still holds its own
            // reference, so a second one is needed.
            EVP_PKEY_up_ref(key);
            k->key = key;
            k->container = thumb;
            c->m_key = k;
        }
        // These three members must change together: m_memory and m_memoryThumbprints match by
        // position, and m_memoryHeld holds the same thumbprints for quick lookup.
        m_memory.push_back(c);
        m_memoryThumbprints.push_back(thumb);
        m_memoryHeld.insert(thumb);
        return S_OK;
    }
    // The key is written before the certificate, so a failed key write does not leave a
    // certificate in the store without its key.
    if (key) {
        HRESULT hr = SaveKey(cert, key, m_location == kLocalMachineStore, password);
        if (FAILED(hr)) return hr;
    }
    const std::string bytes = DerOf(i2d_X509, cert);
    if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
    // The name comes from the certificate itself, so adding it again replaces the same file and
    // makes no duplicate.
    return WriteFileAtomic(m_folder + "/" + Thumbprint(cert) + ".cer", bytes, 0644)
               ? S_OK
               : Fail(E_ACCESSDENIED, "cannot write the certificate");
}

// A CRL is kept as "<SHA-1 of its DER>.crl"; the same CRL twice is one file.
HRESULT Store::AddCrl(X509_CRL* crl) {
    if (m_location == kMemoryStore) return S_OK; // a memory store keeps certificates only
    const std::string der = DerOf(i2d_X509_CRL, crl);
    if (der.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the CRL");
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    // Each byte gives two digits, high half first: 0x3F becomes "3F". The 20 bytes give a name of
    // 40 characters.
    for (unsigned char b : digest) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return WriteFileAtomic(m_folder + "/" + name + ".crl", der,
                           m_location == kLocalMachineStore ? 0644 : 0600)
               ? S_OK
               : Fail(E_ACCESSDENIED, "cannot write the CRL");
}

HRESULT Store::Add(std::shared_ptr<Certificate> cert) {
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    if (!m_writable) return Fail(E_ACCESSDENIED, "the store is open for reading");
    // A key that has a path is already in a key folder, so it is not written again. Otherwise
    // Key() gives the key in memory or asks the loader, and a null result stores the certificate
    // alone.
    EVP_PKEY* key = cert->m_key && cert->m_key->path.empty() ? cert->m_key->Key() : nullptr;
    return AddOne(cert->X509Cert(), key, key ? cert->m_key->protectWith : std::string());
}

HRESULT Store::Remove(std::shared_ptr<Certificate> cert) {
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    if (!m_writable) return Fail(E_ACCESSDENIED, "the store is open for reading");
    const std::string thumb = Thumbprint(cert->X509Cert());
    if (m_location == kMemoryStore) {
        // The position found here also indexes m_memory, because the two lists run in parallel.
        // The entry in m_memory is erased first, while the iterator that gives the position is
        // still valid.
        auto it = std::find(m_memoryThumbprints.begin(), m_memoryThumbprints.end(), thumb);
        if (it == m_memoryThumbprints.end())
            return Fail(CRYPT_E_NOT_FOUND, "the certificate is not in the store");
        m_memory.erase(m_memory.begin() + (it - m_memoryThumbprints.begin()));
        m_memoryThumbprints.erase(it);
        m_memoryHeld.erase(thumb);
        return S_OK;
    }
    // Files holding only this certificate go; a bundle holding others too is rewritten
    // without it.
    bool found = false;
    // Every file is examined, not just the one named by the thumbprint, because the certificate
    // may also sit in bundles or under other names. Stopping at the first match would leave it
    // visible in the store.
    for (const std::string& file : ListFiles(m_folder)) {
        const std::string path = m_folder + "/" + file;
        std::string bytes;
        if (!ReadFile(path, bytes)) continue;
        std::vector<X509*> certs = ParseCertificates(bytes);
        std::string rest;
        bool here = false;
        for (X509* c : certs) {
            if (Thumbprint(c) == thumb) {
                here = true;
            } else {
                BIO* bio = BIO_new(BIO_s_mem());
                PEM_write_bio_X509(bio, c);
                // Collects the certificates to keep as PEM, because PEM blocks can simply follow
                // one another in one file. An empty text at the end means that the file held
                // nothing else.
                rest += BioBytes(bio);
                BIO_free(bio);
            }
            X509_free(c);
        }
        if (!here) continue;
        // An inserted token's certificate is the token layer's: the next card search would
        // write it again, so removing it here would only look done.
        if (file.rfind(kTokenFilePrefix, 0) == 0)
            return Fail(E_ACCESSDENIED, "the certificate belongs to an inserted smartcard");
        found = true;
        if (hv::locations::CheckDestructiveTarget(path) != ERROR_SUCCESS) return E_ACCESSDENIED;
        if (rest.empty()) {
            if (hv::files::RemoveFile(path) != ERROR_SUCCESS)
                return Fail(E_ACCESSDENIED, "cannot remove the certificate");
        } else {
            // ListFiles returns only names with an extension, so the last dot belongs to the file
            // name: "bundle.crt" gives "bundle.pem". The extension changes because the content is
            // now PEM text.
            const std::string pemPath = path.substr(0, path.rfind('.')) + ".pem";
            if (!WriteFileAtomic(pemPath, rest, 0644))
                return Fail(E_ACCESSDENIED, "cannot rewrite the store file");
            // When the file already ended in ".pem", the write has replaced it, and removing it
            // here would delete the certificates just kept.
            if (pemPath != path) hv::files::RemoveFile(path);
        }
    }
    return found ? S_OK : Fail(CRYPT_E_NOT_FOUND, "the certificate is not in the store");
}

HRESULT Store::Export(LONG saveAs, LONG encoding, BSTR* out) {
    if (!out) return E_POINTER;
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    // The platform's own serialized store format has no use here; PKCS #7 is the exchange form.
    if (saveAs != kSaveAsPkcs7)
        return Fail(CAPICOM_E_STORE_INVALID_SAVE_AS_TYPE, "only PKCS #7 export is available");
    // Certificates() supplies the items for both kinds of store, so a folder is read as it stands
    // now. Private keys are not part of the export.
    std::shared_ptr<hv::certstore::Certificates> certs;
    HRESULT hr = Certificates(&certs);
    if (FAILED(hr)) return hr;
    // The signed type is used for its certificate list, with no signer added. ParseCertificates
    // reads that same list, so an exported store can be imported again.
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (auto& c : certs->items)
        PKCS7_add_certificate(p7, c->X509Cert());
    const std::string bytes = DerOf(i2d_PKCS7, p7);
    PKCS7_free(p7);
    if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the store");
    return Encode(bytes, encoding, out);
}

HRESULT Store::Import(BSTR encoded) {
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    if (!m_writable) return Fail(E_ACCESSDENIED, "the store is open for reading");
    // PEM text may hold several certificates; read it whole rather than its first block.
    std::string raw = Bytes(encoded);
    // ASCII text in UTF-16 has a zero second byte, as "-" is 2D 00, and such input is converted to
    // plain text before the search for PEM markers. DER data starts with a tag and a nonzero
    // length, so it does not match.
    if (raw.size() >= 2 && raw.size() % 2 == 0 && raw[1] == 0) raw = Text(encoded);
    std::string bytes = raw.find("-----BEGIN") != std::string::npos ? raw : DecodeInput(encoded);
    // A PEM PKCS #7 bundle is read as its DER form, with its certificates and CRLs.
    if (bytes.find("-----BEGIN PKCS7-----") != std::string::npos) {
        BIO* bio =
            BIO_new_mem_buf(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 0x7FFFFFFF)));
        PKCS7* p7 = bio ? PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        // If the bundle cannot be read, bytes keeps the text, and the parsers below still look for
        // other PEM blocks in it.
        if (p7) bytes = DerOf(i2d_PKCS7, p7);
        PKCS7_free(p7);
        ERR_clear_error();
    }
    // Both parsers see the same bytes, so a signed bundle or mixed PEM text gives certificates and
    // CRLs in one import. Only when both find nothing is the data refused.
    std::vector<X509*> certs = ParseCertificates(bytes);
    std::vector<X509_CRL*> crls = ParseCrls(bytes);
    if (certs.empty() && crls.empty()) return Fail(CRYPT_E_ASN1_BADTAG, "no certificates in the data");
    HRESULT hr = S_OK;
    for (X509* c : certs) {
        // After a failure nothing more is added, but the loop goes on because every reference
        // still has to be freed. What was added before the failure stays in the store.
        if (SUCCEEDED(hr)) hr = AddOne(c, nullptr);
        X509_free(c);
    }
    for (X509_CRL* c : crls) {
        if (SUCCEEDED(hr)) hr = AddCrl(c);
        X509_CRL_free(c);
    }
    return hr;
}

HRESULT Store::Load(BSTR fileName, BSTR password, LONG) {
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    if (!m_writable) return Fail(E_ACCESSDENIED, "the store is open for reading");
    std::string bytes;
    if (!ReadFile(Text(fileName), bytes))
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "cannot read the file");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The content decides, not the file extension: whatever does not parse as PKCS #12 goes to
    // Import, which handles DER, PEM and PKCS #7.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p12) {
        ERR_clear_error();
        // The file's bytes are wrapped unchanged with their length, so zero bytes inside DER data
        // do not end them early.
        BSTR raw = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
        HRESULT hr = Import(raw);
        SysFreeString(raw);
        return hr;
    }
    std::string pass = Text(password);
    Pkcs12Contents contents;
    std::string refusal;
    const Pkcs12Open opened = OpenPkcs12(p12, pass, &contents, &refusal);
    PKCS12_free(p12);
    HRESULT hr = S_OK;
    // A refused file is reported with its own reason, so that the user does not take an excessive
    // iteration count for a wrong password.
    if (opened == Pkcs12Open::kRefused)
        hr = Fail(HResultFromWin32(ERROR_INVALID_DATA), refusal);
    else if (opened != Pkcs12Open::kOpened)
        hr = FailSsl(HResultFromWin32(kErrorInvalidPassword), "cannot open the PKCS #12 file");
    // OpenPkcs12 sets cert only when it matches the key, so the two are stored as a pair, and the
    // key file is sealed with the password of the PKCS #12 file. Without a match the certificates
    // are all in others and are added without a key.
    if (SUCCEEDED(hr) && contents.cert) hr = AddOne(contents.cert, contents.key, pass);
    // Wiped once the key has been stored; the remaining certificates need no password.
    OPENSSL_cleanse(pass.data(), pass.size());
    // Stops at the first failure. Nothing has to be freed here, since the Pkcs12Contents
    // destructor releases the key and certificates on every way out.
    for (int i = 0; SUCCEEDED(hr) && contents.others && i < sk_X509_num(contents.others); ++i)
        hr = AddOne(sk_X509_value(contents.others, i), nullptr);
    return hr;
}

HRESULT Store::get_StoreHandle(HCERTSTORE* out) {
    HV_OUT(out);
    *out = nullptr;
    if (!m_open) return Fail(CAPICOM_E_STORE_NOT_OPENED, "the store is not open");
    std::vector<X509_CRL*> crls; // a memory store keeps none
    // The CRLs are read from the folder at the time of the call, so a handle obtained earlier has
    // to be requested again to take in CRLs added since.
    if (m_location != kMemoryStore)
        crls = LoadStoreCrls(m_location, m_folder.substr(m_folder.rfind('/') + 1));
    *out = NewStoreHandle(crls.data(), crls.size());
    for (X509_CRL* crl : crls)
        X509_CRL_free(crl);
    return S_OK;
}

} // namespace hv::certstore
