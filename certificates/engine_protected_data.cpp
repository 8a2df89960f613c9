/*
 * Encrypts and decrypts content under a secret along one of two paths: the certificate library's
 * object, or the block cipher selector working on buffers kept in the engine. The format version
 * read from the settings at construction picks the path for buffer writes, while decryption goes
 * by the version passed with the stored data. For the built-in path the caller sets algorithm and
 * key length, then the secret and content, before encrypting. Cipher exceptions on that path are
 * turned into plain failure results.
 */
#include "certificates/engine_protected_data.h"

#include <cstdarg>
#include <cstring>
#include <exception>

namespace cs = hv::certstore;

namespace {

constexpr DWORD kDeriveSaltBytes = 20;
constexpr DWORD kDerivePasswordBytes = 10;
constexpr uint32_t kDeriveIterations = 1000;

} // namespace

// The variable arguments are consumed while the key path is formatted, so va_end may follow at
// once. Exchange runs in its defaults-only mode, which touches no key and therefore accepts a null
// handle.
CProtectedDataSettings::CProtectedDataSettings(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    Exchange(nullptr, FALSE, TRUE);
}

// Loading and saving treat errors differently. A value that cannot be read falls back to its
// default and the load still reports success; a save stops at the first failed write and returns
// its code, so the second value is then not attempted.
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

