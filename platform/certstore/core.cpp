#include "platform/certstore/internal.h"
#include "platform/files/locations.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace hv::certstore {
using namespace detail;

namespace {
thread_local std::u16string t_errorDescription;

std::mutex g_testMutex;
std::map<std::string, HRESULT> g_failures;
std::map<std::string, bool> g_firstVersionOnly;

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

// An object that answers only the first-version interface of its class.
class FirstVersionObject : public Object {};

DisplayHandler g_display = nullptr;
KeyLoader g_keyLoader = nullptr;

// The library's settings are process-wide, as the platform keeps them.
std::mutex g_settingsMutex;
VARIANT_BOOL g_promptForCertificate = VARIANT_FALSE;
LONG g_searchLocation = 0;
} // namespace

namespace detail {

HRESULT Fail(HRESULT hr, const std::string& description) {
    t_errorDescription = hv::com::Utf8ToUtf16(description);
    return hr;
}

HRESULT FailSsl(HRESULT hr, const std::string& description) {
    std::string text = description;
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Fail(hr, text);
}

std::string Bytes(BSTR text) {
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), SysStringByteLen(text));
}

HRESULT PutBytes(const std::string& bytes, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::string Text(BSTR text) {
    return hv::com::BstrToUtf8(text);
}

HRESULT PutText(const std::string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = hv::com::BstrFromUtf8(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::string Base64(const std::string& bytes) {
    std::string out;
    if (bytes.empty()) return out;
    std::string raw(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    raw.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < raw.size(); i += 64) {
        out += raw.substr(i, 64);
        out += "\r\n";
    }
    return out;
}

namespace {
std::string UnBase64(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
    if (clean.empty() || clean.size() % 4) return {};
    std::string out(clean.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (clean.size() >= 2 && clean[clean.size() - 1] == '=') ++pad;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string FromText(const std::string& text) {
    size_t begin = text.find("-----BEGIN");
    if (begin != std::string::npos) {
        size_t bodyStart = text.find('\n', begin);
        size_t end = text.find("-----END", begin);
        if (bodyStart == std::string::npos || end == std::string::npos || end < bodyStart) return {};
        return UnBase64(text.substr(bodyStart, end - bodyStart));
    }
    return UnBase64(text);
}

bool LooksLikeWideText(const std::string& bytes) {
    if (bytes.size() < 2 || bytes.size() % 2) return false;
    for (size_t i = 1; i < bytes.size(); i += 2)
        if (bytes[i] != 0) return false;
    return true;
}
} // namespace

std::string DecodeInput(BSTR input) {
    std::string bytes = Bytes(input);
    if (bytes.empty()) return {};
    if (static_cast<unsigned char>(bytes[0]) == 0x30) return bytes;
    if (LooksLikeWideText(bytes)) return FromText(Text(input));
    return FromText(bytes);
}

HRESULT Encode(const std::string& der, LONG encoding, BSTR* out) {
    if (encoding == kEncodeBinary) return PutBytes(der, out);
    if (encoding == kEncodeBase64) return PutText(Base64(der), out);
    return Fail(CAPICOM_E_ENCODE_INVALID_TYPE, "invalid encoding type");
}

std::string BioBytes(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

std::string Hex(const unsigned char* data, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string r;
    for (size_t i = 0; i < n; ++i)
        r += kDigits[data[i] >> 4], r += kDigits[data[i] & 15];
    return r;
}

bool DateOfAsn1(const ASN1_TIME* time, DATE* out) {
    struct tm tm {};
    if (!time || !ASN1_TIME_to_tm(time, &tm)) return false;
    const time_t t = timegm(&tm);
    struct tm local {};
    if (!localtime_r(&t, &local)) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(local.tm_year + 1900);
    st.wMonth = static_cast<WORD>(local.tm_mon + 1);
    st.wDay = static_cast<WORD>(local.tm_mday);
    st.wHour = static_cast<WORD>(local.tm_hour);
    st.wMinute = static_cast<WORD>(local.tm_min);
    st.wSecond = static_cast<WORD>(local.tm_sec);
    return hv::com::SystemTimeToVariantTime(&st, out) != 0;
}

bool UnixOfDate(DATE date, time_t* out) {
    SYSTEMTIME st;
    if (!hv::com::VariantTimeToSystemTime(date, &st)) return false;
    struct tm tm {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    tm.tm_isdst = -1;
    *out = mktime(&tm);
    return true;
}

std::string Thumbprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, EVP_sha1(), md, &n)) return {};
    return Hex(md, n);
}

} // namespace detail

std::string ThumbprintOfEncoded(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const std::string thumb = detail::Thumbprint(cert);
    X509_free(cert);
    return thumb;
}

namespace detail {

std::shared_ptr<Certificate> WrapX509(X509* cert) {
    auto c = std::make_shared<Certificate>();
    c->SetX509(cert);
    return c;
}

std::string KeyFolder(bool machine) {
    return (machine ? hv::locations::MachineDir() : hv::locations::UserConfigDir()) + "/certstore/keys";
}

bool ReadFile(const std::string& path, std::string& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bytes.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode) {
    const std::string temp = path + ".tmp";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<PrivateKey> FindKey(const std::string& thumbprint) {
    for (bool machine : {false, true}) {
        const std::string base = KeyFolder(machine) + "/" + thumbprint;
        struct stat st;
        const bool inFile = stat((base + ".pem").c_str(), &st) == 0;
        std::string info;
        // A key that lives on a token has only a note of it here; the token layer's loader
        // reaches the key itself.
        const bool noted = ReadFile(base + ".info", info);
        if (!inFile && !noted) continue;
        auto key = std::make_shared<PrivateKey>();
        key->container = thumbprint;
        if (inFile) key->path = base + ".pem";
        key->machine = machine;
        if (noted) {
            key->removable = info.find("removable=1") != std::string::npos;
            key->hardware = info.find("hardware=1") != std::string::npos;
            size_t p = info.find("provider=");
            if (p != std::string::npos) key->provider = info.substr(p + 9, info.find('\n', p) - p - 9);
        }
        return key;
    }
    return nullptr;
}

bool LoadLegacyProvider() {
    static bool loaded = [] {
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
        return legacy != nullptr;
    }();
    return loaded;
}

} // namespace detail

std::u16string TakeErrorDescription() {
    std::u16string r;
    r.swap(t_errorDescription);
    return r;
}

HRESULT CreateObject(std::string_view clsid, ObjectPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    const std::string id = Upper(clsid);
    {
        std::lock_guard<std::mutex> lock(g_testMutex);
        auto f = g_failures.find(id);
        if (f != g_failures.end() && f->second) return f->second;
        auto v = g_firstVersionOnly.find(id);
        if (v != g_firstVersionOnly.end() && v->second) {
            *out = std::make_shared<FirstVersionObject>();
            return S_OK;
        }
    }
    static const std::map<std::string, ObjectPtr (*)()> kFactories = {
        {std::string(clsid::Certificate), [] { return ObjectPtr(std::make_shared<Certificate>()); }},
        {std::string(clsid::CertificateStatus),
         [] { return ObjectPtr(std::make_shared<CertificateStatus>()); }},
        {std::string(clsid::Certificates), [] { return ObjectPtr(std::make_shared<Certificates>()); }},
        {std::string(clsid::Store), [] { return ObjectPtr(std::make_shared<Store>()); }},
        {std::string(clsid::EnvelopedData), [] { return ObjectPtr(std::make_shared<EnvelopedData>()); }},
        {std::string(clsid::Recipients), [] { return ObjectPtr(std::make_shared<Recipients>()); }},
        {std::string(clsid::Algorithm), [] { return ObjectPtr(std::make_shared<Algorithm>()); }},
        {std::string(clsid::Attribute), [] { return ObjectPtr(std::make_shared<Attribute>()); }},
        {std::string(clsid::Attributes), [] { return ObjectPtr(std::make_shared<Attributes>()); }},
        {std::string(clsid::BasicConstraints),
         [] { return ObjectPtr(std::make_shared<BasicConstraints>()); }},
        {std::string(clsid::Eku), [] { return ObjectPtr(std::make_shared<Eku>()); }},
        {std::string(clsid::Ekus), [] { return ObjectPtr(std::make_shared<Ekus>()); }},
        {std::string(clsid::ExtendedKeyUsage),
         [] { return ObjectPtr(std::make_shared<ExtendedKeyUsage>()); }},
        {std::string(clsid::KeyUsage), [] { return ObjectPtr(std::make_shared<KeyUsage>()); }},
        {std::string(clsid::Settings), [] { return ObjectPtr(std::make_shared<Settings>()); }},
        {std::string(clsid::Oid), [] { return ObjectPtr(std::make_shared<Oid>()); }},
        {std::string(clsid::Oids), [] { return ObjectPtr(std::make_shared<Oids>()); }},
        {std::string(clsid::SignedData), [] { return ObjectPtr(std::make_shared<SignedData>()); }},
        {std::string(clsid::SignedCode), [] { return ObjectPtr(std::make_shared<SignedCode>()); }},
        {std::string(clsid::Signer), [] { return ObjectPtr(std::make_shared<Signer>()); }},
        {std::string(clsid::Signers), [] { return ObjectPtr(std::make_shared<Signers>()); }},
        {std::string(clsid::Chain), [] { return ObjectPtr(std::make_shared<Chain>()); }},
        {std::string(clsid::EncryptedData), [] { return ObjectPtr(std::make_shared<EncryptedData>()); }},
    };
    auto it = kFactories.find(id);
    if (it == kFactories.end()) return REGDB_E_CLASSNOTREG;
    *out = it->second();
    return S_OK;
}

namespace testing {
void FailCreation(std::string_view clsid, HRESULT hr) {
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_failures[Upper(clsid)] = hr;
}
void OfferFirstVersionOnly(std::string_view clsid, bool on) {
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_firstVersionOnly[Upper(clsid)] = on;
}
void Reset() {
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_failures.clear();
    g_firstVersionOnly.clear();
}
} // namespace testing

void SetKeyLoader(KeyLoader loader) {
    g_keyLoader = loader;
}

void SetDisplayHandler(DisplayHandler handler) {
    g_display = handler;
}

// ---- private key -----------------------------------------------------------------------
#define HV_OUT(p)                                                                                            \
    if (!(p)) return E_POINTER

PrivateKey::~PrivateKey() {
    EVP_PKEY_free(key);
}

EVP_PKEY* PrivateKey::Key() {
    if (!key && path.empty() && g_keyLoader) key = g_keyLoader(container, provider);
    if (!key && !path.empty()) {
        std::string pem;
        if (!ReadFile(path, pem)) return nullptr;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        OPENSSL_cleanse(pem.data(), pem.size());
        ERR_clear_error();
    }
    return key;
}

HRESULT PrivateKey::get_ContainerName(BSTR* out) {
    return PutText(container, out);
}
HRESULT PrivateKey::get_UniqueContainerName(BSTR* out) {
    return PutText(path.empty() ? container : path, out);
}
HRESULT PrivateKey::get_ProviderName(BSTR* out) {
    return PutText(provider, out);
}
HRESULT PrivateKey::get_ProviderType(LONG* out) {
    return PutValue<LONG>(24, out); // an RSA and AES provider
}
HRESULT PrivateKey::get_KeySpec(LONG* out) {
    return PutValue<LONG>(1, out); // exchange key
}
HRESULT PrivateKey::IsAccessible(VARIANT_BOOL* out) {
    HV_OUT(out); // asked before the key is loaded
    return PutFlag(Key() != nullptr, out);
}
HRESULT PrivateKey::IsProtected(VARIANT_BOOL* out) {
    return PutFlag(false, out);
}
HRESULT PrivateKey::IsExportable(VARIANT_BOOL* out) {
    return PutFlag(!hardware, out);
}
HRESULT PrivateKey::IsRemovable(VARIANT_BOOL* out) {
    return PutFlag(removable, out);
}
HRESULT PrivateKey::IsMachineKeyset(VARIANT_BOOL* out) {
    return PutFlag(machine, out);
}
HRESULT PrivateKey::IsHardwareDevice(VARIANT_BOOL* out) {
    return PutFlag(hardware, out);
}
HRESULT PrivateKey::Open(BSTR containerName, BSTR, LONG, LONG, LONG storeLocation,
                         VARIANT_BOOL checkExistence) {
    const std::string name = Text(containerName);
    // Container names are thumbprints here: hex digits only, so they never leave the folder.
    if (name.empty() || name.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return Fail(E_INVALIDARG, "invalid key container name");
    const bool machineKey = storeLocation == kLocalMachineStore;
    const std::string file = KeyFolder(machineKey) + "/" + Upper(name) + ".pem";
    struct stat st;
    if (checkExistence && stat(file.c_str(), &st) != 0)
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "no such key container");
    EVP_PKEY_free(key);
    key = nullptr;
    container = Upper(name);
    path = file;
    machine = machineKey;
    return S_OK;
}
HRESULT PrivateKey::Delete() {
    if (path.empty()) return Fail(CAPICOM_E_NOT_SUPPORTED, "the key has no container");
    if (hv::locations::CheckDestructiveTarget(path) != ERROR_SUCCESS) return E_ACCESSDENIED;
    if (unlink(path.c_str()) != 0) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    EVP_PKEY_free(key);
    key = nullptr;
    return S_OK;
}

// ---- certificate status -----------------------------------------------------------------
CertificateStatus::~CertificateStatus() {
    X509_free(cert);
}

namespace {
bool SignatureValid(X509* cert) {
    if (X509_check_issued(cert, cert) == X509_V_OK) {
        EVP_PKEY* own = X509_get0_pubkey(cert);
        return own && X509_verify(cert, own) == 1;
    }
    std::vector<std::shared_ptr<Certificate>> trusted, others;
    TrustedAndIntermediates(trusted, others);
    for (auto* list : {&trusted, &others})
        for (auto& c : *list)
            if (X509_check_issued(c->X509Cert(), cert) == X509_V_OK) {
                EVP_PKEY* pub = X509_get0_pubkey(c->X509Cert());
                if (pub && X509_verify(cert, pub) == 1) return true;
            }
    ERR_clear_error();
    return false;
}

bool ChainTrusted(X509* cert) {
    TrustSet trust;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (X509_STORE_CTX_init(ctx, trust.store, cert, trust.untrusted)) {
        X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}
} // namespace

HRESULT CertificateStatus::get_Result(VARIANT_BOOL* out) {
    HV_OUT(out);
    if (!cert) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    bool ok = true;
    if (checkFlag & kCheckTimeValidity) {
        time_t when = time(nullptr);
        if (verificationTime != 0 && !UnixOfDate(verificationTime, &when)) ok = false;
        if (ok && (X509_cmp_time(X509_get0_notBefore(cert), &when) >= 0 ||
                   X509_cmp_time(X509_get0_notAfter(cert), &when) <= 0))
            ok = false;
    }
    if (ok && (checkFlag & kCheckSignatureValidity)) ok = SignatureValid(cert);
    if (ok && (checkFlag & kCheckTrustedRoot)) ok = ChainTrusted(cert);
    *out = ok ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT CertificateStatus::get_CheckFlag(LONG* out) {
    return PutValue(checkFlag, out);
}
HRESULT CertificateStatus::put_CheckFlag(LONG flags) {
    if (flags < 0 || flags > 511) return Fail(E_INVALIDARG, "invalid check flags");
    checkFlag = flags;
    return S_OK;
}
HRESULT CertificateStatus::EKU(std::shared_ptr<Eku>* out) {
    HV_OUT(out);
    if (!eku) eku = std::make_shared<Eku>();
    *out = eku;
    return S_OK;
}
HRESULT CertificateStatus::get_VerificationTime(DATE* out) {
    HV_OUT(out);
    if (verificationTime == 0) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        SYSTEMTIME st{static_cast<WORD>(local.tm_year + 1900),
                      static_cast<WORD>(local.tm_mon + 1),
                      0,
                      static_cast<WORD>(local.tm_mday),
                      static_cast<WORD>(local.tm_hour),
                      static_cast<WORD>(local.tm_min),
                      static_cast<WORD>(local.tm_sec),
                      0};
        hv::com::SystemTimeToVariantTime(&st, out);
    } else {
        *out = verificationTime;
    }
    return S_OK;
}
HRESULT CertificateStatus::put_VerificationTime(DATE t) {
    verificationTime = t;
    return S_OK;
}
HRESULT CertificateStatus::get_UrlRetrievalTimeout(LONG* out) {
    return PutValue(urlTimeout, out);
}
HRESULT CertificateStatus::put_UrlRetrievalTimeout(LONG seconds) {
    if (seconds < 0) return Fail(E_INVALIDARG, "negative timeout");
    urlTimeout = seconds;
    return S_OK;
}

// ---- certificate -------------------------------------------------------------------------
Certificate::Certificate() = default;
Certificate::~Certificate() {
    X509_free(m_cert);
}

void Certificate::SetX509(X509* cert) {
    if (cert) X509_up_ref(cert);
    X509_free(m_cert);
    m_cert = cert;
    m_key = cert ? FindKey(Thumbprint(cert)) : nullptr;
}

#define HV_NEED_CERT()                                                                                       \
    if (!m_cert) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "the certificate is empty")

namespace {
std::string NameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0,
                       (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC);
    std::string r = BioBytes(bio);
    BIO_free(bio);
    return r;
}

std::string Entry(const X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n < 0) return {};
    std::string r(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return r;
}

std::string AltName(X509* cert, bool issuer, int type, const char* otherOid = nullptr) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
    std::string r;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && r.empty(); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != type) continue;
        if (type == GEN_OTHERNAME) {
            char buf[80];
            OBJ_obj2txt(buf, sizeof buf, g->d.otherName->type_id, 1);
            if (strcmp(buf, otherOid) || g->d.otherName->value->type != V_ASN1_UTF8STRING) continue;
            ASN1_STRING* s = g->d.otherName->value->value.utf8string;
            r.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
        } else {
            ASN1_IA5STRING* s = g->d.ia5;
            r.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
        }
    }
    GENERAL_NAMES_free(names);
    return r;
}

std::string SimpleName(X509* cert, bool issuer) {
    const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        std::string s = Entry(name, nid);
        if (!s.empty()) return s;
    }
    std::string mail = AltName(cert, issuer, GEN_EMAIL);
    if (!mail.empty()) return mail;
    return Entry(name, NID_pkcs9_emailAddress);
}
} // namespace

