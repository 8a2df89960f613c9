/*
 * Turns content and a password into a CMS message and back with OpenSSL, behind a factory that can
 * be swapped at run time. One object holds the state: PutContent and SetSecret fill its two
 * buffers, Encrypt reads both, and Decrypt needs the secret and replaces the content with what it
 * recovered. A secret must therefore be set before either direction, and content before Encrypt.
 * Strings are treated as raw bytes throughout, except the password, which is converted to UTF-8
 * first. Failures come back as HRESULT codes.
 */
#include "certificates/engine_encrypted_data.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstring>
#include <string>

namespace hv::engine {
namespace {

// Password-to-key iterations of the recipient's PBKDF2.
constexpr int kKekIterations = 10000;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// The secret's text as UTF-8 (a lone surrogate is encoded on its own, so no password is
// lost); an odd trailing byte of a byte-length string is kept as it is.
void PasswordBytes(BSTR secret, CByteBuffer& out) {
    // SysStringLen counts whole 16-bit units, so a 5-byte string gives 2 here and its fifth byte
    // is left for the step after the loop. Bytes are appended to out, so the caller has to empty
    // it first.
    const UINT chars = SysStringLen(secret);
    for (UINT i = 0; i < chars; ++i) {
        uint32_t c = secret[i];
        // A high surrogate joins the next unit only if that is a low one; the i + 1 test keeps the
        // look-ahead inside the string. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written as F0 9F 98 80. A lone D83D falls through to the three-byte case and becomes ED
        // A0 BD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars && secret[i + 1] >= 0xDC00 && secret[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (secret[i + 1] - 0xDC00);
            // The low surrogate has been used up, so the loop must not encode it a second time.
            ++i;
        }
        BYTE b[4];
        DWORD n;
        if (c < 0x80) {
            b[0] = static_cast<BYTE>(c);
            n = 1;
        } else if (c < 0x800) {
            // The shift binds tighter than the OR: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 =
            // A9.
            b[0] = static_cast<BYTE>(0xC0 | c >> 6);
            b[1] = static_cast<BYTE>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<BYTE>(0xE0 | c >> 12);
            b[1] = static_cast<BYTE>(0x80 | (c >> 6 & 0x3F));
            b[2] = static_cast<BYTE>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<BYTE>(0xF0 | c >> 18);
            b[1] = static_cast<BYTE>(0x80 | (c >> 12 & 0x3F));
            b[2] = static_cast<BYTE>(0x80 | (c >> 6 & 0x3F));
            b[3] = static_cast<BYTE>(0x80 | (c & 0x3F));
            n = 4;
        }
        out.Append(n, b);
        // These stack bytes are a piece of the password; explicit_bzero is used because a plain
        // memset of a dying array may be optimised away.
        explicit_bzero(b, sizeof b);
    }
    if (SysStringByteLen(secret) % 2)
        out.Append(1, reinterpret_cast<const BYTE*>(secret) + SysStringByteLen(secret) - 1);
}

// Picks the CBC cipher for the content, or null for a pair that Encrypt must refuse. The maximum
// length means 256 bits for AES and the three-key form for Triple DES, so Triple DES with
// KEY_LENGTH_128 gives null.
const EVP_CIPHER* ContentCipher(const EncryptedDataAlgorithm& a) {
    switch (a.name) {
    case ALGORITHM_AES:
        switch (a.keyLength) {
        case KEY_LENGTH_MAXIMUM:
        case KEY_LENGTH_256:
            return EVP_aes_256_cbc();
        case KEY_LENGTH_192:
            return EVP_aes_192_cbc();
        case KEY_LENGTH_128:
            return EVP_aes_128_cbc();
        default:
            return nullptr;
        }
    case ALGORITHM_3DES:
        return a.keyLength == KEY_LENGTH_MAXIMUM || a.keyLength == KEY_LENGTH_192 ? EVP_des_ede3_cbc()
                                                                                  : nullptr;
    default:
        // RC2, RC4 and single DES are too weak to write new messages with.
        return nullptr;
    }
}

// Decides whether Decrypt sees Base64 text or raw DER. DER of a longer message starts with bytes
// such as 30 82, which read as the single unit 0x8230 and fail the character test. An odd byte
// count cannot be 16-bit text, so it also means binary.
bool IsBase64Text(BSTR text) {
    const UINT n = SysStringLen(text);
    if (n == 0 || SysStringByteLen(text) % 2) return false;
    for (UINT i = 0; i < n; ++i) {
        const char16_t c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n' || c == ' ';
        if (!ok) return false;
    }
    return true;
}

// The content buffer serves both directions: it is the input of Encrypt and the output of Decrypt.
// The two flags record that a setter ran, which a length of zero could not tell.
class CmsEncryptedData final : public EncryptedDataObject {
public:
    ~CmsEncryptedData() override { m_secret.Free(true); }

