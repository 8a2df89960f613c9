// Sector IVs, CBC with whitening, and the header-area and sector passes.
//
// Layout of the work: CBC encryption is a chain within one sector, but sectors are
// independent, so encryption of a run advances up to eight sectors side by side (block i
// of each in one multi-block cipher call). CBC decryption has no chain at all once the
// ciphertext is known, so it decrypts all blocks of a sector in one multi-block call.
// Both give exactly the block-by-block results. Nothing is allocated; the scratch that
// holds IVs, whitening and chaining values lives on the stack and is wiped on return.
#include <algorithm>
#include <cstring>

#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

namespace {

constexpr int kLanes = 8;
constexpr int kMaxBlock = 16;

// One to three ciphers applied to every block, with their schedules.
struct Cascade {
    int count = 0;
    int32_t ids[3] = {};
    const uint8_t* schedules[3] = {};
    int blockSize = 0;
};

const EncryptionAlgorithmEntry* Row(int32_t algorithmId) {
    if (algorithmId < 1 || algorithmId > ALGORITHM_COUNT) return nullptr;
    return &EncryptionAlgorithms[algorithmId];
}

Cascade SingleCipher(int32_t cipherId, const uint8_t* schedule) {
    Cascade c;
    const int32_t blockSize = GetCipherBlockSize(cipherId);
    if ((blockSize != 8 && blockSize != 16) || !CipherScheduleUsable(cipherId, schedule)) return c;
    c.count = 1;
    c.ids[0] = cipherId;
    c.schedules[0] = schedule;
    c.blockSize = blockSize;
    return c;
}

// The row's ciphers in row order, each with its schedule inside `schedules`.
Cascade WholeRow(const EncryptionAlgorithmEntry* row, const uint8_t* schedules) {
    Cascade c;
    for (int i = 0; i < 3 && row->ciphers[i]; ++i) {
        c.ids[i] = row->ciphers[i];
        c.schedules[i] = schedules;
        schedules += GetCipherScheduleSize(row->ciphers[i]);
        c.count = i + 1;
    }
    c.blockSize = c.count ? GetCipherBlockSize(c.ids[0]) : 0;
    if (c.blockSize != 8 && c.blockSize != 16) c.count = 0;
    // Every block through every cipher needs one block size; a row that mixes them (the
    // inner-CBC rows) is refused here rather than letting a 16-byte cipher run over 8-byte
    // blocks past the end of the buffer.
    for (int i = 1; i < c.count; ++i)
        if (GetCipherBlockSize(c.ids[i]) != c.blockSize) c.count = 0;
    for (int i = 0; i < c.count; ++i)
        if (!CipherScheduleUsable(c.ids[i], c.schedules[i])) c.count = 0;
    return c;
}

// Schedule of the i-th cipher of a row.
const uint8_t* ScheduleOf(const EncryptionAlgorithmEntry* row, int index, const uint8_t* schedules) {
    for (int i = 0; i < index; ++i)
        schedules += GetCipherScheduleSize(row->ciphers[i]);
    return schedules;
}

int CipherCount(const EncryptionAlgorithmEntry* row) {
    int n = 0;
    while (n < 3 && row->ciphers[n])
        ++n;
    return n;
}

// A cascade holds only ciphers of the table with schedules they run with (SingleCipher and
// WholeRow check both), so the block functions never refuse one of its blocks.
void EncryptBlocks(const Cascade& c, uint8_t* blocks, size_t count) {
    for (int i = 0; i < c.count; ++i)
        EncryptCipherBlocks(c.ids[i], blocks, count, c.schedules[i]);
}

void DecryptBlocks(const Cascade& c, uint8_t* blocks, size_t count) {
    for (int i = c.count - 1; i >= 0; --i)
        DecryptCipherBlocks(c.ids[i], blocks, count, c.schedules[i]);
}

inline void XorBlock(uint8_t* dst, const uint8_t* src, int blockSize) {
    uint64_t a, b;
    std::memcpy(&a, dst, 8);
    std::memcpy(&b, src, 8);
    a ^= b;
    std::memcpy(dst, &a, 8);
    if (blockSize == 16) {
        std::memcpy(&a, dst + 8, 8);
        std::memcpy(&b, src + 8, 8);
        a ^= b;
        std::memcpy(dst + 8, &a, 8);
    }
}

// The IV as bytes (little-endian words) and the whitening as a block-sized pattern: W0 and
// W1 on the first two words and, for 16-byte blocks, again on the third and fourth.
using IvBytes = CbcChainStart;

void ToBytes(const uint32_t* iv, const uint32_t* whitening, int blockSize, IvBytes& out) {
    for (int i = 0; i < blockSize / 4; ++i)
        hv::StoreLe32(out.iv + 4 * i, iv[i]);
    for (int i = 0; i < blockSize / 4; ++i)
        hv::StoreLe32(out.whitening + 4 * i, whitening[i & 1]);
}

// The IV words stay in registers; only the scratch they are written to (wiped by the
// caller) holds them in memory.
void SectorIvBytes(const uint8_t* ivSeed, uint64_t sector, int blockSize, IvBytes& out) {
    uint32_t iv[4], whitening[2];
    ComputeSectorIv(ivSeed, sector, blockSize, iv, whitening);
    ToBytes(iv, whitening, blockSize, out);
}

// The AES passes run fused on the CPU's AES instructions when it has them.
const AesSchedule* SingleAes(const Cascade& c) {
    return c.count == 1 && c.ids[0] == CIPHER_AES ? reinterpret_cast<const AesSchedule*>(c.schedules[0])
                                                  : nullptr;
}

// Serial CBC encryption of one chain. `chain` (one block) is the caller's scratch.
void CbcEncryptRun(const Cascade& c, uint8_t* data, uint64_t blocks, const IvBytes& v, uint8_t* chain) {
    const AesSchedule* aes = SingleAes(c);
    if (aes && AesCbcEncryptLanes(aes, data, 1, 0, blocks, &v)) return;
    const int b = c.blockSize;
    std::memcpy(chain, v.iv, b);
    for (uint64_t i = 0; i < blocks; ++i, data += b) {
        XorBlock(chain, data, b);
        EncryptBlocks(c, chain, 1);
        std::memcpy(data, chain, b);
        XorBlock(data, v.whitening, b);
    }
}

// CBC encryption of `lanes` chains of `blocks` blocks each, the chains `stride` bytes
// apart; `chains` holds kLanes blocks of scratch.
void CbcEncryptLanes(const Cascade& c, uint8_t* data, int lanes, size_t stride, uint64_t blocks,
                     const IvBytes* v, uint8_t* chains) {
    const AesSchedule* aes = SingleAes(c);
    if (aes && AesCbcEncryptLanes(aes, data, lanes, stride, blocks, v)) return;
    const int b = c.blockSize;
    for (int l = 0; l < lanes; ++l)
        std::memcpy(chains + l * b, v[l].iv, b);
    for (uint64_t i = 0; i < blocks; ++i) {
        for (int l = 0; l < lanes; ++l)
            XorBlock(chains + l * b, data + l * stride + i * b, b);
        EncryptBlocks(c, chains, static_cast<size_t>(lanes));
        for (int l = 0; l < lanes; ++l) {
            uint8_t* out = data + l * stride + i * b;
            std::memcpy(out, chains + l * b, b);
            XorBlock(out, v[l].whitening, b);
        }
    }
}

// CBC decryption in chunks of up to one sector: strip the whitening, keep the ciphertext
// as the chaining values, decrypt the chunk's blocks together, then XOR the chain in.
// `saved` holds SECTOR_SIZE bytes of scratch, `prev` one block.
void CbcDecryptRun(const Cascade& c, uint8_t* data, uint64_t blocks, const IvBytes& v, uint8_t* saved,
                   uint8_t* prev) {
    const AesSchedule* aes = SingleAes(c);
    if (aes && AesCbcDecrypt(aes, data, blocks, v)) return;
    const int b = c.blockSize;
    const uint64_t chunk = SECTOR_SIZE / b;
    std::memcpy(prev, v.iv, b);
    while (blocks) {
        const size_t n = static_cast<size_t>(std::min(blocks, chunk));
        for (size_t i = 0; i < n; ++i)
            XorBlock(data + i * b, v.whitening, b);
        std::memcpy(saved, data, n * b);
        DecryptBlocks(c, data, n);
        XorBlock(data, prev, b);
        for (size_t i = 1; i < n; ++i)
            XorBlock(data + i * b, saved + (i - 1) * b, b);
        std::memcpy(prev, saved + (n - 1) * b, b);
        data += n * b;
        blocks -= n;
    }
}

struct Scratch {
    IvBytes v[kLanes];
    uint8_t chains[kLanes * kMaxBlock];
    uint8_t saved[SECTOR_SIZE];
    uint8_t prev[kMaxBlock];
    ~Scratch() { hv::SecureWipe(this, sizeof(*this)); }
};

} // namespace