HRESULT Certificate::get_Version(LONG* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = static_cast<LONG>(X509_get_version(m_cert) + 1);
    return S_OK;
}
HRESULT Certificate::get_SerialNumber(BSTR* out) {
    HV_NEED_CERT();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_cert);
    return PutText(Hex(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial))), out);
}
HRESULT Certificate::get_SubjectName(BSTR* out) {
    HV_NEED_CERT();
    return PutText(NameText(X509_get_subject_name(m_cert)), out);
}
HRESULT Certificate::get_IssuerName(BSTR* out) {
    HV_NEED_CERT();
    return PutText(NameText(X509_get_issuer_name(m_cert)), out);
}
HRESULT Certificate::get_ValidFromDate(DATE* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return DateOfAsn1(X509_get0_notBefore(m_cert), out) ? S_OK : Fail(E_FAIL, "unreadable date");
}
HRESULT Certificate::get_ValidToDate(DATE* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return DateOfAsn1(X509_get0_notAfter(m_cert), out) ? S_OK : Fail(E_FAIL, "unreadable date");
}
HRESULT Certificate::get_Thumbprint(BSTR* out) {
    HV_NEED_CERT();
    return PutText(Thumbprint(m_cert), out);
}
HRESULT Certificate::HasPrivateKey(VARIANT_BOOL* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return PutFlag(m_key != nullptr, out);
}
HRESULT Certificate::GetInfo(LONG type, BSTR* out) {
    HV_NEED_CERT();
    const bool issuer = type % 2 == 1;
    std::string r;
    switch (type) {
    case kInfoSubjectSimpleName:
    case kInfoIssuerSimpleName:
        r = SimpleName(m_cert, issuer);
        break;
    case kInfoSubjectEmail:
    case kInfoIssuerEmail:
        r = AltName(m_cert, issuer, GEN_EMAIL);
        if (r.empty())
            r = Entry(issuer ? X509_get_issuer_name(m_cert) : X509_get_subject_name(m_cert),
                      NID_pkcs9_emailAddress);
        break;
    case kInfoSubjectUpn:
    case kInfoIssuerUpn:
        r = AltName(m_cert, issuer, GEN_OTHERNAME, "1.3.6.1.4.1.311.20.2.3");
        break;
    case kInfoSubjectDns:
    case kInfoIssuerDns:
        r = AltName(m_cert, issuer, GEN_DNS);
        if (r.empty())
            r = Entry(issuer ? X509_get_issuer_name(m_cert) : X509_get_subject_name(m_cert), NID_commonName);
        break;
    default:
        return Fail(E_INVALIDARG, "invalid information type");
    }
    return PutText(r, out);
}
HRESULT Certificate::IsValid(std::shared_ptr<CertificateStatus>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto status = std::make_shared<CertificateStatus>();
    X509_up_ref(m_cert);
    status->cert = m_cert;
    *out = status;
    return S_OK;
}
HRESULT Certificate::KeyUsage(std::shared_ptr<hv::certstore::KeyUsage>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto ku = std::make_shared<hv::certstore::KeyUsage>();
    int crit = -1;
    auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(m_cert, NID_key_usage, &crit, nullptr));
    if (bits) {
        ku->present = true;
        ku->critical = crit == 1;
        ku->bits = X509_get_key_usage(m_cert);
        ASN1_BIT_STRING_free(bits);
    }
    *out = ku;
    return S_OK;
}
HRESULT Certificate::ExtendedKeyUsage(std::shared_ptr<hv::certstore::ExtendedKeyUsage>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto eku = std::make_shared<hv::certstore::ExtendedKeyUsage>();
    int crit = -1;
    auto* usages =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(m_cert, NID_ext_key_usage, &crit, nullptr));
    if (usages) {
        eku->present = true;
        eku->critical = crit == 1;
        for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
            auto item = std::make_shared<Eku>();
            char buf[80];
            OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(usages, i), 1);
            item->oid = buf;
            static const char* const kKnown[] = {"1.3.6.1.5.5.7.3.1",      "1.3.6.1.5.5.7.3.2",
                                                 "1.3.6.1.5.5.7.3.3",      "1.3.6.1.5.5.7.3.4",
                                                 "1.3.6.1.4.1.311.20.2.2", "1.3.6.1.4.1.311.10.3.4"};
            for (int k = 0; k < 6; ++k)
                if (item->oid == kKnown[k]) item->name = k + 1;
            eku->ekus->items.push_back(item);
        }
        sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    }
    *out = eku;
    return S_OK;
}
HRESULT Certificate::BasicConstraints(std::shared_ptr<hv::certstore::BasicConstraints>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto bc = std::make_shared<hv::certstore::BasicConstraints>();
    int crit = -1;
    auto* c =
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(m_cert, NID_basic_constraints, &crit, nullptr));
    if (c) {
        bc->present = true;
        bc->critical = crit == 1;
        bc->ca = c->ca != 0;
        bc->pathLenPresent = c->pathlen != nullptr;
        if (c->pathlen) bc->pathLen = static_cast<LONG>(ASN1_INTEGER_get(c->pathlen));
        BASIC_CONSTRAINTS_free(c);
    }
    *out = bc;
    return S_OK;
}
HRESULT Certificate::Export(LONG encoding, BSTR* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    const std::string bytes = DerOf(i2d_X509, m_cert);
    if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
    return Encode(bytes, encoding, out);
}
HRESULT Certificate::Import(BSTR encoded) {
    const std::string der = DecodeInput(encoded);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return FailSsl(CRYPT_E_ASN1_BADTAG, "not an encoded certificate");
    SetX509(cert);
    X509_free(cert);
    return S_OK;
}
HRESULT Certificate::Display() {
    HV_NEED_CERT();
    return g_display ? g_display(m_cert) : Fail(CAPICOM_E_NOT_SUPPORTED, "no certificate viewer");
}
HRESULT Certificate::get_Archived(VARIANT_BOOL* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    return PutFlag(m_archived, out);
}
HRESULT Certificate::put_Archived(VARIANT_BOOL value) {
    HV_NEED_CERT();
    m_archived = value != 0;
    return S_OK;
}
HRESULT Certificate::Template(std::shared_ptr<hv::certstore::Template>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto t = std::make_shared<hv::certstore::Template>();
    // The enrolment template of the certificate authority, version 1 (a name) or 2 (an OID).
    for (const char* oid : {"1.3.6.1.4.1.311.20.2", "1.3.6.1.4.1.311.21.7"}) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
        int i = X509_get_ext_by_OBJ(m_cert, obj, -1);
        ASN1_OBJECT_free(obj);
        if (i < 0) continue;
        X509_EXTENSION* ext = X509_get_ext(m_cert, i);
        t->present = true;
        t->critical = X509_EXTENSION_get_critical(ext) != 0;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        const unsigned char* p = ASN1_STRING_get0_data(data);
        const long length = ASN1_STRING_length(data);
        if (strcmp(oid, "1.3.6.1.4.1.311.20.2") == 0) { // by name: a BMPString or UTF8String
            ASN1_STRING* s = d2i_ASN1_PRINTABLE(nullptr, &p, length);
            if (s) {
                unsigned char* utf8 = nullptr;
                int n = ASN1_STRING_to_UTF8(&utf8, s);
                if (n >= 0) t->name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
                OPENSSL_free(utf8);
                ASN1_STRING_free(s);
            }
        } else { // by identifier: SEQUENCE { OID, major version, minor version OPTIONAL }
            ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
            const int n = seq ? sk_ASN1_TYPE_num(seq) : 0;
            if (n > 0 && sk_ASN1_TYPE_value(seq, 0)->type == V_ASN1_OBJECT) {
                char buf[80];
                OBJ_obj2txt(buf, sizeof buf, sk_ASN1_TYPE_value(seq, 0)->value.object, 1);
                t->oid = buf;
            }
            if (n > 1 && sk_ASN1_TYPE_value(seq, 1)->type == V_ASN1_INTEGER)
                t->major = static_cast<LONG>(ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq, 1)->value.integer));
            if (n > 2 && sk_ASN1_TYPE_value(seq, 2)->type == V_ASN1_INTEGER)
                t->minor = static_cast<LONG>(ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq, 2)->value.integer));
            sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        }
        ERR_clear_error();
    }
    *out = t;
    return S_OK;
}
HRESULT Certificate::PublicKey(std::shared_ptr<hv::certstore::PublicKey>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto pk = std::make_shared<hv::certstore::PublicKey>();
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(m_cert);
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* algor = nullptr;
    X509_PUBKEY_get0_param(&alg, &keyBytes, &keyLength, &algor, pub);
    pk->algorithm = std::make_shared<Oid>();
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, alg, 1);
    pk->algorithm->value = buf;
    EVP_PKEY* key = X509_get0_pubkey(m_cert);
    pk->length = key ? EVP_PKEY_get_bits(key) : 0;
    pk->key = std::make_shared<EncodedData>();
    pk->key->bytes.assign(reinterpret_cast<const char*>(keyBytes), static_cast<size_t>(keyLength));
    pk->parameters = std::make_shared<EncodedData>();
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    if (ptype == V_ASN1_SEQUENCE || ptype == V_ASN1_OBJECT || ptype == V_ASN1_NULL) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set1(t, ptype, pval);
        pk->parameters->bytes = DerOf(i2d_ASN1_TYPE, t);
        ASN1_TYPE_free(t);
    }
    *out = pk;
    return S_OK;
}
HRESULT Certificate::get_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    if (!m_key) return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "the certificate has no private key");
    *out = m_key;
    return S_OK;
}
HRESULT Certificate::put_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey> key) {
    HV_NEED_CERT();
    if (key && key->Key() && X509_check_private_key(m_cert, key->Key()) != 1) {
        return FailSsl(NTE_BAD_SIGNATURE, "the key does not belong to the certificate");
    }
    m_key = std::move(key);
    return S_OK;
}
HRESULT Certificate::Extensions(std::shared_ptr<hv::certstore::Extensions>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    auto e = std::make_shared<hv::certstore::Extensions>();
    for (int i = 0; i < X509_get_ext_count(m_cert); ++i) {
        char buf[80];
        OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(X509_get_ext(m_cert, i)), 1);
        e->oids.push_back(buf);
    }
    *out = e;
    return S_OK;
}
HRESULT Certificate::ExtendedProperties(std::shared_ptr<hv::certstore::ExtendedProperties>* out) {
    HV_OUT(out);
    HV_NEED_CERT();
    *out = std::make_shared<hv::certstore::ExtendedProperties>();
    return S_OK;
}
HRESULT Certificate::Load(BSTR fileName, BSTR password, LONG, LONG) {
    std::string bytes;
    if (!ReadFile(Text(fileName), bytes))
        return Fail(HResultFromWin32(ERROR_FILE_NOT_FOUND), "cannot read the file");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (p12) {
        std::string pass = Text(password);
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        const int ok = PKCS12_parse(p12, pass.c_str(), &key, &cert, nullptr);
        OPENSSL_cleanse(pass.data(), pass.size());
        PKCS12_free(p12);
        if (!ok || !cert) {
            EVP_PKEY_free(key);
            X509_free(cert);
            return FailSsl(HResultFromWin32(kErrorInvalidPassword), "cannot open the PKCS #12 file");
        }
        SetX509(cert);
        X509_free(cert);
        if (key) {
            auto k = std::make_shared<hv::certstore::PrivateKey>();
            k->key = key;
            k->container = Thumbprint(m_cert);
            m_key = k;
        }
        return S_OK;
    }
    ERR_clear_error();
    BSTR raw = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    HRESULT hr = Import(raw);
    SysFreeString(raw);
    return hr;
}
HRESULT Certificate::Save(BSTR fileName, BSTR password, LONG saveAs, LONG) {
    HV_NEED_CERT();
    std::string bytes;
    if (saveAs == 0) { // PKCS #12 with the key
        if (!m_key || !m_key->Key())
            return Fail(CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY, "no private key to save");
        std::string pass = Text(password);
        PKCS12* p12 = PKCS12_create(pass.c_str(), nullptr, m_key->Key(), m_cert, nullptr, 0, 0, 0, 0, 0);
        OPENSSL_cleanse(pass.data(), pass.size());
        if (!p12) return FailSsl(CAPICOM_E_INTERNAL, "cannot build the PKCS #12 file");
        bytes = DerOf(i2d_PKCS12, p12);
        PKCS12_free(p12);
        if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the PKCS #12 file");
    } else if (saveAs == 1) { // the certificate alone
        bytes = DerOf(i2d_X509, m_cert);
        if (bytes.empty()) return FailSsl(CAPICOM_E_INTERNAL, "cannot encode the certificate");
    } else {
        return Fail(E_INVALIDARG, "invalid save-as type");
    }
    return WriteFileAtomic(Text(fileName), bytes, saveAs == 0 ? 0600 : 0644)
               ? S_OK
               : Fail(HResultFromWin32(ERROR_ACCESS_DENIED), "cannot write the file");
}

