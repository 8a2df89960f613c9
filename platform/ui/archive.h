// Serialisable objects and the class library's archive format (little-endian numbers,
// length-prefixed strings, and object records that name their class once and refer to it
// by index afterwards), over a byte buffer.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/wnd.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class CArchive;

// Run-time class information: name, schema and a factory for creation by name.
struct CRuntimeClass {
    const char* m_lpszClassName;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    // Registered classes by name (exact spelling); nullptr when unknown.
    static const CRuntimeClass* FromName(const char* name);
    static void Register(const CRuntimeClass* cls);
};

class CSerializable : public CObject {
public:
    virtual const CRuntimeClass* GetRuntimeClass() const = 0;
    virtual void Serialize(CArchive& ar) = 0;
};

// Declares/defines the class record of a serialisable class that is created by name.
#define DECLARE_SERIAL(cls)                                                                      \
public:                                                                                          \
    static const CRuntimeClass class##cls;                                                       \
    static CObject* CreateObject();                                                              \
    const CRuntimeClass* GetRuntimeClass() const override { return &class##cls; }
#define IMPLEMENT_SERIAL(cls, schema)                                                            \
    CObject* cls::CreateObject() { return new cls; }                                             \
    const CRuntimeClass cls::class##cls = {#cls, schema, &cls::CreateObject};                    \
    static const bool cls##_registered = (CRuntimeClass::Register(&cls::class##cls), true);
#define RUNTIME_CLASS(cls) (&cls::class##cls)
// A class created by name that is not stored (schema 0xFFFF), such as a view.
#define DECLARE_DYNCREATE(cls)                                                                   \
public:                                                                                          \
    static const CRuntimeClass class##cls;                                                       \
    static CObject* CreateObject();                                                              \
    virtual const CRuntimeClass* GetRuntimeClass() const { return &class##cls; }
#define IMPLEMENT_DYNCREATE(cls)                                                                 \
    CObject* cls::CreateObject() { return new cls; }                                             \
    const CRuntimeClass cls::class##cls = {#cls, 0xFFFF, &cls::CreateObject};                    \
    static const bool cls##_registered = (CRuntimeClass::Register(&cls::class##cls), true);

class CArchiveException : public std::runtime_error {
public:
    enum Cause { none = 0, generic = 1, readOnly = 2, endOfFile = 3, writeOnly = 4, badIndex = 5,
                 badClass = 6, badSchema = 7 };
    explicit CArchiveException(Cause cause) : std::runtime_error("archive error"), m_cause(cause) {}
    Cause m_cause;
};

class CArchive {
public:
    enum Mode { store = 0, load = 1 };
    // Storing appends to `buffer`; loading reads it from the start.
    CArchive(std::vector<uint8_t>* buffer, Mode mode);
    BOOL IsStoring() const { return mode_ == store; }
    BOOL IsLoading() const { return mode_ == load; }
    size_t Position() const { return pos_; }

    CArchive& operator<<(int32_t v);
    CArchive& operator<<(uint32_t v);
    CArchive& operator<<(int16_t v);
    CArchive& operator<<(uint16_t v);
    CArchive& operator<<(uint8_t v);
    CArchive& operator<<(const CString& s);
    CArchive& operator>>(int32_t& v);
    CArchive& operator>>(uint32_t& v);
    CArchive& operator>>(int16_t& v);
    CArchive& operator>>(uint16_t& v);
    CArchive& operator>>(uint8_t& v);
    CArchive& operator>>(CString& s);

    void WriteString(const std::string& s); // single-byte form with its length prefix
    // Reads the single-byte or the wide (UTF-16) form; wide text comes back as UTF-8.
    std::string ReadString();
    void Write(const void* data, size_t n);
    void Read(void* data, size_t n); // throws endOfFile when short

    // Object records: null, a reference to an object already in the archive, or a new
    // object with its class (new or by index) followed by its Serialize data.
    void WriteObject(CSerializable* object);
    CSerializable* ReadObject(const CRuntimeClass* expected);

private:
    std::vector<uint8_t>* buf_;
    Mode mode_;
    size_t pos_ = 0;
    uint32_t map_count_ = 1;
    std::map<const void*, uint32_t> store_map_;
    std::vector<const void*> load_map_{nullptr}; // index -> class record or object
    std::vector<bool> load_is_class_{false};
};