void ComputeSectorIv(const uint8_t* ivSeed, uint64_t sector, int32_t blockSize, uint32_t* ivOut,
                     uint32_t* whiteningOut) {
    if (blockSize != 8 && blockSize != 16) return;
    const uint32_t low = static_cast<uint32_t>(sector);
    const uint32_t high = static_cast<uint32_t>(sector >> 32);
    uint32_t t[8];
    for (int i = 0; i < 8; ++i)
        t[i] = hv::LoadLe32(ivSeed + 4 * i) ^ ((i & 1) ? high : low);
    if (blockSize == 8) {
        ivOut[0] = t[0];
        ivOut[1] = t[1];
        whiteningOut[0] = Crc32OfWord(t[5]) ^ Crc32OfWord(t[2]);
        whiteningOut[1] = Crc32OfWord(t[4]) ^ Crc32OfWord(t[3]);
    } else {
        for (int i = 0; i < 4; ++i)
            ivOut[i] = t[i];
        whiteningOut[0] = Crc32OfWord(t[4]) ^ Crc32OfWord(t[7]);
        whiteningOut[1] = Crc32OfWord(t[5]) ^ Crc32OfWord(t[6]);
    }
}

namespace {

Cascade PassCascade(int32_t algorithmId, int32_t cipherId, const uint8_t* schedules) {
    if (algorithmId == 0) return SingleCipher(cipherId, schedules);
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    return row ? WholeRow(row, schedules) : Cascade{};
}

// A pass that cannot run leaves neither the plaintext nor half-done work behind.
bool Refuse(uint8_t* data, uint64_t length) {
    hv::SecureWipe(data, static_cast<size_t>(length));
    return false;
}

// The passes of the sector functions, in encryption order: the whole row at once
// (outer CBC), or one pass per cipher. 0 when the row cannot be run.
int SectorPasses(int32_t algorithmId, const uint8_t* schedules, Cascade (&passes)[3]) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return 0;
    int count = 0;
    switch (row->mode) {
    case MODE_OUTER_CBC:
        passes[count++] = WholeRow(row, schedules);
        break;
    case MODE_CBC:
    case MODE_INNER_CBC:
        for (int i = 0, n = CipherCount(row); i < n; ++i)
            passes[count++] = SingleCipher(row->ciphers[i], ScheduleOf(row, i, schedules));
        break;
    default:
        return 0;
    }
    for (int p = 0; p < count; ++p)
        if (!passes[p].count) return 0;
    return count;
}

} // namespace

