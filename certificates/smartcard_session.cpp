#include "certificates/smartcard_session.h"

#include "certificates/smartcard_settings.h"
#include "components/records/settings_records.h"
#include "platform/smartcard/smartcard.h"
#include "shared/core/os_version.h"
#include "shared/core/security.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/base_sheet.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace {

SmartcardsPageFactory g_pageFactory = nullptr;

CSmartcardOptions LoadSmartcardOptions() {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.Load();
    return options;
}

// The saved profile certificate, or an empty wrapper when the setting does not import.
bool ImportSavedCertificate(const CSmartcardOptions& options, CPkiCertificate& saved) {
    try {
        return SUCCEEDED(saved.Import(options.m_SelectedSmartcardCert));
    } catch (const _com_error&) {
        return false;
    }
}

// The first certificate of the collection that the test admits and that equals the saved
// one; library errors during the comparison or the copy skip a certificate.
template <class Admit>
bool FindEqual(const CPkiCertificates& certs, const CPkiCertificate& saved, Admit admit,
               CPkiCertificate& found) {
    const LONG count = certs.GetCount();
    for (LONG i = 1; i <= count; ++i) {
        CPkiCertificate cert = certs.GetItem(i);
        if (!admit(cert)) continue;
        try {
            if (cert.IsEqual(saved)) {
                found = cert;
                return true;
            }
        } catch (const _com_error&) {
        }
    }
    return false;
}

} // namespace

// ---- context ------------------------------------------------------------------------------
CSmartcardContext::CSmartcardContext() = default;
CSmartcardContext::~CSmartcardContext() = default;

// ---- session ------------------------------------------------------------------------------
SmartcardSession::SmartcardSession() = default;

SmartcardSession::~SmartcardSession() {
    try {
        m_pContext.reset();
    } catch (...) {
        // a destructor may not throw; the context is released either way
    }
}

