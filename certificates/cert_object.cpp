/*
 * Implements a reference-counted BSTR value with a cached UTF-8 form, and the conversions between
 * library strings, narrow text and byte buffers. The modifying operators build a new box and
 * switch to it instead of editing the shared one, so other copies keep their old text and a cached
 * narrow form stays true to its box.
 */
#include "certificates/cert_object.h"

CPkiString::CPkiString(BSTR text, bool copy) {
    if (!text) return;
    auto box = std::make_shared<Box>();
    if (copy) {
        // Copies by byte length, not character count, so packed binary survives: a 3-byte string
        // stays 3 bytes, where its character count is only 1.
        box->text = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
        if (!box->text) throw _com_error(E_OUTOFMEMORY);
    } else {
        box->text = text;
    }
    m_box = std::move(box);
}

CPkiString& CPkiString::operator=(BSTR text) {
    *this = CPkiString(text, true);
    return *this;
}

bool CPkiString::IsEmpty() const {
    return !m_box || SysStringLen(m_box->text) == 0;
}

CPkiString& CPkiString::operator+=(const char* text) {
    std::u16string combined;
    if (m_box && m_box->text) combined.assign(m_box->text, SysStringLen(m_box->text));
    if (text) combined += hv::com::Utf8ToUtf16(text);
    BSTR b = SysAllocStringLen(combined.data(), static_cast<UINT>(combined.size()));
    if (!b) throw _com_error(E_OUTOFMEMORY);
    *this = CPkiString(b, false);
    return *this;
}

const OLECHAR* CPkiString::Wide() const {
    return m_box ? m_box->text : nullptr;
}

const char* CPkiString::Narrow() const {
    if (!m_box || !m_box->text) return nullptr;
    if (!m_box->haveNarrow) {
        m_box->narrow = hv::com::BstrToUtf8(m_box->text);
        m_box->haveNarrow = true;
    }
    // The pointer belongs to the box and lasts only while some copy still holds that box.
    return m_box->narrow.c_str();
}

namespace pki {

BSTR FromNarrow(const char* text) {
    BSTR b = hv::com::BstrFromUtf8(text ? text : "");
    if (!b) Raise(E_OUTOFMEMORY);
    return b;
}

BSTR FromBuffer(const CByteBuffer& buffer) {
    if (buffer.GetLength() == 0) return nullptr;
    BSTR b = nullptr;
    if (!buffer.CopyToBstr(&b, 0)) Raise(E_OUTOFMEMORY);
    return b;
}

void ToBuffer(BSTR text, CByteBuffer& buffer) {
    buffer.Free();
    if (text && SysStringByteLen(text) && !buffer.WriteBstr(text, 0, false)) Raise(E_OUTOFMEMORY);
}

} // namespace pki