// ---- simple objects ----------------------------------------------------------------------
namespace {
template <class T> HRESULT ItemOf(const std::vector<std::shared_ptr<T>>& items, LONG index, ObjectPtr* out) {
    HV_OUT(out);
    if (index < 1 || static_cast<size_t>(index) > items.size())
        return Fail(E_INVALIDARG, "index out of range");
    *out = items[static_cast<size_t>(index) - 1];
    return S_OK;
}
template <class T> HRESULT CountOf(const std::vector<std::shared_ptr<T>>& items, LONG* out) {
    HV_OUT(out);
    *out = static_cast<LONG>(items.size());
    return S_OK;
}
template <class T> HRESULT RemoveAt(std::vector<std::shared_ptr<T>>& items, LONG index) {
    if (index < 1 || static_cast<size_t>(index) > items.size())
        return Fail(E_INVALIDARG, "index out of range");
    items.erase(items.begin() + (index - 1));
    return S_OK;
}
LONG IndexOf(const hv::com::VARIANT& index) {
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    if (FAILED(hv::com::VariantChangeType(&v, &index, 0, VT_I4))) return -1;
    return v.lVal;
}
} // namespace

template <class T> HRESULT Collection<T>::Item(LONG index, ObjectPtr* out) {
    return ItemOf(items, index, out);
}
template <class T> HRESULT Collection<T>::get_Count(LONG* out) {
    return CountOf(items, out);
}
template <class T> HRESULT EditableCollection<T>::Remove(LONG index) {
    return RemoveAt(this->items, index);
}
template <class T> HRESULT EditableCollection<T>::Clear() {
    this->items.clear();
    return S_OK;
}
template class Collection<Certificate>;
template class Collection<Attribute>;
template class Collection<Eku>;
template class Collection<Signer>;
template class EditableCollection<Certificate>;
template class EditableCollection<Attribute>;

