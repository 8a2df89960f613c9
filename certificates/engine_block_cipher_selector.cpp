/*
 * Encrypts and decrypts buffers with a block cipher chosen by number, and derives key bytes from a
 * password. SetParams has to come before SetKey, because the key code decides how many bytes
 * SetKey takes. Encrypt works on the data stored by SetData, while Decrypt is given its input;
 * both run through Transform, which handles each block on its own, without chaining, and fills a
 * short last block with zero bytes. The original length is not recorded, so callers have to keep
 * it.
 */
#include "certificates/engine_block_cipher_selector.h"

#include "legacy/md5.h"

// Crypto++ reads this macro while its headers are being included, so it has to stand ahead of
// them.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/rc2.h>
#include <cryptopp/rc5.h>
#include <cryptopp/rc6.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>

#include <cstring>
#include <memory>
#include <string.h>

namespace {

// The block size is in bytes.
struct CipherInfo {
    uint32_t blockSize;
};

// Indexed by cipher type.
constexpr CipherInfo kCiphers[] = {{8}, {8}, {8}, {16}, {8}, {16}, {8}, {16}, {8}, {16}};
// The checks tie the table to the constants and to the library: a row moved to a place with
// another block size stops the build.
static_assert(std::size(kCiphers) == 10);
static_assert(kCiphers[BCS_DES].blockSize == CryptoPP::DES::BLOCKSIZE);
static_assert(kCiphers[BCS_DES_EDE3].blockSize == CryptoPP::DES_EDE3::BLOCKSIZE);
static_assert(kCiphers[BCS_RC2].blockSize == CryptoPP::RC2::BLOCKSIZE);
static_assert(kCiphers[BCS_RC6].blockSize == CryptoPP::RC6::BLOCKSIZE);
static_assert(kCiphers[BCS_DES_EDE2].blockSize == CryptoPP::DES_EDE2::BLOCKSIZE);
static_assert(kCiphers[BCS_RIJNDAEL].blockSize == CryptoPP::Rijndael::BLOCKSIZE);
static_assert(kCiphers[BCS_BLOWFISH].blockSize == CryptoPP::Blowfish::BLOCKSIZE);
static_assert(kCiphers[BCS_TWOFISH].blockSize == CryptoPP::Twofish::BLOCKSIZE);
static_assert(kCiphers[BCS_RC5].blockSize == CryptoPP::RC5::BLOCKSIZE);
static_assert(kCiphers[BCS_RC6_20].blockSize == CryptoPP::RC6::BLOCKSIZE);

// These three values shape the cipher's output just as the key does. Changing one makes data
// encrypted before unreadable.
constexpr int kRc2EffectiveBits = 1024;
constexpr unsigned kRc6Rounds = 20;
constexpr unsigned kRc5Rounds = 16;

// Crypto++ has a separate class for each direction; both are returned behind the common block
// interface, so Transform need not know which it has.
template <class Cipher>
std::unique_ptr<CryptoPP::BlockTransformation> Make(bool encrypt, const BYTE* key, size_t length) {
    if (encrypt) return std::make_unique<typename Cipher::Encryption>(key, length);
    return std::make_unique<typename Cipher::Decryption>(key, length);
}

template <class Cipher>
std::unique_ptr<CryptoPP::BlockTransformation> MakeRounds(bool encrypt, const BYTE* key, size_t length,
                                                          unsigned rounds) {
    if (encrypt) return std::make_unique<typename Cipher::Encryption>(key, length, rounds);
    return std::make_unique<typename Cipher::Decryption>(key, length, rounds);
}

// The cipher library raises InvalidKeyLength for a key the cipher does not take.
std::unique_ptr<CryptoPP::BlockTransformation> MakeCipher(int32_t type, bool encrypt, const BYTE* key,
                                                          size_t length) {
    switch (type) {
    case BCS_DES:
        return Make<CryptoPP::DES>(encrypt, key, length);
    case BCS_DES_EDE3:
        return Make<CryptoPP::DES_EDE3>(encrypt, key, length);
    case BCS_RC2:
        // RC2 takes its effective key length as a third argument, apart from the number of key
        // bytes, so it does not go through Make.
        if (encrypt) return std::make_unique<CryptoPP::RC2::Encryption>(key, length, kRc2EffectiveBits);
        return std::make_unique<CryptoPP::RC2::Decryption>(key, length, kRc2EffectiveBits);
    // Both codes build the same cipher with the same rounds.
    case BCS_RC6:
    case BCS_RC6_20:
        return MakeRounds<CryptoPP::RC6>(encrypt, key, length, kRc6Rounds);
    case BCS_DES_EDE2:
        return Make<CryptoPP::DES_EDE2>(encrypt, key, length);
    case BCS_RIJNDAEL:
        return Make<CryptoPP::Rijndael>(encrypt, key, length);
    case BCS_BLOWFISH:
        return Make<CryptoPP::Blowfish>(encrypt, key, length);
    case BCS_TWOFISH:
        return Make<CryptoPP::Twofish>(encrypt, key, length);
    case BCS_RC5:
        return MakeRounds<CryptoPP::RC5>(encrypt, key, length, kRc5Rounds);
    default:
        // Transform turns the null into a plain false.
        return nullptr;
    }
}

} // namespace

