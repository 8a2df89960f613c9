// SHA-1 (FIPS 180-1). The compression function has a portable form, fully unrolled, and
// a form on the CPU's SHA instructions, chosen once at run time; both give the same state.
#include <cstring>
#include <utility>

#include "volume/block_hash.h"
#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/secure_wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HV_SHA_X86 1
#endif

namespace {

using hv::Rotl32;

template <int T>
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w) {
    uint32_t x;
    if constexpr (T < 16) {
        x = w[T];
    } else {
        x = Rotl32(w[(T + 13) & 15] ^ w[(T + 8) & 15] ^ w[(T + 2) & 15] ^ w[T & 15], 1);
        w[T & 15] = x;
    }
    uint32_t f, k;
    if constexpr (T < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5A827999u;
    } else if constexpr (T < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
    } else if constexpr (T < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDCu;
    } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
    }
    e += Rotl32(a, 5) + f + k + x;
    b = Rotl32(b, 30);
    // Rename instead of moving: the next step's (a, b, c, d, e) is (e, a, b, c, d).
}

template <size_t... T> inline void Rounds(uint32_t* s, uint32_t* w, std::index_sequence<T...>) {
    uint32_t v[5] = {s[0], s[1], s[2], s[3], s[4]};
    // Step T works on the registers rotated by T positions.
    (Step<int(T)>(v[(5 - T % 5) % 5], v[(6 - T % 5) % 5], v[(7 - T % 5) % 5], v[(8 - T % 5) % 5],
                  v[(9 - T % 5) % 5], w),
     ...);
    for (int i = 0; i < 5; ++i)
        s[i] += v[i];
}

void PortableTransform(uint32_t* state, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = hv::LoadBe32(block + 4 * i);
    Rounds(state, w, std::make_index_sequence<80>{});
    hv::SecureWipeObject(w);
}

#ifdef HV_SHA_X86
#define HV_SHANI __attribute__((target("sha,sse4.1")))

HV_SHANI inline __m128i LoadMessage(const uint8_t* p) {
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

template <int G> HV_SHANI inline void Group(__m128i& abcd, __m128i& eIn, __m128i& eSave, __m128i* msg) {
    // Four rounds per group; message words for later groups are prepared on the way.
    if constexpr (G > 0) eIn = _mm_sha1nexte_epu32(eIn, msg[G % 4]);
    eSave = abcd;
    if constexpr (G >= 3 && G <= 18) msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], msg[G % 4]);
    abcd = _mm_sha1rnds4_epu32(abcd, eIn, G / 5);
    if constexpr (G >= 1 && G <= 16) msg[(G - 1) % 4] = _mm_sha1msg1_epu32(msg[(G - 1) % 4], msg[G % 4]);
    if constexpr (G >= 2 && G <= 17) msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], msg[G % 4]);
}

template <size_t... G>
HV_SHANI inline void Groups(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* msg,
                            std::index_sequence<G...>) {
    // The E input of a group is the ABCD saved by the group before it: the two E registers
    // swap roles every group.
    ((G % 2 == 0 ? Group<int(G)>(abcd, e0, e1, msg) : Group<int(G)>(abcd, e1, e0, msg)), ...);
}

HV_SHANI void ShaNiTransform(uint32_t* state, const uint8_t* block) {
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    const __m128i abcdSave = abcd;
    const __m128i eSave = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i msg[4] = {LoadMessage(block), LoadMessage(block + 16), LoadMessage(block + 32),
                      LoadMessage(block + 48)};
    __m128i e0 = _mm_add_epi32(eSave, msg[0]);
    __m128i e1;
    Groups(abcd, e0, e1, msg, std::make_index_sequence<20>{});
    // Group 19 took its E from e1 and saved ABCD into e0.
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool DetectShaInstructions() {
    __builtin_cpu_init();
#if defined(__clang__) && __clang_major__ < 15
    // clang before 15 cannot ask for SHA by name: leaf 7, EBX bit 29.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    return sha && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
#else
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
#endif
}
#else
bool DetectShaInstructions() {
    return false;
}
#endif

bool UseShaInstructions() {
    static const bool use = DetectShaInstructions();
    return use;
}

} // namespace

void sha1Transform(uint32_t* state, const uint8_t* block) {
#ifdef HV_SHA_X86
    if (UseShaInstructions()) {
        ShaNiTransform(state, block);
        return;
    }
#endif
    PortableTransform(state, block);
}

void sha1TransformPortable(uint32_t* state, const uint8_t* block) {
    PortableTransform(state, block);
}

void sha1Init(Sha1Context* context) { hv::detail::BlockHashInit(context); }

void sha1Update(Sha1Context* context, const void* bytes, size_t length) {
    hv::detail::BlockHashUpdate<Sha1Context, sha1Transform>(context, bytes, length);
}

void sha1Final(uint8_t* digest, Sha1Context* context) {
    uint8_t length[8];
    hv::StoreBe32(length, context->count[1]);
    hv::StoreBe32(length + 4, context->count[0]);
    static const uint8_t padding[64] = {0x80};
    sha1Update(context, padding, hv::detail::BlockHashPadLength(context));
    sha1Update(context, length, 8);
    for (int i = 0; i < 5; ++i)
        hv::StoreBe32(digest + 4 * i, context->state[i]);
    hv::SecureWipe(context, sizeof(*context));
}

BOOL ComputeSha1Digest(BYTE* digest, DWORD* digest_length, const BYTE* data, DWORD length) {
    if (digest_length) *digest_length = 20;
    if (!digest || (!data && length)) return FALSE;
    Sha1Context context;
    sha1Init(&context);
    sha1Update(&context, data, length);
    sha1Final(digest, &context);
    return TRUE;
}