    HRESULT PutContent(BSTR content) override {
        m_content.Free(true);
        if (!m_content.WriteBstr(content, 0, false)) return E_OUTOFMEMORY;
        // Kept apart from the length so that an empty content can still be encrypted.
        m_hasContent = true;
        return S_OK;
    }

    HRESULT GetContent(BSTR* content) override {
        if (!content) return E_POINTER;
        *content =
            SysAllocStringByteLen(reinterpret_cast<const char*>(m_content.GetData()), m_content.GetLength());
        return *content ? S_OK : E_OUTOFMEMORY;
    }

    // Hands out a pointer into this object, not a copy: a change made through it applies to the
    // next Encrypt, and it is valid only while the object lives.
    HRESULT GetAlgorithm(EncryptedDataAlgorithm** algorithm) override {
        if (!algorithm) return E_POINTER;
        *algorithm = &m_algorithm;
        return S_OK;
    }

    HRESULT SetSecret(BSTR secret, LONG secretType) override {
        // Checked before the old secret is freed, so a refused type leaves the earlier password in
        // place.
        if (secretType != SECRET_PASSWORD) return E_INVALIDARG;
        m_secret.Free(true);
        PasswordBytes(secret, m_secret);
        m_hasSecret = true;
        return S_OK;
    }

    HRESULT Encrypt(LONG encodingType, BSTR* message) override {
        if (!message) return E_POINTER;
        if (encodingType != ENCODE_BASE64 && encodingType != ENCODE_BINARY) return kNotSupported;
        if (!m_hasSecret || m_secret.GetLength() == 0) return kEncryptNoSecret;
        if (!m_hasContent) return kEncryptNoContent;
        const EVP_CIPHER* cipher = ContentCipher(m_algorithm);
        if (!cipher) return kNotSupported;

        // The BIO reads straight from m_content without copying, so that buffer must not change
        // until CMS_final has run. OpenSSL refuses a null buffer, hence the empty literal for
        // empty content.
        BioPtr in(
            BIO_new_mem_buf(m_content.GetLength() ? m_content.GetData() : reinterpret_cast<const BYTE*>(""),
                            static_cast<int>(m_content.GetLength())));
        // CMS_PARTIAL leaves the structure open so the password recipient can be added before
        // CMS_final encrypts; CMS_BINARY stops line-ending translation. No certificates are
        // passed, since the password is the only recipient.
        CmsPtr cms(in ? CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL) : nullptr);
        if (!cms) return E_FAIL;
        // The recipient takes over the password copy and clears it when it is freed.
        auto* pass = static_cast<unsigned char*>(OPENSSL_malloc(m_secret.GetLength()));
        if (!pass) return E_OUTOFMEMORY;
        std::memcpy(pass, m_secret.GetData(), m_secret.GetLength());
        // On success the structure owns pass, and freeing it here would be a double free; on
        // failure it is still ours to clear. The undefined NIDs and null cipher select OpenSSL's
        // defaults for key derivation and key wrapping.
        if (!CMS_add0_recipient_password(cms.get(), kKekIterations, NID_undef, NID_undef, pass,
                                         static_cast<ossl_ssize_t>(m_secret.GetLength()), nullptr)) {
            OPENSSL_clear_free(pass, m_secret.GetLength());
            return E_FAIL;
        }
        if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) return E_FAIL;