HRESULT Algorithm::get_Name(LONG* out) {
    return PutValue(name, out);
}
HRESULT Algorithm::put_Name(LONG value) {
    if (value < kAlgorithmRc2 || value > kAlgorithmAes)
        return Fail(CAPICOM_E_INVALID_ALGORITHM, "invalid algorithm");
    name = value;
    return S_OK;
}
HRESULT Algorithm::get_KeyLength(LONG* out) {
    return PutValue(keyLength, out);
}
HRESULT Algorithm::put_KeyLength(LONG value) {
    if (value < kKeyLengthMaximum || value > kKeyLength256)
        return Fail(CAPICOM_E_INVALID_KEY_LENGTH, "invalid key length");
    keyLength = value;
    return S_OK;
}

HRESULT Recipients::Add(std::shared_ptr<Certificate> cert) {
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    items.push_back(std::move(cert));
    return S_OK;
}

Attribute::Attribute() {
    hv::com::VariantInit(&value);
}
Attribute::~Attribute() {
    hv::com::VariantClear(&value);
}
HRESULT Attribute::get_Name(LONG* out) {
    if (name < 0) return Fail(CAPICOM_E_ATTRIBUTE_NAME_NOT_INITIALIZED, "the attribute has no name");
    return PutValue(name, out);
}
HRESULT Attribute::put_Name(LONG v) {
    if (v < kAttributeSigningTime || v > kAttributeDocumentDescription)
        return Fail(CAPICOM_E_ATTRIBUTE_INVALID_NAME, "invalid attribute name");
    name = v;
    return S_OK;
}
HRESULT Attribute::get_Value(hv::com::VARIANT* out) {
    HV_OUT(out);
    if (value.vt == VT_EMPTY)
        return Fail(CAPICOM_E_ATTRIBUTE_VALUE_NOT_INITIALIZED, "the attribute has no value");
    return hv::com::VariantCopy(out, &value);
}
HRESULT Attribute::put_Value(const hv::com::VARIANT& v) {
    if (name == kAttributeSigningTime && v.vt != VT_DATE)
        return Fail(CAPICOM_E_ATTRIBUTE_INVALID_VALUE, "a date is needed");
    return hv::com::VariantCopy(&value, &v);
}

