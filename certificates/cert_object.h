// The base of the certificate-library wrappers, the text value they return, and the call
// conventions every wrapper member follows: an empty wrapper answers its default without
// calling the library; a library failure leaves as a _com_error carrying only its code.
#pragma once

#include "platform/certstore/certstore.h"
#include "shared/core/byte_buffer.h"
#include "certificates/cert_datetime.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>

class CPkiObject {
public:
    virtual ~CPkiObject() = default;
    // Hooks kept for the layout the wrappers share; nothing overrides or calls them.
    virtual bool OnPredicate(void*) { return false; }
    virtual bool OnPredicate(void*, void*, void*) { return false; }
    virtual HRESULT Create() { return 0; }
    virtual void OnHook(void*) {}
};

// A shared library string: copies share one string, released with the last of them.
class CPkiString {
public:
    CPkiString() = default;
    // Holds a copy of the string; the caller keeps its own.
    explicit CPkiString(BSTR text) : CPkiString(text, true) {}
    // copy true: holds a fresh copy; false: takes the string over.
    CPkiString(BSTR text, bool copy);
    CPkiString(const CPkiString& other) = default;
    CPkiString& operator=(const CPkiString& other) = default;
    CPkiString& Assign(const CPkiString& other) { return *this = other; }
    CPkiString& operator=(BSTR text);
    virtual ~CPkiString() = default;

    bool IsEmpty() const;
    // Appends narrow text; E_OUTOFMEMORY as _com_error when the string cannot be made.
    CPkiString& operator+=(const char* text);
    // The characters, or null for an empty value.
    const OLECHAR* Wide() const;
    const char* Narrow() const;
    BSTR GetBSTR() const { return m_box ? m_box->text : nullptr; }
    std::string ToString() const { return Narrow() ? Narrow() : ""; }

private:
    struct Box {
        BSTR text = nullptr;
        mutable std::string narrow;
        mutable bool haveNarrow = false;
        ~Box() { SysFreeString(text); }
    };
    std::shared_ptr<Box> m_box;
};

namespace pki {

[[noreturn]] inline void Raise(HRESULT hr) {
    throw _com_error(hr);
}

// The COM support's rule: a failure result becomes an exception.
inline void Check(HRESULT hr) {
    if (FAILED(hr)) {
        hv::certstore::TakeErrorDescription();
        Raise(hr);
    }
}

// Runs a library call; what escapes is a _com_error with only the library's code.
template <class F> auto Guard(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const _com_error& e) {
        throw _com_error(e.Error());
    } catch (const std::bad_alloc&) {
        throw _com_error(E_OUTOFMEMORY);
    }
}

// A library string released on every path.
struct Bstr {
    BSTR b = nullptr;
    Bstr() = default;
    explicit Bstr(BSTR s) : b(s) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
    BSTR* Out() {
        SysFreeString(b);
        b = nullptr;
        return &b;
    }
    BSTR Take() {
        BSTR r = b;
        b = nullptr;
        return r;
    }
};

// A library string of narrow (ANSI, here UTF-8) text.
BSTR FromNarrow(const char* text);
// A byte-length string of a buffer's bytes (null for an empty buffer).
BSTR FromBuffer(const CByteBuffer& buffer);
// The raw bytes of a string into a buffer (emptied first).
void ToBuffer(BSTR text, CByteBuffer& buffer);

