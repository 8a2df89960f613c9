// Serpent (32 rounds) in its bitsliced form: a block is four 32-bit little-endian words,
// each S-box is applied to the 32 bit-columns at once as boolean formulas, followed by the
// linear transform. The round function is a template over the word type so the same code
// runs on one block (uint32_t), on four blocks across the lanes of a 128-bit vector, or on
// eight across a 256-bit vector (AVX2, chosen at run time).
#include <cstring>

#include "volume/ciphers.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Every template is forced inline so that it is compiled with its caller's target.
// GCC notes that 256-bit vector arguments change the ABI without AVX; these functions are
// always inlined into their AVX2 callers, so no call crosses that boundary.
#define HV_INLINE inline __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using hv::LoadLe32;
using hv::StoreLe32;

// The S-box formulas are the algebraic normal form of each S-box and of its inverse, with
// shared products and shared XOR pairs factored out (generated and checked against the
// S-box tables by volume/tests/crypto_gen_serpent_sboxes.py). Input bit i of an S-box is
// the bit of word i (a = word 0 = least significant S-box input bit).
// 26 operations
template <class W> HV_INLINE void SerpentS0(W& a, W& b, W& c, W& d) {
    // Products are bitwise ANDs, so each of the 32 bit positions is a separate 4-bit lookup. A
    // degree-three product reuses a degree-two one: mabc is mab & c. Products that no output
    // needs, such as c & d here, are left out.
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mabc = mab & c;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = mac ^ mbcd;
    const W t1 = mabc ^ t0;
    const W t2 = mbd ^ t1;
    const W t3 = macd ^ mbc;
    const W t4 = d ^ mab;
    const W t5 = a ^ t3;
    // The complement supplies the constant 1 of the formula, so it decides what an all-zero input
    // column gives. Here y0 and y1 are complemented and y2 and y3 are not, so input 0 gives binary
    // 0011, or 3. For input 1 (only a set), t5 is 1 and every other t is 0, so only y3 is set and
    // the result is 8.
    const W y0 = ~(c ^ t1 ^ t4 ^ t5);
    const W y1 = ~(t2 ^ t5);
    const W y2 = b ^ t2 ^ t4;
    const W y3 = a ^ b ^ c ^ d ^ mad;
    // The arguments are references to the live state, so they are overwritten only after all four
    // outputs exist. Assigning a earlier would feed the new word into formulas that still expect
    // the input.
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 29 operations
template <class W> HV_INLINE void SerpentS1(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = macd ^ mbcd;
    const W t1 = mad ^ t0;
    const W t2 = mabd ^ mac;
    const W t3 = d ^ t2;
    const W t4 = c ^ mab;
    const W t5 = b ^ t1;
    // All four outputs are complemented, so input 0 maps to 15. Input word a stays untouched until
    // y3 is done, because y0 and y1 read it directly as well as through the products.
    const W y0 = ~(a ^ mbc ^ mcd ^ t5);
    const W y1 = ~(a ^ mbd ^ t0 ^ t3 ^ t4);
    const W y2 = ~(b ^ d ^ t4);
    const W y3 = ~(t3 ^ t5);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 25 operations
template <class W> HV_INLINE void SerpentS2(W& a, W& b, W& c, W& d) {
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    // This product appears in no output by itself; it exists only to build mabc and mabd below,
    // which is why it comes after the other pairs.
    const W mab = a & b;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W t0 = b ^ c;
    const W t1 = mbc ^ mcd;
    const W t2 = macd ^ t1;
    const W t3 = mabd ^ t2;
    const W t4 = mabc ^ t0;
    const W t5 = a ^ t4;
    const W y0 = d ^ mac ^ t0;
    const W y1 = mad ^ t3 ^ t5;
    const W y2 = a ^ b ^ d ^ mbd ^ t3;
    // The only complemented output of this box: input 0 leaves every other term zero and gives
    // binary 1000, or 8.
    const W y3 = ~(mbd ^ t5);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 27 operations
template <class W> HV_INLINE void SerpentS3(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = macd ^ mcd;
    const W t1 = b ^ t0;
    const W t2 = a ^ t1;
    const W t3 = mad ^ t2;
    const W t4 = mab ^ mabc;
    const W t5 = d ^ t4;
    const W t6 = c ^ t5;
    // No output is complemented, so input 0 maps to 0. With only a set, t2 and t3 become 1 and the
    // products stay 0; every output then contains exactly one set term and the result is 15.
    const W y0 = d ^ mbc ^ mbcd ^ t3;
    const W y1 = mabd ^ mac ^ t3;
    const W y2 = a ^ mabd ^ mbd ^ t6;
    const W y3 = mac ^ t2 ^ t6;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 29 operations
template <class W> HV_INLINE void SerpentS4(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = mbc ^ mbd;
    const W t1 = a ^ t0;
    const W t2 = mcd ^ t1;
    const W t3 = mbcd ^ t2;
    const W t4 = c ^ mad;
    const W t5 = b ^ t4;
    // Only y0 is complemented, so input 0 gives 1. For input 5 (a and c set), mac and t1 to t5 are
    // 1: y1, y2 and y3 cancel in pairs and y0 is the complement of 1, so the result is 0.
    const W y0 = ~(d ^ mab ^ mbd ^ t5);
    const W y1 = d ^ mac ^ macd ^ t3;
    const W y2 = c ^ mab ^ mabc ^ mabd ^ t3;
    const W y3 = mabd ^ t1 ^ t5;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 31 operations
template <class W> HV_INLINE void SerpentS5(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    // Needed only as a factor of mbcd; no output uses b & c directly.
    const W mbc = b & c;
    const W mbcd = mbc & d;
    const W t0 = c ^ d;
    const W t1 = mbd ^ t0;
    const W t2 = mabd ^ mcd;
    const W t3 = mab ^ t1;
    const W t4 = b ^ mad;
    // Each output here carries the constant term, so input 0 gives 15. t3 is shared by y0 and y1,
    // so an edit to it changes two output bits.
    const W y0 = ~(t3 ^ t4);
    const W y1 = ~(a ^ t2 ^ t3);
    const W y2 = ~(b ^ d ^ mac ^ macd ^ mbcd ^ t2);
    const W y3 = ~(a ^ mabc ^ macd ^ t0 ^ t4);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 27 operations
template <class W> HV_INLINE void SerpentS6(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W mbcd = mbc & d;
    const W t0 = mabc ^ mbcd;
    const W t1 = c ^ t0;
    const W t2 = mcd ^ t1;
    const W t3 = mabd ^ mbc;
    const W t4 = mab ^ t2;
    const W t5 = d ^ mac;
    const W t6 = b ^ t5;
    const W t7 = a ^ t3;
    // y0, y1 and y2 are complemented and y3 is not, so input 0 gives binary 0111, or 7.
    const W y0 = ~(t1 ^ t6 ^ t7);
    const W y1 = ~(b ^ c ^ mad);
    const W y2 = ~(mbd ^ t4 ^ t7);
    const W y3 = t4 ^ t6;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 28 operations
template <class W> HV_INLINE void SerpentS7(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = c ^ mad;
    const W t1 = b ^ t0;
    const W t2 = mbcd ^ mbd;
    const W t3 = mac ^ t1;
    const W t4 = mab ^ macd;
    const W t5 = d ^ mabd;
    const W t6 = a ^ mabc;
    // Only this output has the constant term: input 0 gives 1. All ten products of two or three
    // inputs are needed by this box.
    const W y0 = ~(mcd ^ t0 ^ t2 ^ t4);
    const W y1 = mbc ^ t3 ^ t4 ^ t5;
    const W y2 = t1 ^ t2 ^ t5 ^ t6;
    const W y3 = t3 ^ t6;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 29 operations
template <class W> HV_INLINE void SerpentInvS0(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = macd ^ mbcd;
    const W t1 = mcd ^ t0;
    const W t2 = mbc ^ t1;
    const W t3 = mabd ^ t2;
    const W t4 = c ^ mbd;
    const W t5 = a ^ d;
    // The inverse boxes must undo the forward ones bit for bit. The forward box 0 takes 0 to 3;
    // feeding 3 here (a and b set) makes mab and t5 1, and all four outputs come out 0. Input 0
    // gives binary 1101, or 13.
    const W y0 = ~(mab ^ mad ^ t3 ^ t4);
    const W y1 = a ^ b ^ mac ^ t0 ^ t4;
    const W y2 = ~(b ^ c ^ mab ^ t5);
    const W y3 = ~(t3 ^ t5);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 25 operations
template <class W> HV_INLINE void SerpentInvS1(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mabc = mab & c;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = mabc ^ macd;
    const W t1 = b ^ t0;
    const W t2 = mbd ^ t1;
    const W t3 = mbcd ^ t2;
    const W t4 = c ^ d;
    // Round trip with forward box 1, which takes 0 to 15: with all inputs set, t1 and t3 are 1
    // while t0, t2 and t4 are 0, and all four outputs come out 0.
    const W y0 = ~(a ^ mab ^ t3);
    const W y1 = mad ^ t3 ^ t4;
    const W y2 = ~(a ^ d ^ mac ^ mbc ^ t1);
    const W y3 = a ^ mbd ^ t4;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 26 operations
template <class W> HV_INLINE void SerpentInvS2(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    // Listed apart from the other pairs because it serves only as a factor of macd.
    const W mac = a & c;
    const W macd = mac & d;
    const W t0 = mab ^ macd;
    const W t1 = mad ^ t0;
    const W t2 = mabd ^ t1;
    const W t3 = c ^ t2;
    const W t4 = a ^ mbd;
    const W y0 = b ^ c ^ mbc ^ t4;
    const W y1 = b ^ mcd ^ t3;
    // Forward box 2 takes 0 to 8. With only d set here, all products and t terms are 0, so y2 and
    // y3 are complements of 1 and the result is 0 again.
    const W y2 = ~(d ^ t3 ^ t4);
    const W y3 = ~(d ^ mabc ^ mbc ^ t0);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 29 operations
template <class W> HV_INLINE void SerpentInvS3(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = mad ^ mbc;
    const W t1 = mbd ^ t0;
    const W t2 = mac ^ mcd;
    const W t3 = mabd ^ t2;
    const W t4 = d ^ mbcd;
    const W t5 = c ^ t4;
    const W t6 = b ^ mabc;
    // No constant terms, matching forward box 3, which keeps 0 at 0. That box takes 1 to 15; with
    // all inputs set here, t1, t3 and t5 are 1, t0, t2, t4 and t6 are 0, and only y0 stays set,
    // giving 1.
    const W y0 = a ^ t1 ^ t5;
    const W y1 = macd ^ t0 ^ t5 ^ t6;
    const W y2 = mab ^ macd ^ t1 ^ t3;
    const W y3 = a ^ c ^ mad ^ t3 ^ t6;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 27 operations
template <class W> HV_INLINE void SerpentInvS4(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W t0 = c ^ mad;
    const W t1 = b ^ mabd;
    const W t2 = t0 ^ t1;
    const W t3 = mcd ^ t2;
    const W t4 = mab ^ mac;
    const W t5 = d ^ t4;
    // Forward box 4 takes 0 to 1. With only a set, every product is 0, y0 and y2 are complements
    // of 1, and y1 and y3 are 0, so the result is 0.
    const W y0 = ~(a ^ d ^ macd ^ t3);
    const W y1 = macd ^ t0 ^ t5;
    const W y2 = ~(a ^ c ^ mabc ^ mbd ^ t1 ^ t5);
    const W y3 = mab ^ t3;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 21 operations
template <class W> HV_INLINE void SerpentInvS5(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W t0 = a ^ mabd;
    const W t1 = mbc ^ t0;
    const W t2 = mabc ^ mad;
    const W t3 = d ^ t1;
    const W t4 = c ^ mab;
    const W t5 = b ^ t2;
    // This output equals the shared term t3, which expands to a ^ d ^ (b & c) ^ (a & b & d).
    // Changing t3 for the sake of y1 would therefore change y0 too.
    const W y0 = t3;
    const W y1 = mac ^ t3 ^ t5;
    const W y2 = macd ^ mbd ^ t0 ^ t4;
    const W y3 = ~(t4 ^ t5);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 30 operations
template <class W> HV_INLINE void SerpentInvS6(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W mbcd = mbc & d;
    const W t0 = mbc ^ mbcd;
    const W t1 = mabd ^ t0;
    const W t2 = mcd ^ t1;
    const W t3 = mab ^ mabc;
    const W t4 = d ^ t3;
    const W t5 = b ^ t2;
    // Forward box 6 takes 0 to 7. With a, b and c set and d clear, t0, t1 and t2 are 1, t3, t4 and
    // t5 are 0, and each complemented sum is 1, so the result is 0.
    const W y0 = ~(a ^ mac ^ t1 ^ t4);
    const W y1 = ~(b ^ c ^ d ^ mac);
    const W y2 = ~(a ^ mbd ^ t5);
    const W y3 = ~(c ^ mad ^ t4 ^ t5);
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// 28 operations
template <class W> HV_INLINE void SerpentInvS7(W& a, W& b, W& c, W& d) {
    const W mab = a & b;
    const W mac = a & c;
    const W mbc = b & c;
    const W mad = a & d;
    const W mbd = b & d;
    const W mcd = c & d;
    const W mabc = mab & c;
    const W mabd = mab & d;
    const W macd = mac & d;
    const W mbcd = mbc & d;
    const W t0 = mbcd ^ mbd;
    const W t1 = mbc ^ t0;
    const W t2 = mabd ^ mcd;
    const W t3 = d ^ macd;
    const W t4 = c ^ mad;
    const W t5 = b ^ t2;
    const W t6 = a ^ t1;
    // Forward box 7 takes 0 to 1. With only a set, t6 is 1 and the other t terms are 0, so y0 and
    // y1 are complements of 1 and the result is 0.
    const W y0 = ~(t5 ^ t6);
    const W y1 = ~(t3 ^ t4 ^ t6);
    const W y2 = mac ^ t3 ^ t5;
    const W y3 = mab ^ mabc ^ mabd ^ mbd ^ t4;
    a = y0;
    b = y1;
    c = y2;
    d = y3;
}

// n must lie in 1 to 31: 0 would make the second shift 32 bits wide, which C++ leaves undefined
// for a 32-bit word. The element type must be unsigned, so that the right shift brings in zeros.
// With a vector type the same count applies to every lane.
template <class W> HV_INLINE W Rotl(W x, int n) {
    return (x << n) | (x >> (32 - n));
}
template <class W> HV_INLINE W Rotr(W x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Mixes bits between columns, which the S-boxes cannot do. Starting from a = 1 and the rest 0, the
// result is a = 0x100C0000, b = 0x4000, c = 0x2800, d = 0x800000.
template <class W> HV_INLINE void LinearTransform(W& a, W& b, W& c, W& d) {
    a = Rotl(a, 13);
    c = Rotl(c, 3);
    b = b ^ a ^ c;
    // A plain shift, not a rotation: the top three bits of a fall out. The step can still be
    // undone, because the inverse still has a and c at that point and recomputes the same value to
    // XOR away.
    d = d ^ c ^ (a << 3);
    b = Rotl(b, 1);
    d = Rotl(d, 7);
    // Uses b and d after their rotations, and the next line does too. Moving either line above the
    // rotations gives a different cipher that the inverse no longer matches.
    a = a ^ b ^ d;
    c = c ^ d ^ (b << 7);
    a = Rotl(a, 5);
    c = Rotl(c, 22);
}

// Runs the steps of LinearTransform backwards. Each XOR is cancelled with the very values used in
// the forward direction, so the order is fixed: a and c are restored while b and d are still
// rotated, then b and d while a and c still are.
template <class W> HV_INLINE void InverseLinearTransform(W& a, W& b, W& c, W& d) {
    c = Rotr(c, 22);
    a = Rotr(a, 5);
    c = c ^ d ^ (b << 7);
    a = a ^ b ^ d;
    // Only now may b and d be rotated back; the two lines above needed them in their rotated form.
    d = Rotr(d, 7);
    b = Rotr(b, 1);
    d = d ^ c ^ (a << 3);
    b = b ^ a ^ c;
    // These come last because the XORs for d and b above read a and c as they stood after the
    // forward rotations by 13 and 3.
    c = Rotr(c, 3);
    a = Rotr(a, 13);
}

// Takes four consecutive key words. For vector types each scalar word is spread over all lanes, so
// all blocks of a group are processed under the same key. XOR is its own inverse, so both
// directions share this.
template <class W> HV_INLINE void KeyMix(W& a, W& b, W& c, W& d, const uint32_t* k) {
    a ^= k[0];
    b ^= k[1];
    c ^= k[2];
    d ^= k[3];
}

// The number is reduced modulo 8, so a round number works as well as a box number. With a literal
// argument, as in the rounds, the choice is made at compile time; the key schedule passes a
// computed one.
template <class W> HV_INLINE void ApplySbox(int i, W& a, W& b, W& c, W& d) {
    switch (i & 7) {
    case 0:
        SerpentS0(a, b, c, d);
        break;
    case 1:
        SerpentS1(a, b, c, d);
        break;
    case 2:
        SerpentS2(a, b, c, d);
        break;
    case 3:
        SerpentS3(a, b, c, d);
        break;
    case 4:
        SerpentS4(a, b, c, d);
        break;
    case 5:
        SerpentS5(a, b, c, d);
        break;
    case 6:
        SerpentS6(a, b, c, d);
        break;
    default:
        SerpentS7(a, b, c, d);
        break;
    }
}

// Undoes ApplySbox when given the same i. Only decryption needs it; the key schedule uses the
// forward boxes in both directions.
template <class W> HV_INLINE void ApplyInverseSbox(int i, W& a, W& b, W& c, W& d) {
    switch (i & 7) {
    case 0:
        SerpentInvS0(a, b, c, d);
        break;
    case 1:
        SerpentInvS1(a, b, c, d);
        break;
    case 2:
        SerpentInvS2(a, b, c, d);
        break;
    case 3:
        SerpentInvS3(a, b, c, d);
        break;
    case 4:
        SerpentInvS4(a, b, c, d);
        break;
    case 5:
        SerpentInvS5(a, b, c, d);
        break;
    case 6:
        SerpentInvS6(a, b, c, d);
        break;
    default:
        SerpentInvS7(a, b, c, d);
        break;
    }
}

// Eight rounds per pass of the loop with constant S-box numbers, so the switch folds away.
template <class W> HV_INLINE void Encrypt(W& a, W& b, W& c, W& d, const uint32_t* k) {
    for (int r = 0; r < 32; r += 8) {
// Round r + i uses key words 4 * (r + i) onwards. The linear transform is skipped only in round 31
// (r = 24, i = 7), where the final key mix takes its place. The macro expands to several
// statements and relies on a, b, c, d, k and r of the enclosing loop, so it cannot serve as the
// body of an unbraced if.
#define HV_SERPENT_ROUND(i)                                                                                  \
    KeyMix(a, b, c, d, k + 4 * (r + i));                                                                     \
    ApplySbox(i, a, b, c, d);                                                                                \
    if (r + i < 31) LinearTransform(a, b, c, d);
        HV_SERPENT_ROUND(0)
        HV_SERPENT_ROUND(1)
        HV_SERPENT_ROUND(2)
        HV_SERPENT_ROUND(3)
        HV_SERPENT_ROUND(4)
        HV_SERPENT_ROUND(5)
        HV_SERPENT_ROUND(6)
        HV_SERPENT_ROUND(7)
#undef HV_SERPENT_ROUND
    }
    // The 33rd round key, words 128 to 131. The schedule thus has to supply 132 words for 32
    // rounds.
    KeyMix(a, b, c, d, k + 128);
}

template <class W> HV_INLINE void Decrypt(W& a, W& b, W& c, W& d, const uint32_t* k) {
    // Encryption ended with this key, so it comes off first; the rounds then run from 31 down to
    // 0.
    KeyMix(a, b, c, d, k + 128);
    for (int r = 24; r >= 0; r -= 8) {
// The exact reverse of one encryption round: transform, S-box, key. Round 31 had no linear
// transform, so the same r + i < 31 test must guard the inverse here; if the two conditions
// differed, decryption would not restore the plaintext.
#define HV_SERPENT_INVERSE_ROUND(i)                                                                          \
    if (r + i < 31) InverseLinearTransform(a, b, c, d);                                                      \
    ApplyInverseSbox(i, a, b, c, d);                                                                         \
    KeyMix(a, b, c, d, k + 4 * (r + i));
        HV_SERPENT_INVERSE_ROUND(7)
        HV_SERPENT_INVERSE_ROUND(6)
        HV_SERPENT_INVERSE_ROUND(5)
        HV_SERPENT_INVERSE_ROUND(4)
        HV_SERPENT_INVERSE_ROUND(3)
        HV_SERPENT_INVERSE_ROUND(2)
        HV_SERPENT_INVERSE_ROUND(1)
        HV_SERPENT_INVERSE_ROUND(0)
#undef HV_SERPENT_INVERSE_ROUND
    }
}

void EncryptOne(const uint32_t* k, uint8_t* block) {
    // All sixteen bytes are read before any are written, which lets the block be replaced in
    // place.
    uint32_t a = LoadLe32(block), b = LoadLe32(block + 4), c = LoadLe32(block + 8), d = LoadLe32(block + 12);
    Encrypt(a, b, c, d, k);
    StoreLe32(block, a);
    StoreLe32(block + 4, b);
    StoreLe32(block + 8, c);
    StoreLe32(block + 12, d);
}

void DecryptOne(const uint32_t* k, uint8_t* block) {
    uint32_t a = LoadLe32(block), b = LoadLe32(block + 4), c = LoadLe32(block + 8), d = LoadLe32(block + 12);
    Decrypt(a, b, c, d, k);
    StoreLe32(block, a);
    StoreLe32(block + 4, b);
    StoreLe32(block + 8, c);
    StoreLe32(block + 12, d);
}

#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Four blocks at once: a transpose puts word i of the four blocks into the lanes of one
// vector, the bitsliced rounds run lane-wise, and a transpose puts them back.
typedef uint32_t Lanes4 __attribute__((vector_size(16)));

// Turns four rows of four words into columns. The first unpacks interleave words: t0 holds r0[0],
// r1[0], r0[1], r1[1]. Joining its low half with that of t1 gives word 0 of all four inputs. Doing
// this twice restores the original layout, so the same function serves before and after the
// rounds.
inline void Transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

template <bool kEncrypt> void ProcessFour(const uint32_t* k, uint8_t* blocks) {
    // Reads and writes exactly 64 bytes in place. The unaligned load and store forms are used, so
    // the buffer needs no 16-byte alignment. No byte swap is made: the words match LoadLe32 only
    // because this branch is compiled for little-endian targets alone.
    __m128i* p = reinterpret_cast<__m128i*>(blocks);
    __m128i r0 = _mm_loadu_si128(p), r1 = _mm_loadu_si128(p + 1), r2 = _mm_loadu_si128(p + 2),
            r3 = _mm_loadu_si128(p + 3);
    Transpose(r0, r1, r2, r3);
    // These casts only reinterpret the 128 bits as four unsigned words, which gives the templates
    // the ^, &, ~ and shift operators per lane.
    Lanes4 a = (Lanes4)r0, b = (Lanes4)r1, c = (Lanes4)r2, d = (Lanes4)r3;
    if constexpr (kEncrypt)
        Encrypt(a, b, c, d, k);
    else
        Decrypt(a, b, c, d, k);
    r0 = (__m128i)a;
    r1 = (__m128i)b;
    r2 = (__m128i)c;
    r3 = (__m128i)d;
    Transpose(r0, r1, r2, r3);
    _mm_storeu_si128(p, r0);
    _mm_storeu_si128(p + 1, r1);
    _mm_storeu_si128(p + 2, r2);
    _mm_storeu_si128(p + 3, r3);
}
// Tells the multi-block functions at the end that the vector routines exist. It has to stay inside
// this conditional, or other targets would call functions that were not compiled.
#define HV_SERPENT_LANES 1

// Eight blocks across the lanes of 256-bit vectors: blocks 0-3 in the low halves and 4-7 in
// the high halves, where the same per-half transpose applies.
typedef uint32_t Lanes8 __attribute__((vector_size(32)));
// Lets single functions use AVX2 while the rest of the file is built for the baseline CPU. A
// function marked this way may run only after UseEightLanes has returned true; on a CPU without
// AVX2 it would hit an illegal instruction.
#define HV_AVX2 __attribute__((target("avx2")))

// The 256-bit unpacks work inside each 128-bit half and move nothing across, so this is two
// independent 4x4 transposes, and like the narrow one it undoes itself.
HV_AVX2 HV_INLINE void Transpose8(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
    const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    r0 = _mm256_unpacklo_epi64(t0, t1);
    r1 = _mm256_unpackhi_epi64(t0, t1);
    r2 = _mm256_unpacklo_epi64(t2, t3);
    r3 = _mm256_unpackhi_epi64(t2, t3);
}

// Handles exactly 128 bytes in place. Register i starts with block i in its low half and block i +
// 4 in its high half, so after the transpose lane j belongs to block j, for j from 0 to 7.
template <bool kEncrypt> HV_AVX2 void ProcessEight(const uint32_t* k, uint8_t* blocks) {
    auto at = [blocks](int i) { return reinterpret_cast<__m128i*>(blocks + 16 * i); };
    __m256i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(at(i))),
                                       _mm_loadu_si128(at(i + 4)), 1);
    Transpose8(r[0], r[1], r[2], r[3]);
    Lanes8 a = (Lanes8)r[0], b = (Lanes8)r[1], c = (Lanes8)r[2], d = (Lanes8)r[3];
    if constexpr (kEncrypt)
        Encrypt(a, b, c, d, k);
    else
        Decrypt(a, b, c, d, k);
    r[0] = (__m256i)a;
    r[1] = (__m256i)b;
    r[2] = (__m256i)c;
    r[3] = (__m256i)d;
    Transpose8(r[0], r[1], r[2], r[3]);
    // Must mirror the load: the low half goes back to block i and the high half to block i + 4.
    // Any other pairing would return correct blocks in the wrong order.
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(at(i), _mm256_castsi256_si128(r[i]));
        _mm_storeu_si128(at(i + 4), _mm256_extracti128_si256(r[i], 1));
    }
}

// The CPU is asked once, on the first call; the initialisation of a function-local static is
// thread-safe, and later calls just read the stored answer.
bool UseEightLanes() {
    static const bool use = [] {
        // Makes the CPU feature data ready before it is queried, which matters if the first call
        // comes from a static constructor.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return use;
}
#endif

} // namespace

// Accepts any key length from 0 to 256 bits, not just whole bytes. Returns 0 on success and -1 for
// a length out of range, in which case the schedule is left as it was.
int SerpentScheduleKey(const uint8_t* key, int keyBits, SerpentSchedule* schedule) {
    if (keyBits < 0 || keyBits > 256) return -1;
    // w[0..7] is the padded key (the prekeys w-8..w-1), w[8..139] the prekeys w0..w131.
    uint32_t w[140] = {};
    uint8_t padded[32] = {};
    // Rounds up to whole bytes: a 129-bit key reads 17 bytes. The caller's buffer must hold that
    // many.
    std::memcpy(padded, key, static_cast<size_t>(keyBits + 7) / 8);
    // Clears the bits of the last byte beyond the key length, so stray bits there do not affect
    // the schedule. For 129 bits the mask is 1 and only bit 0 of byte 16 survives.
    if (keyBits % 8) padded[keyBits / 8] &= static_cast<uint8_t>((1u << (keyBits % 8)) - 1);
    // A shorter key is extended with a single 1 bit, then zeros: 128 bits sets byte 16 to 1, and
    // 129 bits sets bit 1 of that byte. A 256-bit key fills the array, and without the test this
    // would write to padded[32], past its end.
    if (keyBits < 256) padded[keyBits / 8] |= static_cast<uint8_t>(1u << (keyBits % 8));
    for (int i = 0; i < 8; ++i)
        w[i] = LoadLe32(padded + 4 * i);
    // Each prekey depends on those 8, 5, 3 and 1 places before it, so the loop must run upwards.
    // The index mixed in is i, counted from 0, not the array position i + 8. The last pass, i =
    // 131, fills w[139].
    for (int i = 0; i < 132; ++i)
        w[i + 8] =
            hv::Rotl32(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9E3779B9u ^ static_cast<uint32_t>(i), 11);
    // The number of bytes comes from the destination field, so w must remain at least as large as
    // keyWords. The copy starts at w[0], which puts the padded key words first.
    std::memcpy(schedule->keyWords, w, sizeof(schedule->keyWords));
    // Round key i goes through S-box (3 - i) mod 8.
    for (int i = 0; i < 33; ++i) {
        uint32_t a = w[8 + 4 * i], b = w[9 + 4 * i], c = w[10 + 4 * i], d = w[11 + 4 * i];
        // Writing 35 - i instead of 3 - i keeps the operand positive for all 33 keys, since % on a
        // negative int gives a negative result in C++. The boxes run 3, 2, 1, 0, 7, 6, 5, 4 and
        // repeat; key 32 uses box 3 again.
        ApplySbox((35 - i) % 8, a, b, c, d);
        schedule->subkeys[4 * i] = a;
        schedule->subkeys[4 * i + 1] = b;
        schedule->subkeys[4 * i + 2] = c;
        schedule->subkeys[4 * i + 3] = d;
    }
    // Both arrays hold key material. The early return above happens before they exist, so this is
    // the only exit that has to clear them.
    hv::SecureWipeObject(w);
    hv::SecureWipeObject(padded);
    return 0;
}

void SerpentEncryptBlock(const SerpentSchedule* s, uint8_t* block) {
    EncryptOne(s->subkeys, block);
}
void SerpentDecryptBlock(const SerpentSchedule* s, uint8_t* block) {
    DecryptOne(s->subkeys, block);
}

// Each block is encrypted independently under the same schedule, so how the run is split does not
// affect the result; chaining is up to the caller. With AVX2, 23 blocks go as two groups of eight,
// one of four and three singles; without it, as five groups of four and three singles. A count of
// 0 touches nothing.
void SerpentEncryptBlocks(const SerpentSchedule* s, uint8_t* blocks, size_t count) {
#ifdef HV_SERPENT_LANES
    // The test guards only the eight-block loop. Its leftovers, at most seven blocks, fall through
    // to the narrower loops below.
    if (UseEightLanes())
        for (; count >= 8; count -= 8, blocks += 128)
            ProcessEight<true>(s->subkeys, blocks);
    for (; count >= 4; count -= 4, blocks += 64)
        ProcessFour<true>(s->subkeys, blocks);
#endif
    for (; count; --count, blocks += 16)
        EncryptOne(s->subkeys, blocks);
}

// Splits the run as SerpentEncryptBlocks does, but the two need not agree on the split: data
// encrypted in wide groups decrypts correctly one block at a time, and the other way round.
void SerpentDecryptBlocks(const SerpentSchedule* s, uint8_t* blocks, size_t count) {
#ifdef HV_SERPENT_LANES
    if (UseEightLanes())
        for (; count >= 8; count -= 8, blocks += 128)
            ProcessEight<false>(s->subkeys, blocks);
    for (; count >= 4; count -= 4, blocks += 64)
        ProcessFour<false>(s->subkeys, blocks);
#endif
    for (; count; --count, blocks += 16)
        DecryptOne(s->subkeys, blocks);
}