bool SmartcardSession::EnsureContext() {
    if (m_pContext) return true;
    try {
        m_pContext = std::make_unique<CSmartcardContext>();
    } catch (const _com_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ShowInsertedTokens() {
    CSmartcardMachineSettings machine;
    machine.Load();
    hv::smartcard::Open(machine.m_strTokenModule);
    // With no module open nothing is listed, and the stores drop what an earlier look left.
    hv::smartcard::Publish();
}

BOOL SmartcardSession::CheckSmartcardReady() {
    COsVersion os;
    OsVersionInfo info{};
    os.GetVersionInfo(info);
    return COsVersion::IsWindowsNT4(info) ? FindProfileCertificateInCardStore()
                                          : FindProfileCertificateInMyStore();
}

BOOL SmartcardSession::FindProfileCertificateInMyStore() {
    if (!EnsureContext()) return FALSE;
    ShowInsertedTokens();
    m_pContext->m_store.Open(hv::certstore::kCurrentUserStore, "My", hv::certstore::kOpenReadOnly);
    const CPkiCertificates certs = m_pContext->m_store.GetCertificates();

    const CSmartcardOptions options = LoadSmartcardOptions();
    if (!options.m_bEnableSmartcard) return FALSE;
    CPkiCertificate saved;
    if (!ImportSavedCertificate(options, saved)) return FALSE;

    auto onRemovableDevice = [](const CPkiCertificate& cert) {
        return cert.HasPrivateKey() && cert.GetPrivateKey().IsRemovable();
    };
    if (!FindEqual(certs, saved, onRemovableDevice, m_ProfileCert)) return FALSE;
    HoldProfileKey();
    return TRUE;
}

BOOL SmartcardSession::FindProfileCertificateInCardStore() {
    const CSmartcardOptions options = LoadSmartcardOptions();
    if (!options.m_bEnableSmartcard) return FALSE;
    CPkiCertificate saved;
    if (!ImportSavedCertificate(options, saved)) return FALSE;
    if (!EnsureContext()) return FALSE;
    m_nCertCount = 0;

    // The physical store "MY\eToken" and the smart-card store "MY" are both views of the
    // inserted tokens here, kept by the token layer in the smartcard location.
    ShowInsertedTokens();
    const SmartcardStoreChoice choice = ChooseSmartcardStore(options.m_strSmartCardStore);
    const char* name = choice.provider == CERT_STORE_PROV_PHYSICAL_W ? "eToken" : "My";
    m_pContext->m_store.Open(hv::certstore::kSmartCardUserStore, name, hv::certstore::kOpenReadOnly);
    const CPkiCertificates certs = m_pContext->m_store.GetCertificates();

    auto withKey = [](const CPkiCertificate& cert) { return cert.HasPrivateKey(); };
    const bool found = FindEqual(certs, saved, withKey, m_ProfileCert);
    // Closing the opened store: the library store lets go of what it listed.
    m_pContext->m_store.Open(hv::certstore::kMemoryStore);
    if (!found) return FALSE;
    HoldProfileKey();
    return TRUE;
}

// The session keeps its profile key object while it lives: a token stays logged in while a
// key object of it lives, so the card's PIN is asked once per session, not per operation.
// Loading the object asks nothing; the first operation does.
void SmartcardSession::HoldProfileKey() {
    try {
        const CPkiPrivateKey key = m_ProfileCert.GetPrivateKey();
        if (!key.IsEmpty() && key.IsRemovable()) key.GetInterface()->Key();
    } catch (const _com_error&) {
    }
}

BOOL SmartcardSession::IsSmartcardEnabled() {
    return LoadSmartcardOptions().m_bEnableSmartcard != 0 ? TRUE : FALSE;
}

BOOL SmartcardSession::VerifySmartcardProfile() {
    CByteBuffer test(sizeof kSmartcardTestText, kSmartcardTestText, true);
    CByteBuffer content(test, true);
    try {
        CPkiEnvelopedData envelope;
        CPkiAlgorithm algorithm = envelope.GetAlgorithm();
        algorithm.SetName(hv::certstore::kAlgorithmDes);
        algorithm.SetKeyLength(hv::certstore::kKeyLength56);
        envelope.SetContent(content);
        envelope.GetRecipients().Add(m_ProfileCert);
        CByteBuffer message(0, false);
        if (!envelope.Encrypt(hv::certstore::kEncodeBinary, message, true)) return FALSE;

        pki::Bstr text(pki::FromBuffer(message));
        CPkiEnvelopedData opener;
        const HRESULT hr = opener.Decrypt(text.b);
        if (hr != S_OK) return FALSE;

        CByteBuffer opened(0, true);
        if (!opener.GetContent(opened)) return FALSE;
        return opened.GetLength() == test.GetLength() &&
                       memcmp(opened.GetData(), test.GetData(), test.GetLength()) == 0
                   ? TRUE
                   : FALSE;
    } catch (const _com_error&) {
        return FALSE;
    }
}

// The password must be the same on every call and machine, and must need the card. The
// certificate library's encrypted-data output is randomised (salt, key, IV), so its first
// characters are the message's fixed header: the same for every certificate. Instead the
// card signs the digest of the thumbprint text and the derivation text with RSA PKCS #1
// v1.5, which is deterministic and only the key's holder can produce; the password is the
// head of the Base64 text of SHA-256 over that signature, the serial-number text and the
// derivation text.
BOOL SmartcardSession::DeriveSmartcardVolumePassword(CString& password) {
    CSmartcardMachineSettings machine;
    machine.Load();
    const std::string& constant = machine.m_strDerivationConstant;
    std::string message, serial;
    try {
        message = m_ProfileCert.GetThumbprint().ToString() + constant;
        serial = m_ProfileCert.GetSerialNumber().ToString();
    } catch (const _com_error&) {
        return FALSE; // no profile certificate was found
    }

    // Only a key on a token: a key file anybody with the file could use gives no card proof,
    // whichever search found the certificate.
    const CPkiPrivateKey key = m_ProfileCert.GetPrivateKey();
    try {
        if (key.IsEmpty() || !key.IsHardwareDevice()) return FALSE;
    } catch (const _com_error&) {
        return FALSE;
    }
    EVP_PKEY* pkey = key.GetInterface()->Key();
    X509* x509 = m_ProfileCert.IsEmpty() ? nullptr : m_ProfileCert.GetInterface()->X509Cert();
    EVP_PKEY* publicKey = x509 ? X509_get0_pubkey(x509) : nullptr;
    if (!pkey || !publicKey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA ||
        EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA)
        return FALSE;

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    size_t signatureLength = signature.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    const bool signedIt = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                          EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                          EVP_PKEY_sign(ctx, signature.data(), &signatureLength, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A token that signs with another key than the certificate's, or signs wrongly, would give
    // a password never derived again; only a signature the certificate verifies counts.
    bool verified = false;
    if (signedIt && signatureLength > 0) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(publicKey, nullptr);
        verified = check && EVP_PKEY_verify_init(check) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(check, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(check, EVP_sha256()) == 1 &&
                   EVP_PKEY_verify(check, signature.data(), signatureLength, digest, sizeof digest) == 1;
        EVP_PKEY_CTX_free(check);
    }
    ERR_clear_error();
    if (!verified) {
        OPENSSL_cleanse(signature.data(), signature.size());
        return FALSE;
    }

    unsigned char material[SHA256_DIGEST_LENGTH];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool hashed = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(md, signature.data(), signatureLength) == 1 &&
                        EVP_DigestUpdate(md, serial.data(), serial.size()) == 1 &&
                        EVP_DigestUpdate(md, constant.data(), constant.size()) == 1 &&
                        EVP_DigestFinal_ex(md, material, nullptr) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_cleanse(signature.data(), signature.size());
    if (!hashed) return FALSE;

    unsigned char text[4 * ((sizeof material + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(text, material, sizeof material);
    OPENSSL_cleanse(material, sizeof material);
    if (length < 10) {
        OPENSSL_cleanse(text, sizeof text);
        return FALSE;
    }
    password = CString(reinterpret_cast<const char*>(text), 10);
    OPENSSL_cleanse(text, sizeof text);
    return TRUE;
}

BOOL SmartcardSession::NeedsSmartcardSetup() {
    GeneralSettings general;
    general.Load();
    const CSmartcardOptions options = LoadSmartcardOptions();
    const bool complete = general.m_bAutoDetectSmartCard != 0 && options.m_bEnableSmartcard != 0 &&
                          options.m_SelectedSmartcardCert.GetLength() != 0;
    return complete ? FALSE : TRUE;
}

void SmartcardSession::EnumerateRemovableCertificates() {
    if (!EnsureContext()) return;
    m_nCertCount = 0;
    ShowInsertedTokens();
    m_pContext->m_store.Open(hv::certstore::kCurrentUserStore, "My", hv::certstore::kOpenReadOnly);
    const CPkiCertificates certs = m_pContext->m_store.GetCertificates();
    m_nCertCount = certs.GetCount();
    for (LONG i = 1; i <= m_nCertCount; ++i) {
        CPkiCertificate cert = certs.GetItem(i);
        if (!cert.HasPrivateKey() || !cert.GetPrivateKey().IsRemovable()) continue;
        try {
            CPkiCertificateStatus status = cert.IsValid();
            status.SetCheckFlag(hv::certstore::kCheckTimeValidity | hv::certstore::kCheckSignatureValidity);
            if (status.GetResult()) m_Certificates.push_back(cert);
        } catch (const _com_error&) {
        }
    }
}

// ---- free functions -------------------------------------------------------------------------
SmartcardsPageFactory SetSmartcardsPageFactory(SmartcardsPageFactory factory) {
    SmartcardsPageFactory previous = g_pageFactory;
    g_pageFactory = factory;
    return previous;
}

BOOL IsProfileCardPresent() {
    SmartcardSession session;
    return session.CheckSmartcardReady();
}

namespace {
void RunSmartcardsSheet() {
    CFormsObjectProvider provider;
    CBaseSheet* created = nullptr;
    CWnd* parent = AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr;
    if (!provider.CreateForm("CDiskProfileSheet", parent, &created) || !created) return;
    // The page outlives the sheet that shows it.
    std::unique_ptr<CPropertyPage> page;
    std::unique_ptr<CBaseSheet> sheet(created);
    sheet->m_bEmbedded = FALSE;
    sheet->m_bShowHelp = TRUE;
    sheet->m_bNoSysMenu = FALSE;
    sheet->m_imgSmall.Create(16, 16, 0, 1, 1);
    sheet->m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    if (g_pageFactory) page = g_pageFactory(TRUE);
    if (page)
        sheet->AddPageInfo(page.get(), 175, "Smartcards",
                           "Configure Smartcard and Tokens support within Halvorn");
    sheet->OnPagesAdded();
    sheet->DoModal();
}
} // namespace

void CheckSmartcardLogin(SmartcardLoginGate gate) {
    SmartcardSession session;
    if (gate == SmartcardLoginGate::Policy) {
        CSecurityPolicy policy;
        if (!policy.Read(FALSE) || !policy.m_bSmartcardProfile) return;
    }
    const BOOL ready = session.CheckSmartcardReady();
    if (session.IsSmartcardEnabled() && ready && !session.VerifySmartcardProfile())
        AfxMessageBox("Smartcard/token login failed", MB_OK);
    if (session.NeedsSmartcardSetup()) {
        if (!ready)
            AfxMessageBox(
                "Your system is configured to use Smartcards. Please make sure that Smartcard/token is "
                "inserted into the reader.",
                MB_OK);
        try {
            RunSmartcardsSheet();
        } catch (...) {
            // the sheet reports its own failures to the user; the login goes on as it would after a cancel
        }
    }
    if (session.NeedsSmartcardSetup()) {
        CSmartcardOptions options = LoadSmartcardOptions();
        options.m_bEnableSmartcard = 1;
        options.Save();
    }
}
