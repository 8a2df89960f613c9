/*
 * Opens and creates the 512-byte header of a legacy volume and gives back a context keyed for its
 * sectors. Opening takes the family from the magic, walks the packets, checks the password against
 * a stored value, decrypts the key material and installs it; label, serial number and geometry
 * gather in a separate image that replaces the header at the very end. Creating draws salt and key
 * material from the random pool, seals the material under the password and lays the packets out at
 * fixed offsets which the same walk can read. A setup record carries password, salt and material
 * through one operation, while the context keeps what is needed afterwards.
 */
#include "legacy/header.h"

#include "legacy/format.h"
#include "legacy/md5.h"
#include "legacy/random_pool.h"
#include "legacy/secret_memory.h"
#include "volume/hashes.h"
#include "volume/secure_wipe.h"

#include <cstring>
#include <ctime>

namespace {

// Derived for the block ciphers: the front keys the cipher that seals the key material, and bytes
// 254 and 255 serve as the password check.
constexpr size_t kDerivedBytes = 256;
// The iteration counts apply to new headers only; opening uses the count stored in the key packet.
constexpr int kMdcIterations = 200;
constexpr int kBlockIterations = 1000;
constexpr size_t kMdcMaterial = 128;
constexpr size_t kBlockMaterial = 288;
// Exact body lengths. MDC: cipher 2 + iterations 2 + salt 20 + material 128 + check 2 = 154. Block
// ciphers: 2 + 2 + 20 + 288 + 2, and 2 more for the PRF selector = 316.
constexpr uint16_t kKeyPacketMdc = 154;
constexpr uint16_t kKeyPacketBlock = 316;
// Holds for created headers, whose volume packet has no label: magic 4 + volume packet 16 + packet
// head 4 + 24 bytes of cipher, iterations and salt = 48. A header with a label has its material
// further on.
constexpr int32_t kKeyMaterialOffset = 48;
// The packets after the magic: a 16-bit tag and a 16-bit length before each body; tag 0 ends
// them. The geometry packet's body is a 16-bit layout number (1, the only one) and 25 bytes.
enum PacketTag : uint16_t { kEndOfPackets = 0, kVolumePacket = 1, kKeyPacket = 2, kGeometryPacket = 3 };
constexpr uint16_t kGeometryPacketLength = 27;
constexpr uint16_t kGeometryLayout = 1;

// The order is shared with the types table in legacyHeaderType and the indexes in
// legacyHeaderPutMagic; change all three together. Four bytes are compared and copied, without the
// terminator.
const char* const kMagics[] = {"CAV ", "SFS1", "HV10"};

// Wipes as the rest of the core does: 0xFF, then zeros.
void Wipe(void* p, size_t n) {
    hv::SecureFill(p, 0xFF, n);
    hv::SecureFill(p, 0, n);
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}
// Boot sector fields are little-endian while the packets are big-endian: 512 in two bytes becomes
// 00 02 here and 02 00 in a packet.
void PutLe(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool MdcFamily(int32_t type) {
    return type == LEGACY_VOLUME_CAV || type == LEGACY_VOLUME_SFS;
}

// The block cipher test is a range, so the ids from LEGACY_CIPHER_TRIPLEDES to LEGACY_CIPHER_CAST
// must stay contiguous. An unknown volume type allows no cipher.
bool CipherAllowed(int32_t type, int32_t cipher) {
    if (MdcFamily(type)) return cipher == LEGACY_CIPHER_NONE || cipher == LEGACY_CIPHER_MDCSHA;
    return type == LEGACY_VOLUME_HV10 && cipher >= LEGACY_CIPHER_TRIPLEDES && cipher <= LEGACY_CIPHER_CAST;
}

// Every selector other than kLegacyPrfSha1 takes the MD5 branch, so callers reject unknown values
// beforehand. The record must already hold password, salt and iterations, and derived must have
// room for 256 bytes.
void Derive(int32_t prf, const LegacyKeySetupRecord* record, uint8_t* derived) {
    if (prf == kLegacyPrfSha1)
        DeriveKeySha1(record->password, static_cast<size_t>(record->passwordLength), record->salt,
                      sizeof record->salt, record->iterations, derived, kDerivedBytes);
    else
        pbkdf2HmacMd5(record->password, static_cast<size_t>(record->passwordLength), record->salt,
                      sizeof record->salt, record->iterations, derived, kDerivedBytes);
}

// Needs cipherId to be final, since the choice is made once and stored as function pointers. Every
// id other than the two named ones is treated as a block cipher.
void InstallOperations(LegacyKeyContext* context) {
    if (context->cipherId == LEGACY_CIPHER_MDCSHA) {
        context->encryptSectors = mdcEncryptSectors;
        context->decryptSectors = mdcDecryptSectors;
    } else if (context->cipherId == LEGACY_CIPHER_NONE) {
        context->encryptSectors = sectorsNoOp;
        context->decryptSectors = sectorsNoOp;
        std::memset(context->ivArea, 0, sizeof context->ivArea);
        std::memset(context->keySchedule, 0, sizeof context->keySchedule);
    } else {
        context->encryptSectors = cbcEncryptSectors;
        context->decryptSectors = cbcDecryptSectors;
    }
}

// Keys the context with the family-4 plain key material: the sector key from byte 32 on,
// the IV area from bytes 0..31.
void InstallBlockKey(LegacyKeyContext* context, const uint8_t* plain) {
    // This replaces whatever schedule the context held. While a header is opened or created, that
    // is the schedule of the password-derived key, which must have finished its work on the key
    // material by now.
    cipherScheduleKey(context->cipherId, plain + 32, context->keySchedule);
    std::memcpy(context->ivArea, plain, kLegacyIvAreaSize);
}

// The 25 geometry bytes of the SFS header (big-endian) and where each field goes in a boot
// sector (little-endian).
struct GeometryField {
    int bytes;
    int bootOffset;
};
// The widths add up to 25 bytes. The order is that of the packet and must match the values array
// in legacyHeaderCreate entry by entry.
const GeometryField kGeometry[] = {{2, 11}, {1, 13}, {2, 14}, {1, 16}, {2, 17}, {2, 19},
                                   {1, 21}, {2, 22}, {2, 24}, {2, 26}, {4, 28}, {4, 32}};

void MdcGeometry(const LegacyKeyContext* context, uint8_t* geometry, bool encrypt) {
    // The cipher runs on copies of the IV and key words, so the context's own stay as they are for
    // the sector operations; the copies are wiped before returning.
    uint32_t chain[5], key[16];
    std::memcpy(chain, context->ivArea, sizeof chain);
    std::memcpy(key, context->keySchedule, sizeof key);
    if (encrypt)
        mdcEncrypt(chain, key, geometry, 25);
    else
        mdcDecrypt(chain, key, geometry, 25);
    hv::SecureWipeObject(chain);
    hv::SecureWipeObject(key);
}

// The packet walk's cursor: every read is checked against the end of the header.
struct Reader {
    const uint8_t* header;
    size_t pos;
    // Comparing n with the space left, not pos + n with the size, avoids overflow, and the first
    // test keeps the unsigned subtraction from wrapping. At pos 508, four bytes fit and five do
    // not.
    bool Fits(size_t n) const { return pos <= kLegacyHeaderSize && n <= kLegacyHeaderSize - pos; }
};

// The volume packet: the label and the serial number (the creation time) of the boot image.
int ReadVolumePacket(const uint8_t* body, size_t length, uint8_t* image) {
    // The label length at body + 2 may be read only once four bytes are known to be there.
    if (length < 4) return LEGACY_HEADER_MALFORMED;
    const size_t n = Be16(body + 2);
    // Twelve bytes surround the label: two unread, two of label length, four of serial number and
    // four unread. A five-byte label needs a length of 17 and puts the serial number at body + 9.
    if (length != n + 12) return LEGACY_HEADER_MALFORMED;
    if (n == 0)
        std::memset(image + 43, ' ', 11);
    else
        std::memcpy(image + 43, body + 4, n < 11 ? n : 11);
    // Offsets 39 and 43 are the serial number and label fields of a FAT12/FAT16 boot sector. A
    // label longer than 11 bytes is cut to the field, and a shorter one leaves the rest of the
    // field untouched.
    PutLe(image + 39, Be32(body + 4 + n), 4);
    return LEGACY_HEADER_OK;
}

// A block cipher's key packet: the key derived from the password opens the stored key
// material, which keys the context. `materialOffset` is where that material lies in the header.
int OpenBlockKey(const uint8_t* body, size_t material, uint16_t stored, size_t materialOffset,
                 LegacyKeyContext* context, LegacyKeySetupRecord* record) {
    const int32_t cipher = context->cipherId;
    // The selector is the last field of the packet, at 26 + 288 = 314, just behind the check value
    // at 312.
    const int32_t prf = Be16(body + 26 + material);
    if (prf != kLegacyPrfSha1 && prf != kLegacyPrfMd5) return LEGACY_HEADER_MALFORMED;
    LegacySecretBlock derived(kDerivedBytes);
    if (!derived) return LEGACY_HEADER_NO_MEMORY;
    Derive(prf, record, derived.data());
    // Byte 254 is the low half: derived bytes 34 12 (hex) give 0x1234, which the header stores
    // big-endian as 12 34. SealBlockMaterial builds the value the same way, so both must change
    // together.
    const uint16_t check = static_cast<uint16_t>(derived.data()[254] | derived.data()[255] << 8);
    if (check != stored) return LEGACY_HEADER_WRONG_PASSWORD;
    // The context's schedule serves first for the derived key. The 288 bytes are then decrypted as
    // 36 separate blocks of eight bytes, and InstallBlockKey below puts the volume's own key in
    // its place.
    cipherScheduleKey(cipher, derived.data(), context->keySchedule);
    std::memcpy(record->plainKeyMaterial, record->encryptedKeyMaterial, kBlockMaterial);
    for (size_t b = 0; b < kBlockMaterial; b += 8)
        cipherDecryptBlock(cipher, record->plainKeyMaterial + b, context->keySchedule);
    // Material, salt, iterations and PRF are kept so that legacyKeyMaterialSeal can later seal the
    // same key under another password without the header.
    std::memcpy(context->plainKeyMaterial, record->plainKeyMaterial, kBlockMaterial);
    std::memcpy(context->salt, record->salt, sizeof context->salt);
    // Taken from the walk and not from kKeyMaterialOffset, because a label shifts the packet: with
    // five label bytes the material starts at 53 instead of 48.
    context->keyMaterialOffset = static_cast<int32_t>(materialOffset);
    context->prfSelector = prf;
    context->iterations = record->iterations;
    InstallBlockKey(context, record->plainKeyMaterial);
    return LEGACY_HEADER_OK;
}

// The key packet: the cipher, the salt and iterations, and the key material sealed under the
// password, with its check value.
int OpenKeyPacket(const uint8_t* body, size_t length, size_t bodyOffset, LegacyKeyContext* context,
                  LegacyKeySetupRecord* record) {
    const bool mdc = MdcFamily(context->volumeType);
    // The exact length makes all the fixed offsets read below lie inside the body, which
    // OpenPackets has already checked against the header's end. The context's volumeType must be
    // set before this call, as it decides both length and allowed ciphers.
    if (length != (mdc ? kKeyPacketMdc : kKeyPacketBlock)) return LEGACY_HEADER_MALFORMED;
    const int32_t cipher = Be16(body);
    if (!CipherAllowed(context->volumeType, cipher)) return LEGACY_HEADER_MALFORMED;
    context->cipherId = cipher;
    record->iterations = Be16(body + 2);
    std::memcpy(record->salt, body + 4, sizeof record->salt);
    const size_t material = mdc ? kMdcMaterial : kBlockMaterial;
    std::memcpy(record->encryptedKeyMaterial, body + 24, material);
    const uint16_t stored = Be16(body + 24 + material);
    if (!mdc) return OpenBlockKey(body, material, stored, bodyOffset + 24, context, record);
    if (cipher == LEGACY_CIPHER_MDCSHA) {
        // The setup decrypts into the plain slot and computes the check value in one go; the key
        // is installed only once that value matches. With LEGACY_CIPHER_NONE there is no key, so
        // the password is not consulted.
        mdcKeySetup(record, false);
        if (static_cast<uint16_t>(record->checkValue) != stored) return LEGACY_HEADER_WRONG_PASSWORD;
        mdcInstallKey(context, record);
    }
    return LEGACY_HEADER_OK;
}

// The geometry packet, encrypted under the key packet's key, becomes the boot image's
// geometry fields and signature.
int ReadGeometryPacket(const uint8_t* body, size_t length, const LegacyKeyContext* context, uint8_t* image) {
    if (length != kGeometryPacketLength || Be16(body) != kGeometryLayout) return LEGACY_HEADER_MALFORMED;
    uint8_t geometry[25];
    std::memcpy(geometry, body + 2, sizeof geometry);
    // Only the 25 field bytes are encrypted; the layout number before them is in the clear and
    // could be tested first.
    if (context->cipherId != LEGACY_CIPHER_NONE) MdcGeometry(context, geometry, false);
    const uint8_t* field = geometry;
    for (const auto& g : kGeometry) {
        // Each field is gathered big-endian and stored little-endian: 02 00 in the packet is 512
        // and lands at offset 11 as 00 02.
        uint32_t v = 0;
        for (int i = 0; i < g.bytes; ++i)
            v = v << 8 | field[i];
        PutLe(image + g.bootOffset, v, g.bytes);
        field += g.bytes;
    }
    // The fixed bytes of a FAT boot sector: a short jump over the parameter fields (2 + 0x3C =
    // 62), the mark at 38 saying that serial number and label follow, and the closing 55 AA.
    image[0] = 0xEB;
    image[1] = 0x3C;
    image[2] = 0x90;
    image[38] = 0x29;
    image[510] = 0x55;
    image[511] = 0xAA;
    return LEGACY_HEADER_OK;
}

// Walks the header's packets (tag, length, body) up to the zero tag: one volume packet at
// most, exactly one key packet, and one geometry packet at most after it.
int OpenPackets(uint8_t* header, LegacyKeyContext* context, LegacyKeySetupRecord* record, uint8_t* image) {
    // The walk starts behind the four magic bytes. Each turn moves at least four bytes on, so it
    // ends at a zero tag or at the header's end.
    Reader r{header, 4};
    int volumePackets = 0, keyPackets = 0, geometryPackets = 0;
    if (!r.Fits(2)) return LEGACY_HEADER_MALFORMED;
    uint16_t tag = Be16(header + r.pos);
    // A header whose first tag is zero has no packets and is refused at once.
    if (tag == kEndOfPackets) return LEGACY_HEADER_MALFORMED;
    while (tag != kEndOfPackets) {
        if (!r.Fits(4)) return LEGACY_HEADER_MALFORMED;
        const size_t length = Be16(header + r.pos + 2);
        r.pos += 4;
        if (!r.Fits(length)) return LEGACY_HEADER_MALFORMED;
        const uint8_t* body = header + r.pos;
        // Unknown tags, repeated packets and a geometry packet before the key packet leave this
        // value as it is, and so end the walk as malformed.
        int opened = LEGACY_HEADER_MALFORMED;
        switch (tag) {
        case kVolumePacket:
            if (++volumePackets == 1) opened = ReadVolumePacket(body, length, image);
            break;
        case kKeyPacket:
            // The body's offset from the start of the header goes along so that the key material's
            // place can be recorded.
            if (++keyPackets == 1) opened = OpenKeyPacket(body, length, r.pos, context, record);
            break;
        case kGeometryPacket:
            // The geometry is encrypted under the key packet's key: that packet comes first.
            if (++geometryPackets == 1 && keyPackets != 0) opened = ReadGeometryPacket(body, length, context, image);
            break;
        default:
            break;
        }
        if (opened != LEGACY_HEADER_OK) return opened;
        r.pos += length;
        // The end tag is required as well: a last body that leaves fewer than two bytes in the
        // header is malformed.
        if (!r.Fits(2)) return LEGACY_HEADER_MALFORMED;
        tag = Be16(header + r.pos);
    }
    // Without its key packet a header would open under any password.
    if (keyPackets != 1) return LEGACY_HEADER_MALFORMED;
    // The cipher id comes from the key packet, so the operations can be chosen only after the
    // walk.
    InstallOperations(context);
    return LEGACY_HEADER_OK;
}

// The key material a pool read gives, or false.
bool RandomFill(uint8_t* out, int length) {
    return randomPoolRead(out, length) == 0;
}

} // namespace

int32_t legacyHeaderType(const uint8_t magic[4]) {
    static const int32_t types[] = {LEGACY_VOLUME_CAV, LEGACY_VOLUME_SFS, LEGACY_VOLUME_HV10};
    for (int i = 0; i < 3; ++i)
        if (std::memcmp(magic, kMagics[i], 4) == 0) return types[i];
    return LEGACY_VOLUME_UNKNOWN;
}

void legacyHeaderPutMagic(uint8_t* buffer, int32_t volumeType) {
    switch (volumeType) {
    case LEGACY_VOLUME_CAV:
        std::memcpy(buffer, kMagics[0], 4);
        break;
    case LEGACY_VOLUME_SFS:
        std::memcpy(buffer, kMagics[1], 4);
        break;
    case LEGACY_VOLUME_HV10:
        std::memcpy(buffer, kMagics[2], 4);
        break;
    default:
        break;
    }
}

LegacyKeyContext* keyContextAlloc() {
    auto* context = static_cast<LegacyKeyContext*>(legacySecretAlloc(sizeof(LegacyKeyContext)));
    // Zeroed memory would read as cipher 0, the unencrypted case; -1 marks a context that has no
    // cipher yet.
    if (context) context->cipherId = -1;
    return context;
}

void keyContextFree(LegacyKeyContext* context) {
    legacySecretFree(context, sizeof(LegacyKeyContext));
}

LegacyKeySetupRecord* keySetupAlloc() {
    return static_cast<LegacyKeySetupRecord*>(legacySecretAlloc(sizeof(LegacyKeySetupRecord)));
}

void keySetupFree(LegacyKeySetupRecord* record) {
    legacySecretFree(record, sizeof(LegacyKeySetupRecord));
}

void keySetupSetPassword(LegacyKeySetupRecord* record, const char* password, int length) {
    // Lengths are forced into 0..100: -1 becomes 0 and 130 becomes 100. With length 0 the password
    // pointer is not read and may be null.
    if (length < 0) length = 0;
    if (length > static_cast<int>(kLegacyPasswordMax)) length = static_cast<int>(kLegacyPasswordMax);
    record->passwordLength = length;
    // Clearing the whole field first leaves no tail of a longer earlier password, and the bytes
    // after the password are zeros.
    Wipe(record->password, sizeof record->password);
    if (length > 0) std::memcpy(record->password, password, static_cast<size_t>(length));
}

void mdcKeySetup(LegacyKeySetupRecord* record, bool encrypt) {
    // The buffer starts with the password length, big-endian, then the password, then zeros: "abc"
    // gives 00 03 61 62 63 00 and so on. Lengths set by keySetupSetPassword stay below 254, so the
    // modulo leaves them unchanged.
    uint8_t b[256] = {};
    uint32_t v[5], x[16] = {};
    const int length = record->passwordLength;
    PutBe16(b, static_cast<uint32_t>(length));
    std::memcpy(b + 2, record->password, static_cast<size_t>(length % 254));
    std::memcpy(v, record->salt, sizeof v);
    // When encrypting, the caller must already have copied the plain material into the encrypted
    // slot. When decrypting, the encrypted slot is copied first and keeps its contents.
    uint8_t* material = encrypt ? record->encryptedKeyMaterial : record->plainKeyMaterial;
    if (!encrypt) std::memcpy(material, record->encryptedKeyMaterial, kMdcMaterial);
    // The MDC routines work on 32-bit words, so buffer, salt and material are swapped from their
    // stored byte order; the material is swapped back at the end to stand as in the header.
    wordsSwapBytes(b, sizeof b);
    wordsSwapBytes(v, sizeof v);
    wordsSwapBytes(material, kMdcMaterial);
    // Each round encrypts the whole buffer in place, with the salt words as the starting chain and
    // an all-zero first key; the first 64 bytes of the result are the next round's key. After the
    // last round the chain and key words process the material.
    for (int i = 0; i < record->iterations; ++i) {
        mdcEncrypt(v, x, b, sizeof b);
        std::memcpy(x, b, sizeof x);
    }
    if (encrypt)
        mdcEncrypt(v, x, material, kMdcMaterial);
    else
        mdcDecrypt(v, x, material, kMdcMaterial);
    // The check value is the low 16 bits of the buffer's last word. It depends on password, salt
    // and iterations but not on the material, so sealing and opening arrive at the same value.
    uint32_t last;
    std::memcpy(&last, b + 252, 4);
    record->checkValue = static_cast<int32_t>(last & 0xFFFF);
    Wipe(b, sizeof b);
    Wipe(v, sizeof v);
    Wipe(x, sizeof x);
    last = 0;
    wordsSwapBytes(material, kMdcMaterial);
}

void mdcInstallKey(LegacyKeyContext* context, const LegacyKeySetupRecord* record) {
    // Of the 128 bytes, 0..19 become the IV words and 20..83 the key words; 84..127 are not used
    // here. The swap is needed because mdcKeySetup leaves the material in byte order.
    std::memcpy(context->ivArea, record->plainKeyMaterial, 20);
    std::memcpy(context->keySchedule, record->plainKeyMaterial + 20, 64);
    wordsSwapBytes(context->ivArea, 20);
    wordsSwapBytes(context->keySchedule, 64);
}

LegacyKeyContext* keyContextNewMdc(int32_t cipherId, const char* password, int length,
                                   LegacyKeySetupRecord* record) {
    LegacyKeyContextOwner context(keyContextAlloc());
    if (!context) return nullptr;
    context->cipherId = cipherId;
    // With LEGACY_CIPHER_NONE the record is not touched and no random bytes are drawn. The volume
    // type is left to the caller in either case.
    if (cipherId == LEGACY_CIPHER_MDCSHA) {
        keySetupSetPassword(record, password, length);
        record->iterations = kMdcIterations;
        if (!RandomFill(record->salt, sizeof record->salt) ||
            !RandomFill(record->plainKeyMaterial, static_cast<int>(kMdcMaterial)))
            return nullptr;
        // mdcKeySetup encrypts in place, so the encrypted slot gets a copy and the plain slot
        // survives for mdcInstallKey.
        std::memcpy(record->encryptedKeyMaterial, record->plainKeyMaterial, kMdcMaterial);
        mdcKeySetup(record, true);
        mdcInstallKey(context.get(), record);
    }
    InstallOperations(context.get());
    return context.release();
}

// The record's plain key material encrypted under its password into the encrypted slot,
// with the check value; `schedule` is scratch for the derived key's schedule.
static void SealBlockMaterial(int32_t cipherId, int32_t prfSelector, LegacyKeySetupRecord* record, uint8_t* derived,
                              uint8_t* schedule) {
    // Encryption works on the copy, because the plain material is still needed to key the context.
    // Password, salt, iterations and plain material must be in the record beforehand.
    std::memcpy(record->encryptedKeyMaterial, record->plainKeyMaterial, kBlockMaterial);
    Derive(prfSelector, record, derived);
    record->checkValue = derived[254] | derived[255] << 8;
    cipherScheduleKey(cipherId, derived, schedule);
    for (size_t b = 0; b < kBlockMaterial; b += 8)
        cipherEncryptBlock(cipherId, record->encryptedKeyMaterial + b, schedule);
}

LegacyKeyContext* keyContextNewBlock(int32_t cipherId, int32_t prfSelector, const char* password, int length,
                                     LegacyKeySetupRecord* record) {
    LegacyKeyContextOwner context(keyContextAlloc());
    if (!context) return nullptr;
    LegacySecretBlock derived(kDerivedBytes);
    if (!derived) return nullptr;
    context->cipherId = cipherId;
    keySetupSetPassword(record, password, length);
    record->iterations = kBlockIterations;
    // A read gives at most 256 bytes: the last 32 of the 288 come from a second read.
    if (!RandomFill(record->salt, sizeof record->salt) || !RandomFill(record->plainKeyMaterial, 256) ||
        !RandomFill(record->plainKeyMaterial + 256, static_cast<int>(kBlockMaterial - 256)))
        return nullptr;
    // The context's schedule is lent as scratch and afterwards holds the password-derived key's
    // schedule, so InstallBlockKey has to follow.
    SealBlockMaterial(cipherId, prfSelector, record, derived.data(), context->keySchedule);
    InstallBlockKey(context.get(), record->plainKeyMaterial);
    std::memcpy(context->plainKeyMaterial, record->plainKeyMaterial, kBlockMaterial);
    std::memcpy(context->salt, record->salt, sizeof context->salt);
    context->keyMaterialOffset = kKeyMaterialOffset;
    context->iterations = record->iterations;
    context->prfSelector = prfSelector;
    InstallOperations(context.get());
    return context.release();
}

int legacyHeaderOpen(uint8_t header[kLegacyHeaderSize], const char* password, int32_t* volumeType,
                     LegacyKeyContext** context) {
    *context = nullptr;
    LegacyKeyContextOwner c(keyContextAlloc());
    LegacyKeySetupOwner record(keySetupAlloc());
    LegacySecretBlock image(kLegacyHeaderSize);
    if (!c || !record || !image) return LEGACY_HEADER_NO_MEMORY;
    keySetupSetPassword(record.get(), password, password ? static_cast<int>(std::strlen(password)) : 0);
    // Set before the walk, which depends on it for the key packet's length and ciphers. The caller
    // learns the type even when opening then fails, for example on a wrong password.
    c->volumeType = legacyHeaderType(header);
    *volumeType = c->volumeType;
    if (c->volumeType == LEGACY_VOLUME_UNKNOWN) return LEGACY_HEADER_MALFORMED;
    const int result = OpenPackets(header, c.get(), record.get(), image.data());
    if (result != LEGACY_HEADER_OK) return result;
    // From here on the packets, sealed key material included, are gone from the caller's buffer;
    // keyMaterialOffset refers to the header as it was read.
    std::memcpy(header, image.data(), kLegacyHeaderSize);
    *context = c.release();
    return LEGACY_HEADER_OK;
}

int legacyHeaderCreate(const LegacyFormatParams* params, uint8_t header[kLegacyHeaderSize], int32_t volumeType,
                       int32_t cipherId, const char* password, int32_t prfSelector, LegacyKeyContext** context) {
    *context = nullptr;
    // The PRF selector matters only for HV10, and the geometry packet needs params only for SFS;
    // both are settled before anything is allocated or written.
    if (!CipherAllowed(volumeType, cipherId) ||
        (volumeType == LEGACY_VOLUME_HV10 && prfSelector != kLegacyPrfSha1 && prfSelector != kLegacyPrfMd5) ||
        (volumeType == LEGACY_VOLUME_SFS && !params))
        return LEGACY_HEADER_MALFORMED;
    LegacyKeySetupOwner owned(keySetupAlloc());
    LegacyKeySetupRecord* record = owned.get();
    if (!record) return LEGACY_HEADER_NO_MEMORY;
    const int length = password ? static_cast<int>(std::strlen(password)) : 0;
    const bool mdc = MdcFamily(volumeType);
    LegacyKeyContext* c = mdc ? keyContextNewMdc(cipherId, password, length, record)
                              : keyContextNewBlock(cipherId, prfSelector, password, length, record);
    if (!c) return LEGACY_HEADER_NO_MEMORY;
    // The creating functions do not set the type, and legacyKeyMaterialSeal refuses a context
    // without it. Nothing below can fail, so the plain pointer needs no owner.
    c->volumeType = volumeType;

    // The zeros also supply values that are not written later: the label length at bytes 10 and
    // 11, and the end tag behind the last packet, at 178 for CAV, 340 for HV10 and 209 for SFS.
    std::memset(header, 0, kLegacyHeaderSize);
    legacyHeaderPutMagic(header, volumeType);
    // The volume packet: no label, the creation time twice (the time the formatter writes as serial).
    const uint32_t now = params ? static_cast<uint32_t>(params->creationTime) : static_cast<uint32_t>(time(nullptr));
    PutBe16(header + 4, kVolumePacket);
    PutBe16(header + 6, 12);
    PutBe32(header + 12, now);
    PutBe32(header + 16, now);
    // The key packet: a cipher-0 header carries zeros after its cipher id.
    const size_t material = mdc ? kMdcMaterial : kBlockMaterial;
    PutBe16(header + 20, kKeyPacket);
    PutBe16(header + 22, mdc ? kKeyPacketMdc : kKeyPacketBlock);
    PutBe16(header + 24, static_cast<uint32_t>(cipherId));
    if (cipherId != LEGACY_CIPHER_NONE) {
        PutBe16(header + 26, static_cast<uint32_t>(record->iterations));
        std::memcpy(header + 28, record->salt, sizeof record->salt);
        std::memcpy(header + kKeyMaterialOffset, record->encryptedKeyMaterial, material);
        PutBe16(header + kKeyMaterialOffset + material, static_cast<uint32_t>(record->checkValue));
    }
    // At 48 + 288 + 2 = 338 the selector fills the last two bytes of the 316-byte body that starts
    // at 24.
    if (!mdc) PutBe16(header + kKeyMaterialOffset + material + 2, static_cast<uint32_t>(prfSelector));
    if (volumeType == LEGACY_VOLUME_SFS) {
        // The packet starts where the MDC key packet ends: 48 + 128 + 2 = 178, which is also 24 +
        // 154.
        uint8_t* p = header + kKeyMaterialOffset + material + 2;
        PutBe16(p, kGeometryPacket);
        PutBe16(p + 2, kGeometryPacketLength);
        PutBe16(p + 4, kGeometryLayout);
        // One value for each kGeometry entry, in the same order. The constant 1 is the reserved
        // sector count, the boot sector itself.
        const uint32_t values[] = {static_cast<uint32_t>(params->bytesPerSector),
                                   static_cast<uint32_t>(params->sectorsPerCluster),
                                   1,
                                   static_cast<uint32_t>(params->numberOfFats),
                                   static_cast<uint32_t>(params->rootEntries),
                                   static_cast<uint32_t>(params->totalSectors16),
                                   static_cast<uint32_t>(params->media),
                                   static_cast<uint32_t>(params->sectorsPerFat),
                                   static_cast<uint32_t>(params->sectorsPerTrack),
                                   static_cast<uint32_t>(params->heads),
                                   static_cast<uint32_t>(params->hiddenSectors),
                                   static_cast<uint32_t>(params->totalSectors32)};
        uint8_t* field = p + 6;
        for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
            for (int k = kGeometry[i].bytes - 1; k >= 0; --k)
                *field++ = static_cast<uint8_t>(values[i] >> (8 * k));
        }
        // Encrypted with the volume's key and not the password's, so the context must be keyed by
        // now; opening can read the fields only after the key packet.
        if (cipherId != LEGACY_CIPHER_NONE) MdcGeometry(c, p + 6, true);
    }
    *context = c;
    return LEGACY_HEADER_OK;
}

