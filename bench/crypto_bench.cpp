// Throughput of the volume cryptography beside outside implementations doing the same
// work, so the ratios can be read from one run on one machine:
//   - sector encryption and decryption of every algorithm id over a 1 MiB run of sectors;
//   - OpenSSL AES-256-CBC (EVP) and Crypto++ Serpent and Twofish CBC over the same 1 MiB,
//     both as 2048 sector chains with a fresh IV each ("PerSector": one context, only the IV
//     set again per sector) and as one long chain ("OneChain", the library's best case);
//   - OpenSSL AES-256-XTS over the same 1 MiB in 512-byte and 4 KiB units, each unit under
//     its own tweak: what a disk encryption of today would use.
// The fair rows to set beside the volume's own sector passes (which take several sectors per
// call) are: for encryption, CBC PerSector (CBC encryption cannot run sectors side by side
// in one call) and XTS; for decryption, CBC "SectorsInOneCall" (one call over the whole run,
// then each sector's first block put right with its own IV: exactly the per-sector result,
// with the library decrypting many blocks side by side, as the volume's pass does) and XTS.
// CBC decryption PerSector pays a call and a re-initialisation per 512 bytes and flatters
// the ratio; OneChain is no per-sector work at all.
//   - PBKDF2 of a 152-byte key at 2000 iterations with both PRFs against OpenSSL's
//     PKCS5_PBKDF2_HMAC;
//   - the legacy header's derivations of its 256 bytes at its highest count (65,535): the
//     HMAC-MD5 one against the same construction over OpenSSL's MD5 (EVP), and the SHA-1 one
//     against PKCS5_PBKDF2_HMAC. Their rates count the derived bytes once per iteration, and
//     their ratios are printed after the table.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <crypto++/modes.h>
#include <crypto++/serpent.h>
#include <crypto++/twofish.h>
#include <openssl/evp.h>

#include "bench/ratio_reporter.h"
#include "legacy/md5.h"
#include "volume/crypto.h"
#include "volume/hashes.h"