HRESULT Attributes::Add(std::shared_ptr<Attribute> a) {
    if (!a) return E_POINTER;
    if (a->name < 0) return Fail(CAPICOM_E_ATTRIBUTE_NAME_NOT_INITIALIZED, "the attribute has no name");
    if (a->value.vt == VT_EMPTY)
        return Fail(CAPICOM_E_ATTRIBUTE_VALUE_NOT_INITIALIZED, "the attribute has no value");
    items.push_back(std::move(a));
    return S_OK;
}

HRESULT BasicConstraints::IsPresent(VARIANT_BOOL* out) {
    return PutFlag(present, out);
}
HRESULT BasicConstraints::IsCritical(VARIANT_BOOL* out) {
    return PutFlag(critical, out);
}
HRESULT BasicConstraints::IsCertificateAuthority(VARIANT_BOOL* out) {
    return PutFlag(ca, out);
}
HRESULT BasicConstraints::IsPathLenConstraintPresent(VARIANT_BOOL* out) {
    return PutFlag(pathLenPresent, out);
}
HRESULT BasicConstraints::get_PathLenConstraint(LONG* out) {
    return PutValue(pathLen, out);
}

HRESULT KeyUsage::IsPresent(VARIANT_BOOL* out) {
    return PutFlag(present, out);
}
HRESULT KeyUsage::IsCritical(VARIANT_BOOL* out) {
    return PutFlag(critical, out);
}
HRESULT KeyUsage::IsDigitalSignatureEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_DIGITAL_SIGNATURE, out);
}
HRESULT KeyUsage::IsNonRepudiationEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_NON_REPUDIATION, out);
}
HRESULT KeyUsage::IsKeyEnciphermentEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_KEY_ENCIPHERMENT, out);
}
HRESULT KeyUsage::IsDataEnciphermentEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_DATA_ENCIPHERMENT, out);
}
HRESULT KeyUsage::IsKeyAgreementEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_KEY_AGREEMENT, out);
}
HRESULT KeyUsage::IsKeyCertSignEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_KEY_CERT_SIGN, out);
}
HRESULT KeyUsage::IsCRLSignEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_CRL_SIGN, out);
}
HRESULT KeyUsage::IsEncipherOnlyEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_ENCIPHER_ONLY, out);
}
HRESULT KeyUsage::IsDecipherOnlyEnabled(VARIANT_BOOL* out) {
    return PutFlag(bits & KU_DECIPHER_ONLY, out);
}