bool CbcEncryptWhitened(const uint32_t* iv, uint8_t* data, uint64_t length, const uint8_t* schedules,
                        const uint32_t* whitening, int32_t algorithmId, int32_t cipherId) {
    const Cascade c = PassCascade(algorithmId, cipherId, schedules);
    if (!c.count) return Refuse(data, length);
    Scratch s;
    ToBytes(iv, whitening, c.blockSize, s.v[0]);
    CbcEncryptRun(c, data, length / c.blockSize, s.v[0], s.chains);
    return true;
}

bool CbcDecryptWhitened(const uint32_t* iv, uint8_t* data, uint64_t length, const uint8_t* schedules,
                        const uint32_t* whitening, int32_t algorithmId, int32_t cipherId) {
    const Cascade c = PassCascade(algorithmId, cipherId, schedules);
    if (!c.count) return Refuse(data, length);
    Scratch s;
    ToBytes(iv, whitening, c.blockSize, s.v[0]);
    CbcDecryptRun(c, data, length / c.blockSize, s.v[0], s.saved, s.prev);
    return true;
}

bool EncryptHeaderArea(uint8_t* data, uint64_t length, const uint8_t* schedules, const uint32_t* iv,
                       const uint32_t* whitening, int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return Refuse(data, length);
    switch (row->mode) {
    case MODE_OUTER_CBC:
        return CbcEncryptWhitened(iv, data, length, schedules, whitening, algorithmId, 0);
    case MODE_CBC:
    case MODE_INNER_CBC:
        for (int i = 0, n = CipherCount(row); i < n; ++i)
            if (!CbcEncryptWhitened(iv, data, length, ScheduleOf(row, i, schedules), whitening, 0,
                                    row->ciphers[i]))
                return Refuse(data, length);
        return true;
    default:
        return Refuse(data, length);
    }
}

