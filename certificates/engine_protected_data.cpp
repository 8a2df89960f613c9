#include "certificates/engine_protected_data.h"

#include <cstdarg>
#include <cstring>
#include <exception>

using hv::engine::EncryptedDataAlgorithm;

namespace {

constexpr DWORD kDeriveSaltBytes = 20;
constexpr DWORD kDerivePasswordBytes = 10;
constexpr uint32_t kDeriveIterations = 1000;

// Narrow text as UTF-8 to the library's UTF-16; a byte that is not valid UTF-8 is taken as
// the character of the same number, so no byte of a secret is dropped.
std::u16string Widen(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        uint32_t c = *p;
        int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
        if (c >= 0xF5) more = 0;
        bool ok = c < 0x80 || more > 0;
        uint32_t value = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : c & 0x1F;
        for (int i = 1; ok && i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                ok = false;
            else
                value = value << 6 | (p[i] & 0x3F);
        }
        if (ok && more == 2 && (value < 0x800 || (value >= 0xD800 && value < 0xE000))) ok = false;
        if (ok && more == 3 && (value < 0x10000 || value > 0x10FFFF)) ok = false;
        if (!ok || more == 0) {
            out.push_back(static_cast<char16_t>(c));
            ++p;
            continue;
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(value));
        }
        p += more + 1;
    }
    return out;
}