        // A null pointer makes i2d_CMS_ContentInfo allocate the output itself, which must then go
        // back through OPENSSL_free.
        unsigned char* der = nullptr;
        const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
        if (derLength <= 0) return E_FAIL;
        BSTR result = nullptr;
        if (encodingType == ENCODE_BINARY) {
            result = SysAllocStringByteLen(reinterpret_cast<const char*>(der), static_cast<UINT>(derLength));
        } else {
            // Four characters for each started group of three bytes, plus the terminating zero
            // that EVP_EncodeBlock writes: 100 bytes need 4 * 34 + 1 = 137. The returned n is 136,
            // so the zero stays out of the result.
            std::string text(4 * ((static_cast<size_t>(derLength) + 2) / 3) + 1, '\0');
            const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, derLength);
            std::u16string wide(text.begin(), text.begin() + n);
            result = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        }
        OPENSSL_free(der);
        if (!result) return E_OUTOFMEMORY;
        *message = result;
        return S_OK;
    }

    HRESULT Decrypt(BSTR message) override {
        if (!m_hasSecret || m_secret.GetLength() == 0) return kEncryptNoSecret;
        CByteBuffer der;
        if (IsBase64Text(message)) {
            std::string text;
            for (UINT i = 0; i < SysStringLen(message); ++i)
                if (message[i] != '\r' && message[i] != '\n' && message[i] != ' ')
                    text.push_back(static_cast<char>(message[i]));
            // EVP_DecodeBlock works on groups of four characters, so line breaks and spaces were
            // dropped first and an incomplete group is refused.
            if (text.size() % 4) return kDecryptFailed;
            der.Allocate(static_cast<DWORD>(text.size() / 4 * 3), true);
            const int n = EVP_DecodeBlock(der.GetData(), reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<int>(text.size()));
            if (n < 0) return kDecryptFailed;
            // "QUI=" decodes to n = 3; its one padding character brings the length down to 2, the
            // real bytes.
            DWORD length = static_cast<DWORD>(n);
            for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
                --length; // EVP_DecodeBlock counts the padding
            CByteBuffer exact(length, der.GetData(), false);
            der.Swap(exact);
        } else {
            der.WriteBstr(message, 0, false);
        }
        // d2i_CMS_ContentInfo advances the pointer it is given, so it gets a copy and der keeps
        // its own start.
        const unsigned char* p = der.GetData();
        CmsPtr cms(der.GetLength() ? d2i_CMS_ContentInfo(nullptr, &p, der.GetLength()) : nullptr);
        if (!cms) return kDecryptFailed;
        // Unlocks the content key through the password recipient; that is why CMS_decrypt below
        // gets neither private key nor certificate.
        if (CMS_decrypt_set1_password(cms.get(), m_secret.GetData(), m_secret.GetLength()) != 1)
            return kDecryptFailed;
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY) != 1)
            return kDecryptFailed;
        BYTE* plain = nullptr;
        // The pointer leads into the BIO's own memory. The plaintext is copied out and then wiped
        // there, and this has to happen before out is destroyed.
        const long n = BIO_get_mem_data(out.get(), &plain);
        CByteBuffer content(0, true);
        if (n > 0 && !content.Write(static_cast<DWORD>(n), plain, 0)) return E_OUTOFMEMORY;
        if (n > 0) OPENSSL_cleanse(plain, static_cast<size_t>(n));
        // Reached only after every step has succeeded, so a failed decryption leaves the earlier
        // content untouched. An empty plaintext counts as content too.
        m_content.Free(true);
        m_content.Swap(content);
        m_hasContent = true;
        return S_OK;
    }

private:
    CByteBuffer m_content{0, true};
    CByteBuffer m_secret{0, true};
    bool m_hasContent = false;
    bool m_hasSecret = false;
    EncryptedDataAlgorithm m_algorithm;
};

// Turns an allocation failure into a result code, so callers of the factory need to handle only an
// HRESULT.
HRESULT CreateDefault(std::shared_ptr<EncryptedDataObject>* out) {
    try {
        *out = std::make_shared<CmsEncryptedData>();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Atomic, so a replacement can be installed while another thread is creating objects.
std::atomic<EncryptedDataFactory> g_factory{&CreateDefault};

} // namespace

HRESULT CreateEncryptedData(std::shared_ptr<EncryptedDataObject>* out) {
    if (!out) return E_POINTER;
    return g_factory.load()(out);
}

// Because the previous factory is returned, a caller can put it back afterwards; storing the
// default in place of null keeps the pointer callable.
EncryptedDataFactory SetEncryptedDataFactory(EncryptedDataFactory factory) {
    return g_factory.exchange(factory ? factory : &CreateDefault);
}

} // namespace hv::engine