bool DecryptHeaderArea(uint8_t* data, uint64_t length, const uint8_t* schedules, const uint32_t* iv,
                       const uint32_t* whitening, int32_t algorithmId) {
    const EncryptionAlgorithmEntry* row = Row(algorithmId);
    if (!row) return Refuse(data, length);
    switch (row->mode) {
    case MODE_OUTER_CBC:
        return CbcDecryptWhitened(iv, data, length, schedules, whitening, algorithmId, 0);
    case MODE_CBC:
    case MODE_INNER_CBC:
        for (int i = CipherCount(row) - 1; i >= 0; --i)
            if (!CbcDecryptWhitened(iv, data, length, ScheduleOf(row, i, schedules), whitening, 0,
                                    row->ciphers[i]))
                return Refuse(data, length);
        return true;
    default:
        return Refuse(data, length);
    }
}

bool EncryptVolumeSectors(uint8_t* data, uint64_t firstSector, uint64_t sectorCount, const uint8_t* schedules,
                          const uint8_t* ivSeed, int32_t algorithmId) {
    Cascade passes[3];
    const int passCount = SectorPasses(algorithmId, schedules, passes);
    if (!passCount) return Refuse(data, sectorCount * SECTOR_SIZE);

    Scratch s;
    uint64_t sector = firstSector;
    for (uint64_t done = 0; done < sectorCount;) {
        const int lanes = static_cast<int>(std::min<uint64_t>(kLanes, sectorCount - done));
        uint8_t* base = data + done * SECTOR_SIZE;
        for (int p = 0; p < passCount; ++p) {
            const Cascade& c = passes[p];
            for (int l = 0; l < lanes; ++l)
                SectorIvBytes(ivSeed, sector + static_cast<uint64_t>(l), c.blockSize, s.v[l]);
            if (lanes == 1)
                CbcEncryptRun(c, base, SECTOR_SIZE / c.blockSize, s.v[0], s.chains);
            else
                CbcEncryptLanes(c, base, lanes, SECTOR_SIZE, SECTOR_SIZE / c.blockSize, s.v, s.chains);
        }
        done += static_cast<uint64_t>(lanes);
        sector += static_cast<uint64_t>(lanes);
    }
    return true;
}

bool DecryptVolumeSectors(uint8_t* data, uint64_t firstSector, uint64_t sectorCount, const uint8_t* schedules,
                          const uint8_t* ivSeed, int32_t algorithmId) {
    Cascade passes[3];
    const int passCount = SectorPasses(algorithmId, schedules, passes);
    if (!passCount) return Refuse(data, sectorCount * SECTOR_SIZE);

    Scratch s;
    uint64_t sector = firstSector;
    for (uint64_t i = 0; i < sectorCount; ++i, ++sector, data += SECTOR_SIZE) {
        for (int p = passCount - 1; p >= 0; --p) {
            const Cascade& c = passes[p];
            SectorIvBytes(ivSeed, sector, c.blockSize, s.v[0]);
            CbcDecryptRun(c, data, SECTOR_SIZE / c.blockSize, s.v[0], s.saved, s.prev);
        }
    }
    return true;
}