HRESULT Eku::get_Name(LONG* out) {
    return PutValue(name, out);
}
HRESULT Eku::put_Name(LONG v) {
    static const char* const kOids[] = {"",
                                        "1.3.6.1.5.5.7.3.1",
                                        "1.3.6.1.5.5.7.3.2",
                                        "1.3.6.1.5.5.7.3.3",
                                        "1.3.6.1.5.5.7.3.4",
                                        "1.3.6.1.4.1.311.20.2.2",
                                        "1.3.6.1.4.1.311.10.3.4"};
    if (v < 0 || v > 6) return Fail(E_INVALIDARG, "invalid usage");
    name = v;
    if (v) oid = kOids[v];
    return S_OK;
}
HRESULT Eku::get_OID(BSTR* out) {
    if (oid.empty()) return Fail(CAPICOM_E_EKU_OID_NOT_INITIALIZED, "the usage has no identifier");
    return PutText(oid, out);
}
HRESULT Eku::put_OID(BSTR v) {
    std::string text = Text(v);
    ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
    if (!obj) return FailSsl(CAPICOM_E_EKU_INVALID_OID, "invalid object identifier");
    ASN1_OBJECT_free(obj);
    oid = text;
    name = 0;
    return S_OK;
}

HRESULT ExtendedKeyUsage::IsPresent(VARIANT_BOOL* out) {
    return PutFlag(present, out);
}
HRESULT ExtendedKeyUsage::IsCritical(VARIANT_BOOL* out) {
    return PutFlag(critical, out);
}
HRESULT ExtendedKeyUsage::EKUs(std::shared_ptr<Ekus>* out) {
    return PutValue(ekus, out);
}