// An unknown or negative type gives 0, which Transform and AlignLength read as no cipher.
uint32_t CBlockCipherSelector::BlockSize(int32_t cipherType) {
    return cipherType >= 0 && cipherType < static_cast<int32_t>(std::size(kCiphers))
               ? kCiphers[cipherType].blockSize
               : 0;
}

// Gives bytes for a code that names bits, such as 448 / 8 = 56. An unknown code gives 0, and
// SetKey then takes no key.
uint32_t CBlockCipherSelector::KeyBytes(int32_t keyCode) {
    switch (keyCode) {
    case BCS_KEY_128:
        return 16;
    case BCS_KEY_192:
        return 24;
    case BCS_KEY_256:
        return 32;
    case BCS_KEY_448:
        return 56;
    default:
        return 0;
    }
}

CBlockCipherSelector::CBlockCipherSelector() = default;

CBlockCipherSelector::~CBlockCipherSelector() {
    m_key.Free(true);
    m_data.Free(false);
}

// Only stores the two codes; a key already set is neither checked nor cut to fit. They have to
// suit each other, since a cipher may take one length only: BCS_DES_EDE3 needs 24 bytes and so
// BCS_KEY_192.
void CBlockCipherSelector::SetParams(int32_t cipherType, int32_t keyCode) {
    m_nCipherType = cipherType;
    m_nKeyCode = keyCode;
}

void CBlockCipherSelector::SetKey(const CByteBuffer& source) {
    const uint32_t n = KeyBytes(m_nKeyCode);
    // Too few bytes would leave zero bytes in the key: better no key (and no encryption)
    // than a key the caller never gave.
    if (n == 0 || source.GetLength() < n) return;
    // Only the first n bytes count: with BCS_KEY_256, a source of 40 bytes gives a key from its
    // first 32. A source refused above leaves an earlier key in place.
    m_key.Write(n, source.GetData(), 0);
}

void CBlockCipherSelector::SetData(const CByteBuffer& data) {
    m_data.Assign(data);
}