bool legacyKeyMaterialSeal(const LegacyKeyContext* context, const char* password,
                           uint8_t sealed[kLegacySealedMaterialSize]) {
    if (!context || context->volumeType != LEGACY_VOLUME_HV10 || !CipherAllowed(LEGACY_VOLUME_HV10, context->cipherId))
        return false;
    LegacyKeySetupOwner record(keySetupAlloc());
    LegacySecretBlock derived(kDerivedBytes);
    LegacySecretBlock schedule(kLegacyScheduleSize);
    if (!record || !derived || !schedule) return false;
    keySetupSetPassword(record.get(), password, password ? static_cast<int>(std::strlen(password)) : 0);
    // Iterations, salt and PRF stay those of the context because the 290 bytes returned do not
    // include them: a fresh salt would no longer match the one in the header. The volume key is
    // unchanged too, so sectors already written remain readable.
    record->iterations = context->iterations;
    std::memcpy(record->salt, context->salt, sizeof record->salt);
    std::memcpy(record->plainKeyMaterial, context->plainKeyMaterial, kBlockMaterial);
    // The derived key's schedule goes to a buffer of its own, since the context's schedule holds
    // the volume key for the sector operations.
    SealBlockMaterial(context->cipherId, context->prfSelector, record.get(), derived.data(), schedule.data());
    std::memcpy(sealed, record->encryptedKeyMaterial, kBlockMaterial);
    PutBe16(sealed + kBlockMaterial, static_cast<uint32_t>(record->checkValue));
    return true;
}