namespace {

constexpr size_t kRunBytes = 1 << 20;
constexpr uint64_t kRunSectors = kRunBytes / SECTOR_SIZE;

std::vector<uint8_t> Random(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

struct Volume {
    KeyData* keyData;
    explicit Volume(int32_t algorithmId) {
        keyData = AllocKeyData();
        const auto key = Random(128, 1);
        const auto seed = Random(32, 2);
        keyData->algorithmId = algorithmId;
        std::memcpy(keyData->ivSeed, seed.data(), 32);
        ScheduleAlgorithmKeys(algorithmId, key.data(), keyData->keySchedule);
    }
    ~Volume() { FreeKeyData(keyData); }
};

std::string AlgorithmLabel(int32_t id) {
    char name[ALGORITHM_NAME_SIZE];
    return GetAlgorithmName(name, id);
}

void BM_EncryptVolumeSectors(benchmark::State& state) {
    const int32_t id = static_cast<int32_t>(state.range(0));
    Volume v(id);
    auto data = Random(kRunBytes, 3);
    for (auto _ : state) {
        if (!EncryptVolumeSectors(data.data(), 1000, kRunSectors, v.keyData->keySchedule, v.keyData->ivSeed,
                                  id)) {
            state.SkipWithError("EncryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
    state.SetLabel(AlgorithmLabel(id));
}
BENCHMARK(BM_EncryptVolumeSectors)->DenseRange(1, 13);

void BM_DecryptVolumeSectors(benchmark::State& state) {
    const int32_t id = static_cast<int32_t>(state.range(0));
    Volume v(id);
    auto data = Random(kRunBytes, 3);
    for (auto _ : state) {
        if (!DecryptVolumeSectors(data.data(), 1000, kRunSectors, v.keyData->keySchedule, v.keyData->ivSeed,
                                  id)) {
            state.SkipWithError("DecryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
    state.SetLabel(AlgorithmLabel(id));
}
BENCHMARK(BM_DecryptVolumeSectors)->DenseRange(1, 13);

// One sector at a time (the driver's smallest request): no sectors to run side by side.
void BM_EncryptSingleSectors(benchmark::State& state) {
    const int32_t id = static_cast<int32_t>(state.range(0));
    Volume v(id);
    auto data = Random(kRunBytes, 3);
    for (auto _ : state) {
        bool ok = true;
        for (uint64_t s = 0; s < kRunSectors; ++s)
            ok &= EncryptVolumeSectors(data.data() + s * SECTOR_SIZE, 1000 + s, 1, v.keyData->keySchedule,
                                       v.keyData->ivSeed, id);
        if (!ok) {
            state.SkipWithError("EncryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
    state.SetLabel(AlgorithmLabel(id));
}
BENCHMARK(BM_EncryptSingleSectors)->Arg(1)->Arg(4)->Arg(6);

// ---- OpenSSL AES-256-CBC ----

void OpenSslAesCbc(benchmark::State& state, bool encrypt, bool perSector) {
    const auto key = Random(32, 1);
    auto iv = Random(16, 2);
    auto data = Random(kRunBytes, 3);
    std::vector<uint8_t> out(kRunBytes + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        if (perSector) {
            for (uint64_t s = 0; s < kRunSectors; ++s) {
                iv[0] = static_cast<uint8_t>(s);
                EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
                EVP_CipherUpdate(ctx, out.data() + s * SECTOR_SIZE, &n, data.data() + s * SECTOR_SIZE,
                                 SECTOR_SIZE);
            }
        } else {
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
            EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(kRunBytes));
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
}

void BM_OpenSslAes256CbcEncrypt_PerSector(benchmark::State& s) {
    OpenSslAesCbc(s, true, true);
}
void BM_OpenSslAes256CbcDecrypt_PerSector(benchmark::State& s) {
    OpenSslAesCbc(s, false, true);
}
void BM_OpenSslAes256CbcEncrypt_OneChain(benchmark::State& s) {
    OpenSslAesCbc(s, true, false);
}
void BM_OpenSslAes256CbcDecrypt_OneChain(benchmark::State& s) {
    OpenSslAesCbc(s, false, false);
}
// Per-sector CBC decryption in one call: decrypting the run as one chain gives every block
// but each sector's first its right plaintext (a CBC block depends only on its own and the
// previous ciphertext); the first block of sector s came out xored with the last ciphertext
// block of sector s-1 instead of the sector's IV, so that xor is undone and the IV applied.
void BM_OpenSslAes256CbcDecrypt_SectorsInOneCall(benchmark::State& state) {
    const auto key = Random(32, 1);
    auto iv = Random(16, 2);
    auto data = Random(kRunBytes, 3);
    std::vector<uint8_t> out(kRunBytes + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const auto start = Random(16, 5); // the chain's own IV, undone for sector 0 like the others
    for (auto _ : state) {
        int n = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, start.data(), -1);
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(kRunBytes));
        for (uint64_t s = 0; s < kRunSectors; ++s) {
            iv[0] = static_cast<uint8_t>(s);
            uint8_t* first = out.data() + s * SECTOR_SIZE;
            const uint8_t* chained = s ? data.data() + s * SECTOR_SIZE - 16 : start.data();
            for (int i = 0; i < 16; ++i) first[i] ^= static_cast<uint8_t>(chained[i] ^ iv[i]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
}

BENCHMARK(BM_OpenSslAes256CbcEncrypt_PerSector);
BENCHMARK(BM_OpenSslAes256CbcDecrypt_PerSector);
BENCHMARK(BM_OpenSslAes256CbcDecrypt_SectorsInOneCall);
BENCHMARK(BM_OpenSslAes256CbcEncrypt_OneChain);
BENCHMARK(BM_OpenSslAes256CbcDecrypt_OneChain);

// ---- OpenSSL AES-256-XTS: one tweak (the unit's number) per data unit ----

void OpenSslAesXts(benchmark::State& state, bool encrypt) {
    const size_t unit = static_cast<size_t>(state.range(0));
    const auto key = Random(64, 1);
    auto data = Random(kRunBytes, 3);
    std::vector<uint8_t> out(kRunBytes);
    uint8_t tweak[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), tweak, encrypt ? 1 : 0);
    for (auto _ : state) {
        int n = 0;
        for (size_t at = 0; at < kRunBytes; at += unit) {
            const uint64_t number = 1000 + at / unit;
            std::memcpy(tweak, &number, sizeof number);
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak, -1);
            EVP_CipherUpdate(ctx, out.data() + at, &n, data.data() + at, static_cast<int>(unit));
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
    state.SetLabel(std::to_string(unit) + "-byte units");
}

void BM_OpenSslAes256XtsEncrypt(benchmark::State& s) {
    OpenSslAesXts(s, true);
}
void BM_OpenSslAes256XtsDecrypt(benchmark::State& s) {
    OpenSslAesXts(s, false);
}
BENCHMARK(BM_OpenSslAes256XtsEncrypt)->Arg(512)->Arg(4096);
BENCHMARK(BM_OpenSslAes256XtsDecrypt)->Arg(512)->Arg(4096);

// ---- Crypto++ Serpent and Twofish CBC ----

template <class Cipher, bool kEncrypt> void CryptoppCbc(benchmark::State& state, bool perSector) {
    const auto key = Random(32, 1);
    auto iv = Random(16, 2);
    auto data = Random(kRunBytes, 3);
    std::vector<uint8_t> out(kRunBytes);
    using Mode = typename std::conditional<kEncrypt, typename CryptoPP::CBC_Mode<Cipher>::Encryption,
                                           typename CryptoPP::CBC_Mode<Cipher>::Decryption>::type;
    Mode mode(key.data(), key.size(), iv.data());
    for (auto _ : state) {
        if (perSector) {
            for (uint64_t s = 0; s < kRunSectors; ++s) {
                iv[0] = static_cast<uint8_t>(s);
                mode.Resynchronize(iv.data());
                mode.ProcessData(out.data() + s * SECTOR_SIZE, data.data() + s * SECTOR_SIZE, SECTOR_SIZE);
            }
        } else {
            mode.Resynchronize(iv.data());
            mode.ProcessData(out.data(), data.data(), kRunBytes);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRunBytes));
}

void BM_CryptoppSerpentCbcEncrypt_PerSector(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Serpent, true>(s, true);
}
void BM_CryptoppSerpentCbcDecrypt_PerSector(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Serpent, false>(s, true);
}
void BM_CryptoppSerpentCbcEncrypt_OneChain(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Serpent, true>(s, false);
}
void BM_CryptoppSerpentCbcDecrypt_OneChain(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Serpent, false>(s, false);
}
void BM_CryptoppTwofishCbcEncrypt_PerSector(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Twofish, true>(s, true);
}
void BM_CryptoppTwofishCbcDecrypt_PerSector(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Twofish, false>(s, true);
}
void BM_CryptoppTwofishCbcEncrypt_OneChain(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Twofish, true>(s, false);
}
void BM_CryptoppTwofishCbcDecrypt_OneChain(benchmark::State& s) {
    CryptoppCbc<CryptoPP::Twofish, false>(s, false);
}
BENCHMARK(BM_CryptoppSerpentCbcEncrypt_PerSector);
BENCHMARK(BM_CryptoppSerpentCbcDecrypt_PerSector);
BENCHMARK(BM_CryptoppSerpentCbcEncrypt_OneChain);
BENCHMARK(BM_CryptoppSerpentCbcDecrypt_OneChain);
BENCHMARK(BM_CryptoppTwofishCbcEncrypt_PerSector);
BENCHMARK(BM_CryptoppTwofishCbcDecrypt_PerSector);
BENCHMARK(BM_CryptoppTwofishCbcEncrypt_OneChain);
BENCHMARK(BM_CryptoppTwofishCbcDecrypt_OneChain);

// ---- PBKDF2: the 152-byte header key at 2000 iterations ----

const char kPassword[] = "correct horse battery staple";
constexpr int kIterations = 2000;
constexpr size_t kHeaderKey = 152;

void BM_DeriveKeySha1(benchmark::State& state) {
    const auto salt = Random(64, 4);
    uint8_t key[kHeaderKey];
    for (auto _ : state) {
        DeriveKeySha1(kPassword, sizeof(kPassword) - 1, salt.data(), 64, kIterations, key, kHeaderKey);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_DeriveKeySha1)->Unit(benchmark::kMillisecond);

void BM_DeriveKeyRipemd160(benchmark::State& state) {
    const auto salt = Random(64, 4);
    uint8_t key[kHeaderKey];
    for (auto _ : state) {
        DeriveKeyRipemd160(kPassword, sizeof(kPassword) - 1, salt.data(), 64, kIterations, key, kHeaderKey);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_DeriveKeyRipemd160)->Unit(benchmark::kMillisecond);

void OpenSslPbkdf2(benchmark::State& state, const EVP_MD* md) {
    const auto salt = Random(64, 4);
    uint8_t key[kHeaderKey];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, salt.data(), 64, kIterations, md, kHeaderKey,
                          key);
        benchmark::DoNotOptimize(key);
    }
}

void BM_OpenSslPbkdf2Sha1(benchmark::State& s) {
    OpenSslPbkdf2(s, EVP_sha1());
}
void BM_OpenSslPbkdf2Ripemd160(benchmark::State& s) {
    OpenSslPbkdf2(s, EVP_ripemd160());
}
BENCHMARK(BM_OpenSslPbkdf2Sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPbkdf2Ripemd160)->Unit(benchmark::kMillisecond);

// ---- The legacy header's derivations: 256 bytes, a 20-byte salt, 65,535 iterations ----

constexpr int kLegacyIterations = 65535;
constexpr size_t kLegacyDerived = 256;
constexpr size_t kLegacySalt = 20;

void BM_LegacyDeriveMd5(benchmark::State& state) {
    const auto salt = Random(kLegacySalt, 6);
    uint8_t key[kLegacyDerived];
    for (auto _ : state) {
        pbkdf2HmacMd5(kPassword, sizeof(kPassword) - 1, salt.data(), kLegacySalt, kLegacyIterations, key,
                      kLegacyDerived);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyDerived) *
                            kLegacyIterations);
}
BENCHMARK(BM_LegacyDeriveMd5)->Unit(benchmark::kMillisecond);

// The same derivation over OpenSSL's MD5: each step an HMAC keyed with the salt and block
// index (first step) or the previous result, over the password.
void BM_OpenSslLegacyDeriveMd5(benchmark::State& state) {
    const auto salt = Random(kLegacySalt, 6);
    uint8_t key[kLegacyDerived];
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto hmac = [&](const uint8_t* k, size_t kLength, uint8_t out[16]) {
        uint8_t pad[64];
        unsigned n = 0;
        for (size_t i = 0; i < 64; ++i)
            pad[i] = static_cast<uint8_t>((i < kLength ? k[i] : 0) ^ 0x36);
        EVP_DigestInit_ex2(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, pad, sizeof pad);
        EVP_DigestUpdate(ctx, kPassword, sizeof(kPassword) - 1);
        EVP_DigestFinal_ex(ctx, out, &n);
        for (size_t i = 0; i < 64; ++i)
            pad[i] = static_cast<uint8_t>((i < kLength ? k[i] : 0) ^ 0x5c);
        EVP_DigestInit_ex2(ctx, md5, nullptr);
        EVP_DigestUpdate(ctx, pad, sizeof pad);
        EVP_DigestUpdate(ctx, out, 16);
        EVP_DigestFinal_ex(ctx, out, &n);
    };
    for (auto _ : state) {
        for (uint32_t index = 1; index <= kLegacyDerived / 16; ++index) {
            uint8_t first[kLegacySalt + 4], u[16];
            std::memcpy(first, salt.data(), kLegacySalt);
            for (int i = 0; i < 4; ++i)
                first[kLegacySalt + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
            hmac(first, sizeof first, u);
            uint8_t* block = key + 16 * (index - 1);
            std::memcpy(block, u, 16);
            for (int j = 2; j <= kLegacyIterations; ++j) {
                uint8_t previous[16];
                std::memcpy(previous, u, sizeof previous);
                hmac(previous, sizeof previous, u);
                for (int i = 0; i < 16; ++i)
                    block[i] ^= u[i];
            }
        }
        benchmark::DoNotOptimize(key);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
    // Both sides give the same bytes, or the ratio means nothing.
    uint8_t ours[kLegacyDerived];
    pbkdf2HmacMd5(kPassword, sizeof(kPassword) - 1, salt.data(), kLegacySalt, kLegacyIterations, ours,
                  kLegacyDerived);
    if (std::memcmp(ours, key, sizeof key) != 0)
        state.SkipWithError("OpenSSL's construction gives other bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyDerived) *
                            kLegacyIterations);
}
BENCHMARK(BM_OpenSslLegacyDeriveMd5)->Unit(benchmark::kMillisecond);

void BM_LegacyDeriveSha1(benchmark::State& state) {
    const auto salt = Random(kLegacySalt, 6);
    uint8_t key[kLegacyDerived];
    for (auto _ : state) {
        DeriveKeySha1(kPassword, sizeof(kPassword) - 1, salt.data(), kLegacySalt, kLegacyIterations, key,
                      kLegacyDerived);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyDerived) *
                            kLegacyIterations);
}
BENCHMARK(BM_LegacyDeriveSha1)->Unit(benchmark::kMillisecond);

void BM_OpenSslLegacyDeriveSha1(benchmark::State& state) {
    const auto salt = Random(kLegacySalt, 6);
    uint8_t key[kLegacyDerived];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, salt.data(), kLegacySalt, kLegacyIterations,
                          EVP_sha1(), kLegacyDerived, key);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLegacyDerived) *
                            kLegacyIterations);
}
BENCHMARK(BM_OpenSslLegacyDeriveSha1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (medians where repeated):\n");
    // Within 1.5x of the library: at least two thirds of its rate.
    reporter.PrintGoal("legacy MD5 derivation / OpenSSL MD5 (EVP)", "BM_LegacyDeriveMd5",
                       "BM_OpenSslLegacyDeriveMd5", 1 / 1.5);
    reporter.PrintGoal("legacy SHA-1 derivation / OpenSSL PBKDF2", "BM_LegacyDeriveSha1",
                       "BM_OpenSslLegacyDeriveSha1", 1 / 1.5);
    benchmark::Shutdown();
    return reporter.errors ? 1 : 0;
}
