/*
 * Checks that the SAFEARRAY wrapper turns byte buffers into one-dimensional arrays and back,
 * refuses element types it cannot hold, compares arrays by content and reaches single elements of
 * a grid. Where a test needs a chosen type or lower bound, the array is built with the raw
 * SafeArray calls and then handed to the wrapper. A refused request shows either as an unchanged
 * array or as a _com_error, and the tests cover both.
 */
#include "certificates/cert_safearray.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hv::com;

namespace {

// The buffer must hold count elements of vt, because the copy length uses the array's own element
// size: three VT_I2 elements copy 6 bytes. The caller owns the result and must destroy it.
SAFEARRAY* Array(VARTYPE vt, LONG lower, ULONG count, const void* bytes) {
    SAFEARRAYBOUND b{count, lower};
    SAFEARRAY* a = SafeArrayCreate(vt, 1, &b);
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    memcpy(data, bytes, count * SafeArrayGetElemsize(a));
    SafeArrayUnaccessData(a);
    return a;
}

TEST(SafeArray, ByteBufferRoundTrip) {
    const BYTE bytes[] = {1, 2, 3};
    CSafeArray array(CByteBuffer(3, bytes, false));
    EXPECT_EQ(array.GetVariant()->vt, VT_UI1 | VT_ARRAY);
    EXPECT_EQ(array.GetDim(), 1u);
    LONG lower = -1, upper = -1;
    array.GetLBound(1, &lower);
    array.GetUBound(1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    CByteBuffer back = array.ToByteBuffer();
    ASSERT_EQ(back.GetLength(), 3u);
    EXPECT_EQ(memcmp(back.GetData(), bytes, 3), 0);
    EXPECT_FALSE(back.IsWiping());
    EXPECT_EQ(CSafeArray(CByteBuffer()).GetVariant()->vt, VT_EMPTY);
    EXPECT_EQ(CSafeArray().ToByteBuffer().GetLength(), 0u);
}

TEST(SafeArray, CreateOneDimRefusesWhatItCannotHold) {
    const BYTE bytes[] = {9, 8};
    CSafeArray array(CByteBuffer(2, bytes, false));
    // A refused type must leave the earlier two-byte array in place, so the size is read again
    // after each attempt.
    for (VARTYPE vt : {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(VT_UI1 | VT_ARRAY),
                       VARTYPE(VT_UI1 | VT_BYREF), VARTYPE(VT_UI1 | VT_VECTOR)}) {
        array.CreateOneDim(vt, 4);
        EXPECT_EQ(array.GetOneDimSize(), 2u) << vt;
    }
    array.CreateOneDim(VT_UI1, 0);
    EXPECT_EQ(array.GetOneDimSize(), 2u);
    array.CreateOneDim(VT_I4, 5);
    EXPECT_EQ(array.GetOneDimSize(), 5u);
    EXPECT_EQ(array.GetElemSize(), 4u);
    array.ResizeOneDim(7);
    EXPECT_EQ(array.GetOneDimSize(), 7u);
}

TEST(SafeArray, CompareArraysLooksAtExtentsNotBounds) {
    const BYTE bytes[] = {5, 6, 7};
    const SHORT shorts[] = {5, 6, 7};
    SAFEARRAY* a = Array(VT_UI1, 0, 3, bytes);
    // Its indices run from 1 to 3 against 0 to 2 in a, yet the contents match.
    SAFEARRAY* b = Array(VT_UI1, 1, 3, bytes);
    SAFEARRAY* c = Array(VT_I2, 0, 3, shorts);
    const BYTE other[] = {5, 6, 8};
    SAFEARRAY* d = Array(VT_UI1, 0, 3, other);
    EXPECT_TRUE(CSafeArray::CompareArrays(a, b));
    EXPECT_FALSE(CSafeArray::CompareArrays(a, c));
    EXPECT_FALSE(CSafeArray::CompareArrays(a, d));
    EXPECT_FALSE(CSafeArray::CompareArrays(a, nullptr));
    EXPECT_TRUE(CSafeArray::CompareArrays(nullptr, nullptr));
    CSafeArray held(a, VT_UI1);
    EXPECT_TRUE(held == b);
    EXPECT_EQ(a->cLocks, 0u); // every access was released
    for (SAFEARRAY* x : {a, b, c, d})
        EXPECT_EQ(SafeArrayDestroy(x), S_OK);
}

TEST(SafeArray, TwoDimensionsAndOwnership) {
    // Each bound is {count, lower}, so the grid has 2 by 3 elements with indices 0..1 and 0..2.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(grid, nullptr);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4 | VT_ARRAY;
    v.parray = grid;
    CSafeArray array(v);
    EXPECT_EQ(array.GetOneDimSize(), 1u);
    array.ResizeOneDim(9); // not one-dimensional: nothing happens
    LONG upper = 0;
    array.GetUBound(2, &upper);
    EXPECT_EQ(upper, 2);
    LONG idx[2] = {1, 2};
    LONG value = 42, read = 0;
    array.PutElement(idx, &value);
    array.GetElement(idx, &read);
    EXPECT_EQ(read, 42);
    // The first index is one past its upper bound of 1.
    LONG bad[2] = {2, 0};
    try {
        array.GetElement(bad, &read);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_BADINDEX);
    }
    // The wrapper holds its own copy; the source stays the caller's.
    EXPECT_EQ(VariantClear(&v), S_OK);
    CSafeArray taken;
    // Ownership moves from array to moved and on to taken, each giver being left VT_EMPTY, so the
    // grid is freed once.
    VARIANT moved = array.Detach();
    EXPECT_EQ(array.GetVariant()->vt, VT_EMPTY);
    taken.Attach(moved);
    EXPECT_EQ(moved.vt, VT_EMPTY);
    EXPECT_EQ(taken.GetDim(), 2u);
    EXPECT_THROW(array.Lock(), _com_error) << "an empty wrapper has no array to lock";
}

TEST(SafeArray, LockedArrayRefusesDestruction) {
    CSafeArray array(CByteBuffer(4, "abcd", false));
    array.Lock();
    try {
        array.Destroy();
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_ARRAYISLOCKED);
    }
    // The lock must go before the wrapper's destructor runs, since a locked array cannot be
    // destroyed.
    array.Unlock();
}

} // namespace