HRESULT Settings::get_EnablePromptForCertificateUI(VARIANT_BOOL* out) {
    HV_OUT(out);
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    *out = g_promptForCertificate;
    return S_OK;
}
HRESULT Settings::put_EnablePromptForCertificateUI(VARIANT_BOOL value) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_promptForCertificate = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT Settings::get_ActiveDirectorySearchLocation(LONG* out) {
    HV_OUT(out);
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    *out = g_searchLocation;
    return S_OK;
}
HRESULT Settings::put_ActiveDirectorySearchLocation(LONG value) {
    if (value < 0 || value > 2) return Fail(E_INVALIDARG, "invalid search location");
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_searchLocation = value;
    return S_OK;
}

HRESULT Oid::get_Name(LONG* out) {
    return PutValue(name, out);
}
HRESULT Oid::put_Name(LONG v) {
    name = v;
    return S_OK;
}
HRESULT Oid::get_FriendlyName(BSTR* out) {
    ASN1_OBJECT* obj = value.empty() ? nullptr : OBJ_txt2obj(value.c_str(), 1);
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    return PutText(nid != NID_undef ? OBJ_nid2ln(nid) : "", out);
}
HRESULT Oid::put_FriendlyName(BSTR v) {
    const int nid = OBJ_ln2nid(Text(v).c_str());
    if (nid == NID_undef) return Fail(E_INVALIDARG, "unknown name");
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid), 1);
    value = buf;
    return S_OK;
}
HRESULT Oid::get_Value(BSTR* out) {
    return PutText(value, out);
}
HRESULT Oid::put_Value(BSTR v) {
    std::string text = Text(v);
    ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
    if (!obj) return FailSsl(E_INVALIDARG, "invalid object identifier");
    ASN1_OBJECT_free(obj);
    value = text;
    return S_OK;
}
HRESULT Oids::Item(const hv::com::VARIANT& index, ObjectPtr* out) {
    return ItemOf(items, IndexOf(index), out);
}
HRESULT Oids::get_Count(LONG* out) {
    return CountOf(items, out);
}
HRESULT Oids::Add(std::shared_ptr<Oid> oid) {
    if (!oid) return E_POINTER;
    items.push_back(std::move(oid));
    return S_OK;
}
HRESULT Oids::Remove(const hv::com::VARIANT& index) {
    return RemoveAt(items, IndexOf(index));
}
HRESULT Oids::Clear() {
    items.clear();
    return S_OK;
}