// Create is virtual, but during construction the call reaches this class's own version. The caught
// error is rethrown with its code alone.
CProtectedData::CProtectedData() {
    try {
        Create();
    } catch (const _com_error& e) {
        throw _com_error(e.Error());
    }
    CProtectedDataSettings settings(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    // Load must come before Save: it fills the record with stored values or defaults, and saving
    // first would overwrite a stored version with 1.
    settings.Load();
    settings.Save(); // so that the key and both values exist; an unwritable key is no error here
    m_nFormatVersion = static_cast<LONG>(settings.m_nFormatVersion);
}

CProtectedData::~CProtectedData() {
    try {
        m_p.reset();
    } catch (...) {
        // a destructor may not throw; the object is released either way
    }
    m_content.Free(false);
    m_secret.Free(true);
}

// The buffers and settings are copied but the library object is shared, so content set through one
// engine's library object afterwards is seen by the other as well.
CProtectedData& CProtectedData::Assign(const CProtectedData& other) {
    if (&other == this) return *this;
    m_secret.Assign(other.m_secret);
    m_nAlgorithm = other.m_nAlgorithm;
    m_nKeyLength = other.m_nKeyLength;
    m_bBuiltInContent = other.m_bBuiltInContent;
    m_nFormatVersion = other.m_nFormatVersion;
    m_content.Assign(other.m_content);
    m_p = other.m_p;
    return *this;
}

HRESULT CProtectedData::Create() {
    return pki::CreateInto(cs::clsid::EncryptedData, m_p);
}

void CProtectedData::SetContent(BSTR content) {
    // Lets GetContent read from the library object again after an earlier built-in decryption.
    m_bBuiltInContent = false;
    if (m_p) m_p->put_Content(content); // its result is not the caller's concern
}

CPkiString CProtectedData::GetContentText() const {
    return pki::Text(m_p, [&](BSTR* out) { return m_p->get_Content(out); });
}

CPkiAlgorithm CProtectedData::GetAlgorithm() const {
    return pki::Object<CPkiAlgorithm>(m_p,
                                      [&](CPkiAlgorithm::LibraryPtr* out) { return m_p->Algorithm(out); });
}

HRESULT CProtectedData::SetSecret(const char* secret, LONG secretType) {
    if (!m_p) return E_FAIL;
    return pki::Guard([&] {
        pki::Bstr text(pki::FromNarrow(secret));
        pki::Check(m_p->SetSecret(text.b, secretType));
        return S_OK;
    });
}

CPkiString CProtectedData::Encrypt(LONG encodingType) const {
    return pki::Text(m_p, [&](BSTR* out) { return m_p->Encrypt(encodingType, out); });
}

void CProtectedData::SetContentFromBuffer(const CByteBuffer& content) {
    // An empty buffer changes nothing: the previous content and the flag both stay.
    if (content.GetLength() == 0) return;
    m_bBuiltInContent = false;
    if (m_nFormatVersion >= 2) {
        m_content.Assign(content);
        return;
    }
    if (!m_p) return;
    pki::Bstr text(pki::FromBuffer(content));
    m_p->put_Content(text.b);
}

// The engine's own buffer answers if either this engine writes version 2 or the last decryption
// was built-in. For example, an engine of version 1 that has just run Decrypt(message, 2) returns
// m_content, not the library's content. The output is emptied first, so a false result leaves
// nothing in it.
bool CProtectedData::GetContent(CByteBuffer& out) const {
    out.Free(false);
    if (m_nFormatVersion >= 2 || m_bBuiltInContent) {
        out.Assign(m_content);
        return true;
    }
    if (!m_p) return false;
    pki::Bstr text;
    if (FAILED(m_p->get_Content(text.Out())) || !text.b) return false;
    pki::ToBuffer(text.b, out);
    return true;
}

HRESULT CProtectedData::SetSecretFromBuffer(const CByteBuffer& secret, LONG secretType) {
    if (secret.GetLength() == 0 || !m_p) return E_FAIL;
    // Kept for the built-in path whatever this engine's own version: stored data of version 2
    // is decrypted by it even where the settings still say 1.
    m_secret.Assign(secret);
    // The built-in copy is already replaced at this point, so a failure result from the library
    // does not bring the old secret back.
    return m_p->SetSecretBytes(secret.GetData(), secret.GetLength(), secretType);
}

bool CProtectedData::EncryptToBuffer(LONG encodingType, CByteBuffer& out) {
    out.Free(false);
    // The encoding type matters only to the library path; built-in output is raw ciphertext.
    if (m_nFormatVersion >= 2) return EncryptBuiltIn(out);
    if (!m_p) return false;
    pki::Bstr message;
    if (FAILED(m_p->Encrypt(encodingType, message.Out())) || !message.b) return false;
    pki::ToBuffer(message.b, out);
    return true;
}

HRESULT CProtectedData::Decrypt(BSTR message, LONG formatVersion) {
    // Set before the attempt and for both outcomes, so a later GetContent looks where this call
    // would have put its result.
    m_bBuiltInContent = formatVersion >= 2;
    if (formatVersion >= 2) return DecryptBuiltIn(message);
    if (!m_p) return E_FAIL;
    return m_p->Decrypt(message);
}

// Translates library numbers into selector numbers; both must have a case here. The maximum key
// length has none, so the built-in path needs a concrete length. On false, cipherType may already
// have been written.
bool CProtectedData::MapAlgorithm(LONG algorithm, LONG keyLength, int32_t& cipherType, int32_t& keyCode) {
    switch (algorithm) {
    case cs::kAlgorithmRc2:
        cipherType = BCS_RC2;
        break;
    case cs::kAlgorithmRc4:
        // Data stored under the RC4 number is RC6 ciphertext on this path, so changing the mapping
        // would make existing data unreadable.
        cipherType = BCS_RC6;
        break;
    case cs::kAlgorithmDes:
        cipherType = BCS_DES;
        break;
    case cs::kAlgorithm3Des:
        // A 128-bit length means the two-key form with a 16-byte key; other lengths take the
        // three-key form.
        cipherType = keyLength == cs::kKeyLength128 ? BCS_DES_EDE2 : BCS_DES_EDE3;
        break;
    case cs::kAlgorithmAes:
        cipherType = BCS_RIJNDAEL;
        break;
    default:
        return false;
    }
    switch (keyLength) {
    case cs::kKeyLength40:
        keyCode = 2;
        break;
    case cs::kKeyLength56:
        keyCode = 0;
        break;
    case cs::kKeyLength128:
        keyCode = BCS_KEY_128;
        break;
    case cs::kKeyLength192:
        keyCode = BCS_KEY_192;
        break;
    case cs::kKeyLength256:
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
    // The parameters go first because the key code tells SetKey how many bytes to take. AES with
    // 256 bits becomes BCS_RIJNDAEL and BCS_KEY_256, so the first 32 bytes of the secret are used;
    // a shorter secret leaves the fresh selector without a key, and its operation then returns
    // false.
    selector.SetParams(cipherType, keyCode);
    selector.SetKey(m_secret);
    return true;
}

// Padding is with zero bytes and no length is stored: 20 bytes of content under AES, with its
// 16-byte blocks, become 32 bytes of ciphertext. A caller that needs the exact length has to keep
// it separately.
bool CProtectedData::EncryptBuiltIn(CByteBuffer& out) {
    out.Free(false);
    try {
        CBlockCipherSelector selector;
        if (!PrepareSelector(selector)) return false;
        selector.SetData(m_content);
        return selector.Encrypt(out);
    } catch (...) {
        // A key length the cipher refuses arrives here as an exception, such as 16 key bytes for
        // DES; partial output is dropped.
        out.Free(false);
        return false;
    }
}

HRESULT CProtectedData::DecryptBuiltIn(BSTR message) {
    try {
        CBlockCipherSelector selector;
        CByteBuffer input(0, false);
        if (!input.WriteBstr(message, 0, false)) return E_FAIL;
        // The result is held back rather than tested at once, so that the old content is freed
        // even when the algorithm has no mapping.
        const bool mapped = PrepareSelector(selector);
        // The content goes in any case: a failed decryption leaves none behind.
        m_content.Free(false);
        return mapped && selector.Decrypt(input, m_content) ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

// Only the first 30 bytes count, so two longer inputs that agree in them derive the same 256
// bytes. A short input returns before out is touched; a later failure leaves it empty.
bool CProtectedData::DeriveSecret(const CByteBuffer& input, CByteBuffer& out) {
    // Salt and password are bytes 0..19 and 20..29: a shorter input has no password to take.
    if (input.GetLength() < kDeriveSaltBytes + kDerivePasswordBytes) return false;
    const CByteBuffer salt(kDeriveSaltBytes, input.GetData(), true);
    const CByteBuffer password(kDerivePasswordBytes, input.GetData() + kDeriveSaltBytes, true);
    out.Free(false);
    return CBlockCipherSelector::DeriveKey(password, salt, kDeriveIterations, false, out);
}
