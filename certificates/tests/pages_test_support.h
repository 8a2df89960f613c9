// Test support of the smartcard pages: a SoftHSM2 token with the machine's token module set
// to it, certificates made with chosen validity and extensions, the HVRes library in use,
// and small readers of the list and the registry.
#pragma once

#include "certificates/sheet_objects.h"
#include "certificates/smartcard_pages.h"
#include "certificates/smartcard_settings.h"
#include "platform/certstore/certstore.h"
#include "platform/files/locations.h"
#include "platform/registry/registry.h"
#include "platform/smartcard/smartcard.h"
#include "platform/smartcard/testing/softhsm_token.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"

#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace hv::certpages::testing {

using hv::smartcard::testing::SoftCertificate;
using hv::smartcard::testing::SoftToken;

// Binary mode keeps DER bytes as they are. A file that cannot be opened reads as an empty string,
// with no test failure from here.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Creates the key when it is absent and opens it otherwise. `size` is in bytes and for REG_SZ has
// to count the terminating zero. The ASSERTs end this helper only, not the test that called it.
inline void SetValue(HKEY root, const char* path, const char* name, DWORD type, const void* data,
                     DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void SetDword(HKEY root, const char* path, const char* name, DWORD value) {
    SetValue(root, path, name, REG_DWORD, &value, sizeof value);
}

// Certificate extensions a made certificate carries (config texts as openssl's -addext).
struct MadeExtension {
    // The OpenSSL number of the extension, which decides how `value` is parsed.
    int nid;
    const char* value;
};

// A self-signed RSA certificate valid from `fromDays` to `toDays` days from now, with the
// files SoftToken::Write needs.
inline bool MakeCertificate(const std::string& dir, const std::string& commonName, int fromDays, int toDays,
                            const std::vector<MadeExtension>& extensions, long serial, SoftCertificate& out) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // From here `ok` carries the first failure through to the end, so there is no early return and
    // the key and certificate are freed on each path.
    bool ok = key && cert;
    if (ok) {
        // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        // The issuer name is a copy of the subject as it stands now, so the CN entry has to be
        // added first. Equal names are what make the certificate self-signed in the pages' "Issued
        // By" column.
        X509_set_issuer_name(cert, name);
        // The offset is in seconds and may be negative: fromDays -30 with toDays -1 gives a
        // certificate that began 2,592,000 seconds ago and ended yesterday.
        X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(fromDays) * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(toDays) * 86400);
        // The public key goes in before the extensions, since one such as a subject key identifier
        // is computed from it.
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        // The certificate is both issuer and subject of the context, so extension texts that refer
        // to either one resolve to it.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const MadeExtension& e : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
            ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
            // X509_add_ext stores a copy, so this one is freed whether or not it was added; a null
            // pointer is accepted.
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers the names, dates, key and extensions set
        // above. X509_sign returns the signature's size, or 0 on failure.
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        // The counter lasts for the whole process, so repeated calls with the same folder write
        // made1, made2 and so on and do not overwrite each other.
        static int made = 0;
        const std::string base = dir + "/made" + std::to_string(++made);
        out.certPem = base + ".pem";
        out.certDer = base + ".der";
        out.keyPem = base + ".key";
        FILE* f = fopen(out.certPem.c_str(), "w");
        ok = f && PEM_write_X509(f, cert) == 1;
        if (f) fclose(f);
        f = fopen(out.keyPem.c_str(), "w");
        ok = ok && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f) fclose(f);
        unsigned char* der = nullptr;
        // With a null `der`, OpenSSL allocates the output itself, which is why it is released with
        // OPENSSL_free below.
        const int n = i2d_X509(cert, &der);
        ok = ok && n > 0;
        if (ok) WriteAll(out.certDer, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // SHA-1 gives 20 bytes, so the thumbprint is 40 upper-case hex digits. The tests compare
        // it with GetThumbprint().ToString(), and PlaceSoftwareCertificate names the key file
        // after it.
        X509_digest(cert, EVP_sha1(), md, &length);
        out.thumbprint.clear();
        // Two digits and the terminating zero.
        char hex[3];
        for (unsigned int i = 0; i < length; ++i) {
            snprintf(hex, sizeof hex, "%02X", md[i]);
            out.thumbprint += hex;
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A certificate with its key in a file of the key folder (on no device), in a store.
inline void PlaceSoftwareCertificate(const SoftCertificate& cert, LONG location, const char* store) {
    const std::string folder = hv::certstore::StoreFolder(location, store);
    ASSERT_TRUE(hv::locations::EnsureDirectory(folder, 0700));
    // The file name is fixed, so a second certificate placed in the same store replaces the first.
    WriteAll(folder + "/software.cer", ReadAll(cert.certDer));
    const std::string keys = hv::locations::UserConfigDir() + "/certstore/keys";
    ASSERT_TRUE(hv::locations::EnsureDirectory(keys, 0700));
    // The key's file name is the certificate's thumbprint, which is what ties the two files
    // together.
    WriteAll(keys + "/" + cert.thumbprint + ".pem", ReadAll(cert.keyPem));
}

// A new object is loaded on each call, so the tests see what is in the registry and not what a
// page still holds in memory.
inline CSmartcardOptions SavedOptions() {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.Load();
    return options;
}

inline std::string SavedCertificate() {
    const CSmartcardOptions options = SavedOptions();
    // The length is passed along because DER data may hold zero bytes. An empty string means that
    // no certificate is saved.
    return std::string(reinterpret_cast<const char*>(options.m_SelectedSmartcardCert.GetData()),
                       options.m_SelectedSmartcardCert.GetLength());
}

// Sets the starting state of a page test and so has to run before the page opens. An empty `der`
// saves a profile without a certificate, which SelectingADigitalIdEndToEnd uses to begin with an
// empty list.
inline void SaveProfile(const std::string& der, DWORD enable = 1, DWORD quality = 0) {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.m_bEnableSmartcard = enable;
    options.m_PassphraseQuality = quality;
    options.m_SelectedSmartcardCert.Write(static_cast<DWORD>(der.size()), der.data());
    ASSERT_EQ(options.Save(), ERROR_SUCCESS);
}

// The state image of a list row (1 invalid, 2 valid).
inline UINT StateImage(CListCtrl& list, int row) {
    // The state image index sits in bits 12 to 15 of the item state: 0x2000 shifted down by 12 is
    // 2.
    return list.GetItemState(row, LVIS_STATEIMAGEMASK) >> 12;
}

inline bool Enabled(CWnd& page, int id) {
    return ::IsWindowEnabled(::GetDlgItem(page.m_hWnd, id)) != FALSE;
}

inline QPoint RowCentre(CListCtrl& list, int row) {
    QTreeWidget* tree = list.tree();
    // The rectangle is in viewport coordinates, so ClickRow and DoubleClickRow send their events
    // to the viewport and not to the tree. The row must exist.
    return tree->visualItemRect(tree->topLevelItem(row)).center();
}

inline void ClickRow(CListCtrl& list, int row) {
    QTest::mouseClick(list.tree()->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
}

inline void DoubleClickRow(CListCtrl& list, int row) {
    QTest::mouseDClick(list.tree()->viewport(), Qt::LeftButton, {}, RowCentre(list, row));
}

// A token in the sandbox with one certificate and key ("Profile Holder", id 01), the machine
// set to reach it, the resource library in use and the certificates library started.
class PagesTest : public ::testing::Test {
protected:
    // The order matters: the resources are loaded and made current before a page can be built, and
    // the token exists before the machine key points at its module. GoogleTest runs TearDown even
    // after a skip or a failed ASSERT here, so TearDown has to cope with members that were never
    // set.
    void SetUp() override {
        const std::string missing = SoftToken::Missing();
        if (!missing.empty()) GTEST_SKIP() << "needs a SoftHSM2 token: " << missing;
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
        state_.name = "cert-pages-tests";
        state_.resources = res_;
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
        ASSERT_TRUE(token.Init());
        ASSERT_TRUE(token.AddCertificate("Profile Holder", "01", true, card));
        SetValue(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "TokenModule", REG_SZ,
                 hv::smartcard::testing::kSoftHsmModule, sizeof hv::smartcard::testing::kSoftHsmModule);
        const std::string pin = token.Pin();
        // The PIN is captured by value because the prompt is called long after SetUp has returned.
        // Returning true answers the request, so no PIN dialog opens during a test.
        hv::smartcard::SetPinPrompt([pin](const std::string&, std::string& out) {
            out = pin;
            return true;
        });
        InitCertificatesLibrary();
        dir = hv::testing::MakeTempDir("certs");
    }
    void TearDown() override {
        // The smartcard library is closed before its prompt is taken away. The handlers are
        // process-wide, so leaving them set would carry them into the next test.
        hv::smartcard::Close();
        hv::smartcard::SetPinPrompt(nullptr);
        hv::certstore::SetDisplayHandler(nullptr);
        // The module state names res_ as its resources, so its scope ends before that library is
        // freed.
        scope_.reset();
        if (res_) hv::ui::FreeResourceLibrary(res_);
    }

    SoftToken token;
    SoftCertificate card;
    std::string dir;
    // Declared before scope_, which refers to it: members are destroyed in reverse order, so the
    // scope goes first.
    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
};

} // namespace hv::certpages::testing