HRESULT Template::IsPresent(VARIANT_BOOL* out) {
    return PutFlag(present, out);
}
HRESULT Template::IsCritical(VARIANT_BOOL* out) {
    return PutFlag(critical, out);
}
HRESULT Template::get_Name(BSTR* out) {
    return PutText(name, out);
}
HRESULT Template::OID(std::shared_ptr<Oid>* out) {
    HV_OUT(out);
    auto o = std::make_shared<Oid>();
    o->value = oid;
    *out = o;
    return S_OK;
}
HRESULT Template::get_MajorVersion(LONG* out) {
    return PutValue(major, out);
}
HRESULT Template::get_MinorVersion(LONG* out) {
    return PutValue(minor, out);
}

HRESULT EncodedData::get_Value(LONG encoding, BSTR* out) {
    return Encode(bytes, encoding, out);
}
HRESULT EncodedData::Format(VARIANT_BOOL multiLine, BSTR* out) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += multiLine && i % 16 == 0 ? "\r\n" : " ";
        text += Hex(reinterpret_cast<const unsigned char*>(&bytes[i]), 1);
    }
    return PutText(text, out);
}

HRESULT PublicKey::Algorithm(std::shared_ptr<Oid>* out) {
    return PutValue(algorithm ? algorithm : std::make_shared<Oid>(), out);
}
HRESULT PublicKey::get_Length(LONG* out) {
    return PutValue(length, out);
}
HRESULT PublicKey::EncodedKey(std::shared_ptr<EncodedData>* out) {
    return PutValue(key ? key : std::make_shared<EncodedData>(), out);
}
HRESULT PublicKey::EncodedParameters(std::shared_ptr<EncodedData>* out) {
    return PutValue(parameters ? parameters : std::make_shared<EncodedData>(), out);
}

HRESULT SignedCode::get_FileName(BSTR* out) {
    return PutText(m_fileName, out);
}
HRESULT SignedCode::put_FileName(BSTR v) {
    m_fileName = Text(v);
    return S_OK;
}
HRESULT SignedCode::get_Description(BSTR* out) {
    return PutText(m_description, out);
}
HRESULT SignedCode::put_Description(BSTR v) {
    m_description = Text(v);
    return S_OK;
}
HRESULT SignedCode::get_DescriptionURL(BSTR* out) {
    return PutText(m_descriptionUrl, out);
}
HRESULT SignedCode::put_DescriptionURL(BSTR v) {
    m_descriptionUrl = Text(v);
    return S_OK;
}
HRESULT SignedCode::Signer(std::shared_ptr<hv::certstore::Signer>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not signed");
}
HRESULT SignedCode::TimeStamper(std::shared_ptr<hv::certstore::Signer>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not time-stamped");
}
HRESULT SignedCode::Certificates(std::shared_ptr<hv::certstore::Certificates>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not signed");
}
HRESULT SignedCode::Sign(std::shared_ptr<hv::certstore::Signer>) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable signing is not available");
}
HRESULT SignedCode::Timestamp(BSTR) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable time-stamping is not available");
}
HRESULT SignedCode::Verify(VARIANT_BOOL) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable signatures are not available");
}

} // namespace hv::certstore
