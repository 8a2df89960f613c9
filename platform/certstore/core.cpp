// What the library's sources share (encodings, dates, files, keys, failures) and the making
// of its objects by class identifier.
#include "platform/certstore/internal.h"
#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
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
std::map<std::string, std::function<ObjectPtr()>> g_supplied;

// An object that answers only the first-version interface of its class.
class FirstVersionObject : public Object {};

} // namespace

namespace detail {

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return r;
}

HRESULT Fail(HRESULT hr, const std::string& description) {
    t_errorDescription = hv::com::Utf8ToUtf16(description);
    return hr;
}

HRESULT FailKey(HRESULT hr) {
    ERR_clear_error();
    switch (hr) {
    case kWrongPin:
        return Fail(hr, "the PIN is wrong");
    case kPinLocked:
        return Fail(hr, "the PIN is locked");
    case kCancelledByUser:
        return Fail(hr, "the user cancelled the operation");
    case kCardRemoved:
        return Fail(hr, "the smartcard was removed");
    case kWrongKeyPassword:
        return Fail(hr, "the password of the private key is wrong");
    case kKeyPromptCancelled:
        return Fail(hr, "the user cancelled the operation");
    default:
        return Fail(hr, "the private key cannot be used");
    }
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
    struct tm tm = hv::com::TmOfSystemTime(st);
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
    return hv::files::ReadRegularFile(path, kMaxInputFileBytes, &bytes) == ERROR_SUCCESS;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode) {
    return hv::files::ReplaceFileContents(path, bytes, mode, hv::files::ReplaceMode::Exactly) ==
           ERROR_SUCCESS;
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
        if (inFile) {
            key->path = base + ".pem";
            std::string pem;
            if (ReadFile(key->path, pem)) {
                key->isProtected = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
                OPENSSL_cleanse(pem.data(), pem.size());
            }
        }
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

namespace {
OSSL_PROVIDER* g_legacyProvider = nullptr;
OSSL_PROVIDER* g_defaultProvider = nullptr;
} // namespace

bool LoadLegacyProvider() {
    static bool loaded = [] {
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
        // Unloaded when the process ends (before OpenSSL's own clean-up, registered earlier),
        // so that nothing of them is left over for a leak checker.
        atexit([] {
            if (g_legacyProvider) OSSL_PROVIDER_unload(g_legacyProvider);
            if (g_defaultProvider) OSSL_PROVIDER_unload(g_defaultProvider);
        });
        return g_legacyProvider != nullptr;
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
        auto s = g_supplied.find(id);
        if (s != g_supplied.end() && s->second) {
            *out = s->second();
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
        {std::string(clsid::Utilities), [] { return ObjectPtr(std::make_shared<Utilities>()); }},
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
void SupplyObjects(std::string_view clsid, std::function<ObjectPtr()> make) {
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_supplied[Upper(clsid)] = std::move(make);
}
void Reset() {
    std::lock_guard<std::mutex> lock(g_testMutex);
    g_failures.clear();
    g_firstVersionOnly.clear();
    g_supplied.clear();
}
} // namespace testing

} // namespace hv::certstore
