#include "platform/win32/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
// Layout: [uint32 byte length][bytes][two zero bytes]; the string points at the bytes.
BSTR Allocate(const void* data, UINT bytes) {
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(malloc(sizeof(uint32_t) + bytes + 2));
    if (!block) return nullptr;
    const uint32_t length = bytes;
    memcpy(block, &length, sizeof length);
    if (data) memcpy(block + sizeof length, data, bytes);
    else memset(block + sizeof length, 0, bytes);
    block[sizeof length + bytes] = 0;
    block[sizeof length + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + sizeof length);
}

unsigned char* Block(BSTR text) { return reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t); }
} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
    if (chars > 0x3FFFFFF0u) return nullptr;
    return Allocate(text, chars * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    UINT n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

BSTR SysAllocStringByteLen(const char* data, UINT bytes) { return Allocate(data, bytes); }

void SysFreeString(BSTR text) {
    if (!text) return;
    unsigned char* block = Block(text);
    explicit_bzero(block, sizeof(uint32_t) + SysStringByteLen(text) + 2);
    free(block);
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t length;
    memcpy(&length, Block(text), sizeof length);
    return length;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR)); }
