// Small helpers shared by the engine's tests.
#pragma once

#include "certificates/engine_protected_data.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine_test {

// An empty buffer gives an empty vector without GetData() being asked for a pointer.
inline std::vector<BYTE> Bytes(const CByteBuffer& b) {
    return b.GetLength() ? std::vector<BYTE>(b.GetData(), b.GetData() + b.GetLength()) : std::vector<BYTE>{};
}

// Byte i is start + 7 * i, cut to eight bits: a start of 250 gives 250, 1, 8. As 7 is odd, the
// pattern repeats only after 256 bytes, so a shifted or swapped byte shows up in a comparison.
inline CByteBuffer Counting(DWORD n, BYTE start = 0) {
    CByteBuffer b(n, false);
    for (DWORD i = 0; i < n; ++i)
        b.GetData()[i] = static_cast<BYTE>(start + i * 7);
    return b;
}

inline std::string Hex(const CByteBuffer& b) {
    std::string s;
    b.ToHex(s);
    return s;
}

// Hands a sealed buffer to the engine's Decrypt as the library string it takes.
inline void DecryptBuffer(CProtectedData& engine, const CByteBuffer& message, LONG formatVersion) {
    BSTR text = nullptr;
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_TRUE(message.CopyToBstr(&text, 0));
    EXPECT_EQ(engine.Decrypt(text, formatVersion), S_OK);
    SysFreeString(text);
}

// The value is written under the current user's key and stays there after the call, so a test that
// needs another version has to set it again.
inline void SetFormatVersion(DWORD version) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kProtectedDataKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueEx(key, "KVX_FormatVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), 4),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace engine_test