template <class P, class F> CPkiString Text(const P& p, F f) {
    if (!p) return CPkiString();
    return Guard([&] {
        BSTR b = nullptr;
        Check(f(&b));
        return CPkiString(b, false);
    });
}
template <class P, class F> LONG Number(const P& p, F f) {
    if (!p) return 0;
    return Guard([&] {
        LONG v = 0;
        Check(f(&v));
        return v;
    });
}
// Flags: `trueOnly` counts only the library's true value -1, otherwise any non-zero.
template <class P, class F> bool Flag(const P& p, F f, bool trueOnly) {
    if (!p) return false;
    return Guard([&] {
        VARIANT_BOOL v = 0;
        Check(f(&v));
        return trueOnly ? v == VARIANT_TRUE : v != 0;
    });
}
template <class P, class F> CDateTime Date(const P& p, F f) {
    if (!p) return CDateTime();
    return Guard([&] {
        DATE v = 0;
        Check(f(&v));
        return CDateTime(v);
    });
}
template <class P, class F> void Do(const P& p, F f) {
    if (!p) return;
    Guard([&] { Check(f()); });
}
// Result-code members: E_FAIL when empty; failures raise.
template <class P, class F> HRESULT Code(const P& p, F f) {
    if (!p) return E_FAIL;
    return Guard([&] {
        HRESULT hr = f();
        Check(hr);
        return hr;
    });
}
// Object getters: the result class's default construction, then the returned object in it.
template <class W, class P, class F> W Object(const P& p, F f) {
    W result;
    if (!p) return result;
    Guard([&] {
        typename W::LibraryPtr object;
        Check(f(&object));
        result.Attach(object);
    });
    return result;
}
// Item getters: the item is an object of any kind; the wrapper queries its own interface.
template <class W, class F> W Item(W result, F f) {
    Guard([&] {
        hv::certstore::ObjectPtr object;
        Check(f(&object));
        result.Attach(object);
    });
    return result;
}
// Text setters: the narrow text as a library string for the call.
template <class P, class F> void DoText(const P& p, const char* text, F f) {
    if (!p) return;
    Bstr b(FromNarrow(text));
    Do(p, [&] { return f(b.b); });
}
// Calls whose result code the caller looks at instead of raising: the library's description
// is dropped; E_FAIL when empty.
template <class P, class F> HRESULT Quiet(const P& p, F f) {
    if (!p) return E_FAIL;
    return Guard([&] {
        const HRESULT hr = f();
        hv::certstore::TakeErrorDescription();
        return hr;
    });
}
// A platform handle getter that never raises: null when empty or failed.
template <class T, class P, class F> T QuietHandle(const P& p, F f) {
    T handle = nullptr;
    try {
        Quiet(p, [&] { return f(&handle); });
    } catch (...) {
        handle = nullptr;
    }
    return handle;
}
// A string getter into a buffer, quietly: false when empty, failed or given no string.
template <class P, class F> bool QuietBuffer(const P& p, F f, CByteBuffer& out) {
    if (!p) return false;
    return Guard([&] {
        Bstr b;
        const HRESULT hr = f(b.Out());
        hv::certstore::TakeErrorDescription();
        if (FAILED(hr) || !b.b) return false;
        ToBuffer(b.b, out);
        return true;
    });
}
// A string getter into a buffer whose failures raise; true when bytes came.
template <class F> bool RaisingBuffer(F f, CByteBuffer& out) {
    return Guard([&] {
        Bstr b;
        Check(f(b.Out()));
        ToBuffer(b.b, out);
        return out.GetLength() > 0;
    });
}
// Members that do not test for emptiness: the smart pointer's own error.
template <class P> void NeedObject(const P& p) {
    if (!p) Raise(E_POINTER);
}

// Collections counted from 1: a blank new item when there is nothing to ask.
template <class W, class P> W ItemAt(const P& p, LONG position) {
    W result;
    if (!p || position < 0) return result;
    return Item(result, [&](hv::certstore::ObjectPtr* o) { return p->Item(position, o); });
}

// Creates a library object by class identifier into `target`, querying the wrapper's own
// interface (an object without it leaves the target empty). A failure raises, leaving the
// target as it was.
template <class Lib> HRESULT CreateInto(std::string_view clsid, std::shared_ptr<Lib>& target) {
    hv::certstore::ObjectPtr object;
    const HRESULT hr = hv::certstore::CreateObject(clsid, &object);
    if (FAILED(hr)) Raise(hr);
    target = std::dynamic_pointer_cast<Lib>(object);
    return hr;
}

} // namespace pki

// Members every wrapper class has: copying and assignment share the library object, the
// destructor releases it and never throws. `Attach` places an object handed out by the
// library, querying the wrapper's interface (empty when the object lacks it).
#define HV_PKI_WRAPPER(Class, Lib)                                                                           \
public:                                                                                                      \
    using Library = hv::certstore::Lib;                                                                      \
    using LibraryPtr = std::shared_ptr<hv::certstore::Lib>;                                                  \
    Class(const Class& other) : CPkiObject() {                                                               \
        Assign(other);                                                                                       \
    }                                                                                                        \
    Class& operator=(const Class& other) {                                                                   \
        return Assign(other);                                                                                \
    }                                                                                                        \
    Class& Assign(const Class& other);                                                                       \
    ~Class() override;                                                                                       \
    bool IsEmpty() const {                                                                                   \
        return !m_p;                                                                                         \
    }                                                                                                        \
    const LibraryPtr& GetInterface() const {                                                                 \
        return m_p;                                                                                          \
    }                                                                                                        \
    void Attach(const hv::certstore::ObjectPtr& object) {                                                    \
        m_p = std::dynamic_pointer_cast<hv::certstore::Lib>(object);                                         \
    }                                                                                                        \
                                                                                                             \
protected:                                                                                                   \
    LibraryPtr m_p;                                                                                          \
                                                                                                             \
public:

#define HV_PKI_DEFINE_COMMON(Class)                                                                          \
    Class::~Class() {                                                                                        \
        try {                                                                                                \
            m_p.reset();                                                                                     \
        } catch (...) {                                                                                      \
        }                                                                                                    \
    }

#define HV_PKI_DEFINE_ASSIGN(Class)                                                                          \
    Class& Class::Assign(const Class& other) {                                                               \
        if (this != &other) m_p = other.m_p;                                                                 \
        return *this;                                                                                        \
    }

// The common members of a wrapper whose Create makes the library object of the same name.
#define HV_PKI_DEFINE_CREATABLE(Class, Lib)                                                                  \
    HV_PKI_DEFINE_COMMON(Class)                                                                              \
    HV_PKI_DEFINE_ASSIGN(Class)                                                                              \
    HRESULT Class::Create() {                                                                                \
        return pki::CreateInto(hv::certstore::clsid::Lib, m_p);                                              \
    }