// The input and out must be different buffers, since out is emptied before the input is read. No
// input is a success with an empty result.
bool CBlockCipherSelector::Transform(const CByteBuffer& input, CByteBuffer& out, bool encrypt) const {
    out.Free(false);
    const uint32_t b = BlockSize(m_nCipherType);
    if (b == 0 || m_key.GetLength() == 0) return false;
    const std::unique_ptr<CryptoPP::BlockTransformation> cipher =
        MakeCipher(m_nCipherType, encrypt, m_key.GetData(), m_key.GetLength());
    // The loops below step by the table's block size, so it has to be the one the cipher really
    // works with.
    if (!cipher || cipher->BlockSize() != b) return false;

    const uint32_t n = input.GetLength();
    // Rounds up: 20 bytes with a block size of 16 give 1 + 1 = 2 blocks, so 32 bytes of output.
    const uint32_t blocks = n / b + (n % b ? 1 : 0);
    // Rounding up can pass the 32-bit range: 0xFFFFFFF8 bytes in blocks of 16 would need
    // 0x100000000. The product is therefore formed in 64 bits.
    if (uint64_t{blocks} * b > 0xFFFFFFFFu) return false;
    if (blocks == 0) return true;
    if (!out.Allocate(blocks * b, true)) return false;

    const BYTE* in = input.GetData();
    BYTE* dst = out.GetData();
    const uint32_t whole = n / b;
    for (uint32_t i = 0; i < whole; ++i)
        cipher->ProcessBlock(in + size_t{i} * b, dst + size_t{i} * b);
    if (whole < blocks) {
        // The last block is transformed whole, its tail filled with zero bytes.
        BYTE last[16] = {};
        // For 20 bytes in blocks of 16 this copies 4 and leaves 12 zero. The array fits because no
        // block in the table is larger than 16.
        std::memcpy(last, in + size_t{whole} * b, n - whole * b);
        cipher->ProcessBlock(last, dst + size_t{whole} * b);
        // The block may hold plaintext; explicit_bzero is not optimized away as a plain memset
        // could be.
        explicit_bzero(last, sizeof last);
    }
    return out.GetLength() == blocks * b;
}

bool CBlockCipherSelector::Encrypt(CByteBuffer& out) {
    return Transform(m_data, out, true);
}

bool CBlockCipherSelector::Decrypt(const CByteBuffer& input, CByteBuffer& out) {
    return Transform(input, out, false);
}

bool CBlockCipherSelector::DecryptAndCompare(const CByteBuffer& input, const CByteBuffer& expected) {
    CByteBuffer plain(0, true);
    // The decrypted text may be longer because of the zero fill, so only a shorter one is refused.
    // With 20 expected bytes and 32 decrypted, the first 20 are compared.
    if (!Decrypt(input, plain) || plain.GetLength() < expected.GetLength()) return false;
    return expected.GetLength() == 0 ||
           std::memcmp(plain.GetData(), expected.GetData(), expected.GetLength()) == 0;
}

void CBlockCipherSelector::AlignLength(uint32_t& length) const {
    const uint32_t b = BlockSize(m_nCipherType);
    if (b == 0) return;
    // With a block size of 16, a length of 20 grows by 12 to 32, the size Transform produces; 32
    // stays as it is.
    if (length % b) length += b - length % b;
}

bool CBlockCipherSelector::DeriveKey(const CByteBuffer& password, const CByteBuffer& salt,
                                     uint32_t iterations, bool md5, CByteBuffer& out) {
    out.Free(false);
    // A salt that is too short is refused with out already empty. Of a longer one only the first
    // kSaltLength bytes are used, in both branches.
    if (salt.GetLength() < kSaltLength) return false;
    CByteBuffer derived(kDerivedKeyLength, true);
    if (derived.GetLength() != kDerivedKeyLength) return false;
    // An iteration count below 1 gives the first HMAC round, as one iteration does.
    const unsigned rounds = iterations ? iterations : 1;
    const BYTE* pw = password.GetData();
    if (md5) {
        // The legacy client's exchanged form: keys derived this way elsewhere must match.
        pbkdf2HmacMd5(pw, password.GetLength(), salt.GetData(), kSaltLength, static_cast<int>(rounds),
                      derived.GetData(), kDerivedKeyLength);
    } else {
        // The 0 is the purpose byte of the library's general derivation interface, which PBKDF2
        // does not use.
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1>().DeriveKey(derived.GetData(), kDerivedKeyLength, 0, pw,
                                                                password.GetLength(), salt.GetData(),
                                                                kSaltLength, rounds);
    }
    return out.Write(kDerivedKeyLength, derived.GetData(), 0);
}