// Holds a library string for the length of one call.
class ScopedBstr {
public:
    explicit ScopedBstr(BSTR s = nullptr) : m_s(s) {}
    ~ScopedBstr() { SysFreeString(m_s); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    BSTR get() const { return m_s; }
    BSTR* out() { return &m_s; }

private:
    BSTR m_s;
};

BSTR BstrOfBuffer(const CByteBuffer& b) {
    return SysAllocStringByteLen(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

std::u16string TextOf(BSTR s) {
    return s ? std::u16string(s, SysStringLen(s)) : std::u16string{};
}

} // namespace

CProtectedDataSettings::CProtectedDataSettings(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    Exchange(nullptr, FALSE, TRUE);
}

LONG CProtectedDataSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    if (defaultsOnly) {
        m_strDefParameters = "AES256";
        m_nFormatVersion = 1;
        return ERROR_SUCCESS;
    }
    if (save) OnBeforeSave();
    LONG rc = ExchangeString(key, "KVX_DefParameters", m_strDefParameters, save);
    if (rc != ERROR_SUCCESS) {
        if (save) return rc;
        m_strDefParameters = "AES256";
    }
    rc = ExchangeDword(key, "KVX_FormatVersion", &m_nFormatVersion, save);
    if (rc != ERROR_SUCCESS) {
        if (save) return rc;
        m_nFormatVersion = 1;
    }
    if (!save) OnAfterLoad();
    return ERROR_SUCCESS;
}

CProtectedData::CProtectedData() {
    try {
        Create();
    } catch (const _com_error& e) {
        throw _com_error(e.Error());
    }
    CProtectedDataSettings settings(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    settings.Load();
    settings.Save(); // so that the key and both values exist; an unwritable key is no error here
    m_nFormatVersion = static_cast<LONG>(settings.m_nFormatVersion);
}

CProtectedData::CProtectedData(const CProtectedData& other) {
    Assign(other);
}

CProtectedData::~CProtectedData() {
    m_pObject.reset();
    m_content.Free(false);
    m_secret.Free(true);
}

CProtectedData& CProtectedData::Assign(const CProtectedData& other) {
    if (&other == this) return *this;
    m_secret.Assign(other.m_secret);
    m_nAlgorithm = other.m_nAlgorithm;
    m_nKeyLength = other.m_nKeyLength;
    m_nFormatVersion = other.m_nFormatVersion;
    m_content.Assign(other.m_content);
    m_pObject = other.m_pObject;
    return *this;
}

HRESULT CProtectedData::Create() {
    std::shared_ptr<hv::engine::EncryptedDataObject> object;
    const HRESULT hr = hv::engine::CreateEncryptedData(&object);
    if (FAILED(hr)) throw _com_error(hr);
    if (!object) throw _com_error(E_POINTER);
    m_pObject = std::move(object);
    return hr;
}

void CProtectedData::SetContent(BSTR content) {
    if (m_pObject) m_pObject->PutContent(content); // its result is not the caller's concern
}

std::u16string CProtectedData::GetContentText() {
    if (!m_pObject) return {};
    ScopedBstr text;
    const HRESULT hr = m_pObject->GetContent(text.out());
    if (FAILED(hr)) throw _com_error(hr);
    return TextOf(text.get());
}

EncryptedDataAlgorithm CProtectedData::GetAlgorithm() {
    if (!m_pObject) return {};
    EncryptedDataAlgorithm* algorithm = nullptr;
    const HRESULT hr = m_pObject->GetAlgorithm(&algorithm);
    if (FAILED(hr)) throw _com_error(hr);
    if (!algorithm) throw _com_error(E_POINTER);
    return *algorithm;
}

HRESULT CProtectedData::SetSecret(const char* secret, LONG secretType) {
    if (!m_pObject) return E_FAIL;
    std::u16string wide = Widen(secret ? secret : "");
    ScopedBstr text(SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
    // The wide copy held the secret too.
    if (!wide.empty()) explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    if (!text.get()) throw _com_error(E_OUTOFMEMORY);
    const HRESULT hr = m_pObject->SetSecret(text.get(), secretType);
    if (FAILED(hr)) throw _com_error(hr);
    return S_OK;
}

std::u16string CProtectedData::Encrypt(LONG encodingType) {
    if (!m_pObject) return {};
    ScopedBstr message;
    const HRESULT hr = m_pObject->Encrypt(encodingType, message.out());
    if (FAILED(hr)) throw _com_error(hr);
    return TextOf(message.get());
}

void CProtectedData::SetContentFromBuffer(const CByteBuffer& content) {
    if (content.GetLength() == 0) return;
    if (m_nFormatVersion >= 2) {
        m_content.Assign(content);
        return;
    }
    if (!m_pObject) return;
    ScopedBstr text(BstrOfBuffer(content));
    if (text.get()) m_pObject->PutContent(text.get());
}

bool CProtectedData::GetContent(CByteBuffer& out) {
    out.Free(false);
    if (m_nFormatVersion >= 2) {
        out.Assign(m_content);
        return true;
    }
    if (!m_pObject) return false;
    ScopedBstr text;
    if (FAILED(m_pObject->GetContent(text.out())) || !text.get()) return false;
    return out.WriteBstr(text.get(), 0, false);
}

HRESULT CProtectedData::SetSecretFromBuffer(const CByteBuffer& secret, LONG secretType) {
    if (secret.GetLength() == 0 || !m_pObject) return E_FAIL;
    if (m_nFormatVersion >= 2) m_secret.Assign(secret);
    ScopedBstr text(BstrOfBuffer(secret));
    if (!text.get()) return E_OUTOFMEMORY;
    return m_pObject->SetSecret(text.get(), secretType);
}

bool CProtectedData::EncryptToBuffer(LONG encodingType, CByteBuffer& out) {
    out.Free(false);
    if (m_nFormatVersion >= 2) return EncryptBuiltIn(out);
    if (!m_pObject) return false;
    ScopedBstr message;
    if (FAILED(m_pObject->Encrypt(encodingType, message.out())) || !message.get()) return false;
    return out.WriteBstr(message.get(), 0, false);
}

HRESULT CProtectedData::Decrypt(BSTR message, LONG formatVersion) {
    if (formatVersion >= 2) return DecryptBuiltIn(message);
    if (!m_pObject) return E_FAIL;
    return m_pObject->Decrypt(message);
}

bool CProtectedData::MapAlgorithm(LONG algorithm, LONG keyLength, int32_t& cipherType, int32_t& keyCode) {
    switch (algorithm) {
    case hv::engine::ALGORITHM_RC2:
        cipherType = BCS_RC2;
        break;
    case hv::engine::ALGORITHM_RC4:
        cipherType = BCS_RC6;
        break;
    case hv::engine::ALGORITHM_DES:
        cipherType = BCS_DES;
        break;
    case hv::engine::ALGORITHM_3DES:
        cipherType = keyLength == hv::engine::KEY_LENGTH_128 ? BCS_DES_EDE2 : BCS_DES_EDE3;
        break;
    case hv::engine::ALGORITHM_AES:
        cipherType = BCS_RIJNDAEL;
        break;
    default:
        return false;
    }
    switch (keyLength) {
    case hv::engine::KEY_LENGTH_40:
        keyCode = 2;
        break;
    case hv::engine::KEY_LENGTH_56:
        keyCode = 0;
        break;
    case hv::engine::KEY_LENGTH_128:
        keyCode = BCS_KEY_128;
        break;
    case hv::engine::KEY_LENGTH_192:
        keyCode = BCS_KEY_192;
        break;
    case hv::engine::KEY_LENGTH_256:
        keyCode = BCS_KEY_256;
        break;
    default:
        return false;
    }
    return true;
}

bool CProtectedData::PrepareSelector(CBlockCipherSelector& selector) const {
    int32_t cipherType = -1, keyCode = -1;
    if (!MapAlgorithm(m_nAlgorithm, m_nKeyLength, cipherType, keyCode)) return false;
    selector.SetParams(cipherType, keyCode);
    selector.SetKey(m_secret);
    return true;
}

bool CProtectedData::EncryptBuiltIn(CByteBuffer& out) {
    out.Free(false);
    try {
        CBlockCipherSelector selector;
        if (!PrepareSelector(selector)) return false;
        selector.SetData(m_content);
        return selector.Encrypt(out);
    } catch (...) {
        out.Free(false);
        return false;
    }
}

HRESULT CProtectedData::DecryptBuiltIn(BSTR message) {
    try {
        CBlockCipherSelector selector;
        CByteBuffer input(0, false);
        if (!input.WriteBstr(message, 0, false)) return E_FAIL;
        if (!PrepareSelector(selector)) return E_FAIL;
        m_content.Free(false);
        return selector.Decrypt(input, m_content) ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

bool CProtectedData::DeriveSecret(const CByteBuffer& input, CByteBuffer& out) {
    // Salt and password are bytes 0..19 and 20..29: a shorter input has no password to take.
    if (input.GetLength() < kDeriveSaltBytes + kDerivePasswordBytes) return false;
    const CByteBuffer salt(kDeriveSaltBytes, input.GetData(), true);
    const CByteBuffer password(kDerivePasswordBytes, input.GetData() + kDeriveSaltBytes, true);
    out.Free(false);
    return CBlockCipherSelector::DeriveKey(password, salt, kDeriveIterations, false, out);
}
