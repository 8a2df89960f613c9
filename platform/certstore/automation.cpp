/*
 * Implements the platform's Automation value types: variants, multi-dimensional arrays, and the
 * conversion of dates to and from text. Variants and arrays call each other, since a variant can
 * own an array and an array can hold variants, so clearing or copying one may recurse into the
 * other. Ownership follows the type tag in a variant and the feature flags in an array; zeroed
 * memory is the valid empty state of both, and the copy and release paths rely on it. An array's
 * lock count blocks its destruction and resizing until it returns to zero. Date texts follow the
 * time locale named in the environment, with fixed library forms as the fallback.
 */
#include "platform/certstore/com.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <new>
#include <strings.h>
#include <vector>

namespace hv::com {
namespace {

// The first two flags tell ClearElements and CopyElement that elements own memory; without either,
// elements are plain bytes. The third says the hidden prefix holds a type that may be reported.
constexpr USHORT kFeatureBstr = 0x0100;
constexpr USHORT kFeatureVariant = 0x0800;
constexpr USHORT kFeatureHaveType = 0x0080;

struct ArrayHeader {
    VARTYPE vt;
};

// Zero means the type cannot be an array element, and SafeArrayCreate refuses it on that value.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
        return 4;
    case VT_R8:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// The element kind sits in a hidden prefix before the descriptor, as the platform keeps it.
constexpr size_t kPrefix = 16;
static_assert(sizeof(ArrayHeader) <= kPrefix);

// The bounds are a trailing array, so the size is counted from its offset rather than from
// sizeof(SAFEARRAY). Two dimensions take the prefix, the fixed fields and two SAFEARRAYBOUND
// entries.
size_t DescriptorBytes(UINT dims) {
    return kPrefix + offsetof(SAFEARRAY, rgsabound) + dims * sizeof(SAFEARRAYBOUND);
}

// Steps back from the descriptor to the start of its allocation. This holds only for descriptors
// made by SafeArrayAllocDescriptor, which places them kPrefix bytes into the block.
ArrayHeader* HeaderOf(SAFEARRAY* a) {
    return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(a) - kPrefix);
}

// Product of all dimension sizes: 2 by 3 gives 6, and one empty dimension makes the whole array
// empty.
ULONG ElementCount(const SAFEARRAY* a) {
    ULONG n = 1;
    for (USHORT i = 0; i < a->cDims; ++i)
        n *= a->rgsabound[i].cElements;
    // With no dimensions the product would still be 1, so that case is answered separately.
    return a->cDims ? n : 0;
}

// rgsabound is stored with the last dimension first, as the platform stores it.
SAFEARRAYBOUND& Bound(SAFEARRAY* a, UINT dim) {
    // `dim` counts from 1. In a three-dimensional array, dimension 1 is at index 2 and dimension 3
    // at index 0. Callers check the range first.
    return a->rgsabound[a->cDims - dim];
}

// Releases what the elements in [from, to) own and leaves them empty, so clearing the same range
// again does nothing. Plain elements are left as they are.
void ClearElements(SAFEARRAY* a, ULONG from, ULONG to) {
    if (!a->pvData) return;
    if (a->fFeatures & kFeatureBstr) {
        auto* p = static_cast<BSTR*>(a->pvData);
        for (ULONG i = from; i < to; ++i) {
            SysFreeString(p[i]);
            p[i] = nullptr;
        }
    } else if (a->fFeatures & kFeatureVariant) {
        auto* p = static_cast<VARIANT*>(a->pvData);
        for (ULONG i = from; i < to; ++i)
            VariantClear(&p[i]);
    }
}

// Replaces the element at `to` with a deep copy of the one at `from`. For strings and variants
// `to` must already hold a valid value, even if only an empty one, because its old content is
// released.
HRESULT CopyElement(SAFEARRAY* a, void* to, const void* from) {
    if (a->fFeatures & kFeatureBstr) {
        BSTR s = *static_cast<const BSTR*>(from);
        // Copying by byte length keeps embedded nulls and odd-length binary content, which a copy
        // up to the terminator would cut short.
        BSTR copy =
            s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        // The old string is freed only once the copy exists, so running out of memory leaves the
        // element unchanged.
        SysFreeString(*static_cast<BSTR*>(to));
        *static_cast<BSTR*>(to) = copy;
        return S_OK;
    }
    if (a->fFeatures & kFeatureVariant)
        return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    memcpy(to, from, a->cbElements);
    return S_OK;
}

constexpr DATE kMinDate = kMinVariantTime;
constexpr DATE kMaxDate = kMaxVariantTime;

} // namespace

void VariantInit(VARIANT* v) {
    // All bytes zero is VT_EMPTY with a null value, the state that owns nothing.
    if (v) memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // A by-reference variant only points at storage owned elsewhere, so it is reset without
    // freeing anything. This test must come before the array and string cases.
    if (v->vt & VT_BYREF) {
        VariantInit(v);
        return S_OK;
    }
    HRESULT hr = S_OK;
    if (v->vt & VT_ARRAY)
        hr = SafeArrayDestroy(v->parray);
    else if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    // A locked array cannot be destroyed. The variant is then left as it was and still owns the
    // array.
    if (FAILED(hr)) return hr;
    VariantInit(v);
    return S_OK;
}

// Builds the full copy in a local first, then clears the destination and moves the copy in. A
// failed allocation therefore leaves the destination with its old value.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_INVALIDARG;
    // Copying a variant onto itself would otherwise duplicate its content only to release the
    // original.
    if (destination == source) return S_OK;
    VARIANT copy;
    VariantInit(&copy);
    copy.vt = source->vt;
    if ((source->vt & VT_ARRAY) && !(source->vt & VT_BYREF)) {
        HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
        if (FAILED(hr)) return hr;
    } else if (source->vt == VT_BSTR) {
        if (source->bstrVal) {
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(source->bstrVal),
                                                 SysStringByteLen(source->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        }
    } else {
        // Scalars and by-reference pointers share the same storage, so copying the 64-bit member
        // carries any of them. A by-reference copy points at the same target as the source.
        copy.llVal = source->llVal;
    }
    HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        // The destination kept its old value, so the new copy has no owner and must be released
        // here.
        VariantClear(&copy);
        return hr;
    }
    *destination = copy;
    return S_OK;
}

// Converts in two steps: the source becomes a double where it can, then the double becomes the
// target type. Text and dates take their own paths. The result is built in `out` before the
// destination is cleared, so both arguments may be the same variant, and a failed conversion
// leaves the destination alone.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT, VARTYPE vt) {
    if (!destination || !source) return E_INVALIDARG;
    if (source->vt == vt) return VariantCopy(destination, source);
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    double number = 0;
    bool haveNumber = true;
    switch (source->vt) {
    case VT_I2:
        number = source->iVal;
        break;
    case VT_I4:
        number = source->lVal;
        break;
    case VT_UI1:
        number = source->bVal;
        break;
    case VT_I8:
        number = static_cast<double>(source->llVal);
        break;
    case VT_R4:
        number = source->fltVal;
        break;
    case VT_R8:
    case VT_DATE:
        number = source->dblVal;
        break;
    case VT_BOOL:
        // True counts as -1, as in VARIANT_TRUE. Converted to VT_I4 it gives -1, while VT_UI1
        // reports overflow.
        number = source->boolVal ? -1 : 0;
        break;
    default:
        haveNumber = false;
    }
    if (vt == VT_BSTR) {
        // Must precede the numeric path: a date also has a number, and would otherwise be written
        // as a day count.
        if (source->vt == VT_DATE) {
            HRESULT hr = VarBstrFromDate(source->date, LOCALE_USER_DEFAULT, 0, &out.bstrVal);
            if (FAILED(hr)) return hr;
            VariantClear(destination);
            *destination = out;
            return S_OK;
        }
        if (!haveNumber) return DISP_E_TYPEMISMATCH;
        char text[64];
        if (source->vt == VT_BOOL)
            snprintf(text, sizeof text, "%s", source->boolVal ? "True" : "False");
        else if (source->vt == VT_R4 || source->vt == VT_R8)
            snprintf(text, sizeof text, "%.15g", number);
        else
            snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
        out.bstrVal = BstrFromUtf8(text);
        if (!out.bstrVal) return E_OUTOFMEMORY;
    } else if (source->vt == VT_BSTR) {
        if (vt != VT_DATE) {
            std::string text = BstrToUtf8(source->bstrVal);
            char* end = nullptr;
            double value = strtod(text.c_str(), &end);
            // The whole text must be a number: "12" converts, while "12abc" and an empty string
            // are a type mismatch.
            if (text.empty() || (end && *end)) return DISP_E_TYPEMISMATCH;
            number = value;
            haveNumber = true;
        } else {
            // `haveNumber` stays false on this path, so the numeric switch below is skipped and
            // the parsed date is kept.
            DATE d;
            HRESULT hr = VarDateFromStr(source->bstrVal, LOCALE_USER_DEFAULT, 0, &d);
            if (FAILED(hr)) return hr;
            out.date = d;
        }
    } else if (!haveNumber) {
        return DISP_E_TYPEMISMATCH;
    }
    if (haveNumber && vt != VT_BSTR) {
        switch (vt) {
        case VT_DATE:
            // Limits the day number to the range that a date can express.
            if (number < kMinDate || number > kMaxDate) return DISP_E_OVERFLOW;
            out.date = number;
            break;
        case VT_R8:
            out.dblVal = number;
            break;
        case VT_R4:
            out.fltVal = static_cast<float>(number);
            break;
        case VT_I4:
            if (number < -2147483648.0 || number > 2147483647.0) return DISP_E_OVERFLOW;
            out.lVal = static_cast<LONG>(std::nearbyint(number));
            break;
        case VT_I2:
            // The range is tested before rounding, so 32767.4 overflows although it would round to
            // 32767. The other integer targets work the same way.
            if (number < -32768.0 || number > 32767.0) return DISP_E_OVERFLOW;
            // In the default rounding mode, ties go to the even neighbour: 2.5 gives 2 and 3.5
            // gives 4.
            out.iVal = static_cast<SHORT>(std::nearbyint(number));
            break;
        case VT_UI1:
            if (number < 0 || number > 255.0) return DISP_E_OVERFLOW;
            out.bVal = static_cast<BYTE>(std::nearbyint(number));
            break;
        case VT_BOOL:
            out.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
        }
    }
    // Nothing can fail after this except releasing the old value, for instance when it is a locked
    // array.
    HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *destination = out;
    return S_OK;
}

// Allocates a zeroed descriptor with its prefix, so the lock count and data pointer start at zero.
// The pointer handed out lies inside the block and must be released through
// SafeArrayDestroyDescriptor, not with free. The upper limit exists because `cDims` is stored as a
// USHORT.
HRESULT SafeArrayAllocDescriptor(UINT dims, SAFEARRAY** out) {
    if (!out || dims == 0 || dims > 0xFFFF) return E_INVALIDARG;
    void* block = calloc(1, DescriptorBytes(dims));
    if (!block) return E_OUTOFMEMORY;
    auto* a = reinterpret_cast<SAFEARRAY*>(static_cast<char*>(block) + kPrefix);
    a->cDims = static_cast<USHORT>(dims);
    *out = a;
    return S_OK;
}

// Needs the bounds and `cbElements` set beforehand. The zero fill gives null strings and empty
// variants, which CopyElement may then release and replace.
HRESULT SafeArrayAllocData(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    const size_t bytes = static_cast<size_t>(ElementCount(a)) * a->cbElements;
    // An empty array still gets one byte, because calloc(0) may return null and that would be
    // taken for lack of memory.
    a->pvData = calloc(1, bytes ? bytes : 1);
    return a->pvData ? S_OK : E_OUTOFMEMORY;
}

// Returns null on any failure, whether an unsupported type, missing bounds, a bad dimension count
// or lack of memory. The caller owns the result and releases it with SafeArrayDestroy.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    const ULONG size = ElementSize(vt);
    if (!size || !bounds) return nullptr;
    SAFEARRAY* a = nullptr;
    if (FAILED(SafeArrayAllocDescriptor(dims, &a))) return nullptr;
    HeaderOf(a)->vt = vt;
    a->cbElements = size;
    a->fFeatures =
        kFeatureHaveType | (vt == VT_BSTR ? kFeatureBstr : 0) | (vt == VT_VARIANT ? kFeatureVariant : 0);
    // Callers give bounds first dimension first; they are kept last dimension first.
    for (UINT i = 0; i < dims; ++i)
        a->rgsabound[dims - 1 - i] = bounds[i];
    if (FAILED(SafeArrayAllocData(a))) {
        SafeArrayDestroyDescriptor(a);
        return nullptr;
    }
    return a;
}

// Reports VT_EMPTY for a null array, and for a bare descriptor from SafeArrayAllocDescriptor that
// never received a type.
VARTYPE SafeArrayElementType(SAFEARRAY* a) {
    return a && (a->fFeatures & kFeatureHaveType) ? HeaderOf(a)->vt : VARTYPE(VT_EMPTY);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    // Elements go first, since the strings and arrays they own are reachable only through this
    // block.
    ClearElements(a, 0, ElementCount(a));
    free(a->pvData);
    a->pvData = nullptr;
    return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    free(HeaderOf(a));
    return S_OK;
}

// Null counts as already destroyed, so clearing a variant that holds a null array succeeds.
HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    // Checked before either half is touched, so a locked array stays whole.
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    // The data must go before the descriptor, which holds the pointer, the flags and the bounds
    // needed to release it.
    SafeArrayDestroyData(a);
    return SafeArrayDestroyDescriptor(a);
}

// Deep copy: strings and variants are duplicated element by element. The lock count is not carried
// over, so a copy of a locked array starts unlocked. A null source gives a null result and
// success.
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!source) return S_OK;
    SAFEARRAY* a = nullptr;
    HRESULT hr = SafeArrayAllocDescriptor(source->cDims, &a);
    if (FAILED(hr)) return hr;
    HeaderOf(a)->vt = HeaderOf(source)->vt;
    a->fFeatures = source->fFeatures;
    a->cbElements = source->cbElements;
    memcpy(a->rgsabound, source->rgsabound, source->cDims * sizeof(SAFEARRAYBOUND));
    hr = SafeArrayAllocData(a);
    if (FAILED(hr)) {
        SafeArrayDestroyDescriptor(a);
        return hr;
    }
    const ULONG n = ElementCount(source);
    for (ULONG i = 0; i < n && source->pvData; ++i) {
        hr = CopyElement(a, static_cast<char*>(a->pvData) + i * a->cbElements,
                         static_cast<char*>(source->pvData) + i * a->cbElements);
        if (FAILED(hr)) {
            // Elements not reached yet are still zero, so destroying the half-filled copy releases
            // just what was copied.
            SafeArrayDestroy(a);
            return hr;
        }
    }
    *out = a;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) {
    return a ? a->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* a) {
    return a ? a->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
    *bound = Bound(a, dim).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = Bound(a, dim);
    *bound = b.lLbound + static_cast<LONG>(b.cElements) - 1;
    return S_OK;
}

// Locks nest, and each needs its own SafeArrayUnlock. While the count is above zero, destroying
// and resizing are refused; reading and writing elements are not.
HRESULT SafeArrayLock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    if (a->cLocks == 0xFFFF) return static_cast<HRESULT>(0x8000FFFFu);
    ++a->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    if (a->cLocks == 0) return static_cast<HRESULT>(0x8000FFFFu);
    --a->cLocks;
    return S_OK;
}

// Locks the array and hands out its own buffer, not a copy. Pair each success with
// SafeArrayUnaccessData, or the array can never be destroyed or resized.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(a);
    if (FAILED(hr)) return hr;
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    return SafeArrayUnlock(a);
}

// Gives the address of an element inside the array's own buffer. It takes no lock, so the address
// is good only until the array is resized or destroyed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* a, const LONG* indices, void** out) {
    if (!a || !indices || !out) return E_INVALIDARG;
    // The first index is the most significant, the last the one that varies fastest.
    size_t offset = 0;
    for (UINT dim = 1; dim <= a->cDims; ++dim) {
        const SAFEARRAYBOUND& b = Bound(a, dim);
        // Widened before subtracting, since an index and a lower bound far apart would overflow a
        // LONG.
        const long long i = static_cast<long long>(indices[dim - 1]) - b.lLbound;
        if (i < 0 || i >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
        // With sizes 2 by 3 and zero lower bounds, index (1, 2) gives 0 * 2 + 1 = 1, then 1 * 3 +
        // 2 = 5, the last of six elements.
        offset = offset * b.cElements + static_cast<size_t>(i);
    }
    *out = static_cast<char*>(a->pvData) + offset * a->cbElements;
    return S_OK;
}

// Hands the caller its own copy, to be released by the caller. `out` is overwritten without being
// released, so it must not hold a live string or variant.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* indices, void* out) {
    void* p = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(a, indices, &p);
    if (FAILED(hr)) return hr;
    if (a->fFeatures & (kFeatureBstr | kFeatureVariant)) {
        // CopyElement releases what the target held, so uninitialised caller memory has to be made
        // empty first.
        if (a->fFeatures & kFeatureBstr)
            *static_cast<BSTR*>(out) = nullptr;
        else
            VariantInit(static_cast<VARIANT*>(out));
        return CopyElement(a, out, p);
    }
    memcpy(out, p, a->cbElements);
    return S_OK;
}

// Stores a copy and releases the old element; the caller keeps its value. For a string array,
// `value` points at a BSTR variable, not at the characters.
HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* indices, const void* value) {
    void* p = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(a, indices, &p);
    if (FAILED(hr)) return hr;
    return CopyElement(a, p, value);
}

HRESULT SafeArrayRedim(SAFEARRAY* a, const SAFEARRAYBOUND* bound) {
    if (!a || !bound || a->cDims == 0) return E_INVALIDARG;
    // The data block may move, which would leave a lock holder with a stale pointer.
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    const ULONG oldCount = ElementCount(a);
    // Index 0 holds the last dimension, the one being resized.
    SAFEARRAYBOUND& last = a->rgsabound[0];
    const ULONG others = last.cElements ? oldCount / last.cElements : 0;
    SAFEARRAYBOUND saved = last;
    last = *bound;
    const ULONG newCount = ElementCount(a);
    (void)others;
    // Dropped elements must release their content while they are still inside the block. Shrinking
    // a string array from 5 to 3 frees elements 3 and 4.
    if (newCount < oldCount) ClearElements(a, newCount, oldCount);
    void* data = realloc(a->pvData, newCount ? static_cast<size_t>(newCount) * a->cbElements : 1);
    if (!data) {
        // On failure realloc keeps the old block, so the old bound is put back to match it.
        last = saved;
        return E_OUTOFMEMORY;
    }
    // realloc does not clear the added part, and stray bytes there would later be released as
    // strings or variants.
    if (newCount > oldCount)
        memset(static_cast<char*>(data) + static_cast<size_t>(oldCount) * a->cbElements, 0,
               static_cast<size_t>(newCount - oldCount) * a->cbElements);
    a->pvData = data;
    return S_OK;
}

namespace {

// The user's time locale, as the C library chooses it: LC_ALL, then LC_TIME, then LANG.
// None (null) for C and POSIX, or for a name the system lacks: dates then keep the
// library's own forms ("1/1/2000 6:00:00 PM"), which is what those locales always gave.
class UserTimeLocale {
public:
    UserTimeLocale() {
        const char* name = nullptr;
        for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* value = getenv(variable);
            // A variable set to an empty string counts as unset, and the search goes on to the
            // next one.
            if (value && *value) {
                name = value;
                break;
            }
        }
        // The "C." prefix also catches names such as "C.UTF-8".
        if (!name || !strcmp(name, "C") || !strcmp(name, "POSIX") || !strncmp(name, "C.", 2)) return;
        // A name unknown to the system yields null, which Get passes on as "use the library's
        // forms".
        m_locale = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
    }
    ~UserTimeLocale() {
        if (m_locale) freelocale(m_locale);
    }
    UserTimeLocale(const UserTimeLocale&) = delete;
    UserTimeLocale& operator=(const UserTimeLocale&) = delete;
    locale_t Get() const { return m_locale; }

private:
    locale_t m_locale = nullptr;
};

// strftime under `locale` for a format this file chooses (%x, %X or both).
std::string LocaleText(locale_t locale, const SYSTEMTIME& t, const char* format) {
    struct tm parts = TmOfSystemTime(t);
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Returns 0 when the text does not fit, and the result is then an empty string.
    const size_t n = strftime_l(buf, sizeof buf, format, &parts, locale);
#pragma GCC diagnostic pop
    return std::string(buf, n);
}

// A text the caller asked for as a Windows-style sized copy: with `size` 0 the size needed,
// 0 when `out` is too small, else the characters written with the terminator.
int CopyOut(const std::string& text, char* out, int size) {
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0) return needed;
    if (!out || size < needed) return 0;
    memcpy(out, text.c_str(), static_cast<size_t>(needed));
    return needed;
}

// The library's own forms: ISO ("2000-01-01 18:00:00", "T" allowed) always, the US form
// ("1/1/2000 6:00:00 PM") only when `usForm`; a time alone is a time on day 0.
bool ParseLibraryForm(const char* rest, bool usForm, SYSTEMTIME& t) {
    int a = 0, b = 0, c = 0, h = 0, mi = 0, se = 0, used = 0;
    t = SYSTEMTIME{};
    while (*rest == ' ')
        ++rest;
    bool haveDate = false;
    // %n stores how many characters were read but does not add to the return value, so 3 means a
    // complete date.
    if (sscanf(rest, "%d-%d-%d%n", &a, &b, &c, &used) == 3) {
        t.wYear = static_cast<WORD>(a), t.wMonth = static_cast<WORD>(b), t.wDay = static_cast<WORD>(c);
        haveDate = true;
    } else if (usForm && sscanf(rest, "%d/%d/%d%n", &a, &b, &c, &used) == 3) {
        t.wMonth = static_cast<WORD>(a), t.wDay = static_cast<WORD>(b), t.wYear = static_cast<WORD>(c);
        haveDate = true;
    }
    if (haveDate)
        rest += used;
    else
        t.wYear = 1899, t.wMonth = 12, t.wDay = 30;
    while (*rest == ' ' || (haveDate && *rest == 'T'))
        ++rest;
    // A date may end here, but empty or blank text is no value at all.
    if (!*rest) return haveDate;
    used = 0;
    // Seconds are optional: the three-part form is tried first, then hours and minutes.
    if (sscanf(rest, "%d:%d:%d%n", &h, &mi, &se, &used) < 3) {
        se = 0;
        used = 0;
        if (sscanf(rest, "%d:%d%n", &h, &mi, &used) < 2) return false;
    }
    rest += used;
    while (*rest == ' ')
        ++rest;
    if (usForm && (!strncasecmp(rest, "PM", 2) || !strncasecmp(rest, "AM", 2))) {
        // The range is checked on the 12-hour clock, so "0:30 AM" and "13:00 PM" are rejected.
        if (h < 1 || h > 12) return false;
        const bool pm = (*rest == 'P' || *rest == 'p');
        // 12 AM becomes 0, 12 PM stays 12 and 6 PM becomes 18.
        h = h % 12 + (pm ? 12 : 0);
        rest += 2;
    }
    while (*rest == ' ')
        ++rest;
    if (*rest) return false;
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return false;
    t.wHour = static_cast<WORD>(h), t.wMinute = static_cast<WORD>(mi), t.wSecond = static_cast<WORD>(se);
    return true;
}

// The user's locale's forms: date and time, date alone, time alone (the texts
// VarBstrFromDate writes), each time also without seconds.
bool ParseLocaleForm(const char* text, locale_t locale, SYSTEMTIME& t) {
    static const struct {
        const char* format;
        bool date, time;
    } forms[] = {{"%x %X", true, true},
                 {"%x %H:%M", true, true},
                 {"%x", true, false},
                 {"%X", false, true},
                 {"%H:%M", false, true}};
    for (const auto& form : forms) {
        // Fresh for each attempt, so fields filled by a form that failed halfway do not leak into
        // the next.
        struct tm parts {};
        const char* end = strptime_l(text, form.format, &parts, locale);
        if (!end) continue;
        while (*end == ' ')
            ++end;
        // The form must use up the whole text; otherwise "%x" would accept a date and silently
        // drop the time behind it.
        if (*end) continue;
        t = SYSTEMTIME{};
        if (form.date)
            t.wYear = static_cast<WORD>(parts.tm_year + 1900), t.wMonth = static_cast<WORD>(parts.tm_mon + 1),
            t.wDay = static_cast<WORD>(parts.tm_mday);
        else
            t.wYear = 1899, t.wMonth = 12, t.wDay = 30;
        if (form.time)
            t.wHour = static_cast<WORD>(parts.tm_hour), t.wMinute = static_cast<WORD>(parts.tm_min),
            t.wSecond = static_cast<WORD>(parts.tm_sec);
        return true;
    }
    return false;
}

} // namespace

// struct tm counts years from 1900 and months from 0, so January 2000 becomes year 100, month 0.
// The weekday is taken from the input rather than computed, and -1 leaves daylight saving
// undetermined.
struct tm TmOfSystemTime(const SYSTEMTIME& t) {
    struct tm parts {};
    parts.tm_year = t.wYear - 1900;
    parts.tm_mon = t.wMonth - 1;
    parts.tm_mday = t.wDay;
    parts.tm_wday = t.wDayOfWeek;
    parts.tm_hour = t.wHour;
    parts.tm_min = t.wMinute;
    parts.tm_sec = t.wSecond;
    parts.tm_isdst = -1;
    return parts;
}

// The date as the user's locale writes it (%x and %X of LC_TIME; the library's US form
// under C and POSIX): the date alone at midnight, the time alone on day 0.
HRESULT VarBstrFromDate(DATE date, LCID, ULONG flags, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    SYSTEMTIME t;
    if (!VariantTimeToSystemTime(date, &t)) return E_INVALIDARG;
    const bool midnight = t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0;
    // Truncation goes toward zero, so values strictly between -1 and 1 all count as day 0.
    const bool noDate = std::trunc(date) == 0.0;
    // Without flags, 36526.75 gives date and time, 36526.0 the date alone and 0.75 the time alone.
    // The value 0.0 has neither part, and is written as the date 30 December 1899.
    const bool withDate =
        !(flags & VAR_TIMEVALUEONLY) && !(noDate && !midnight && !(flags & VAR_DATEVALUEONLY));
    const bool withTime = !(flags & VAR_DATEVALUEONLY) && (!midnight || (flags & VAR_TIMEVALUEONLY));
    std::string text;
    const UserTimeLocale user;
    if (user.Get()) {
        text = LocaleText(user.Get(), t, withDate && withTime ? "%x %X" : withDate ? "%x" : "%X");
    } else {
        char datePart[32] = "", timePart[32] = "";
        if (withDate) snprintf(datePart, sizeof datePart, "%u/%u/%u", t.wMonth, t.wDay, t.wYear);
        if (withTime)
            snprintf(timePart, sizeof timePart, "%u:%02u:%02u %s", t.wHour % 12 == 0 ? 12u : t.wHour % 12u,
                     t.wMinute, t.wSecond, t.wHour < 12 ? "AM" : "PM");
        text = datePart;
        if (*datePart && *timePart) text += ' ';
        text += timePart;
    }
    *out = BstrFromUtf8(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Reads what VarBstrFromDate writes under the same locale, and ISO dates under any.
HRESULT VarDateFromStr(const OLECHAR* text, LCID, ULONG flags, DATE* out) {
    if (!text || !out) return E_INVALIDARG;
    const std::string s = Utf16ToUtf8(std::u16string(text));
    const UserTimeLocale user;
    SYSTEMTIME t;
    // ISO is tried first under any locale. The US form is allowed only when no user locale
    // applies, since "1/2/2000" means 1 February where the day comes first.
    if (!ParseLibraryForm(s.c_str(), !user.Get(), t) &&
        !(user.Get() && ParseLocaleForm(s.c_str(), user.Get(), t)))
        return DISP_E_TYPEMISMATCH;
    // The flags trim the parsed value afterwards: "2000-01-01 18:00:00" with VAR_TIMEVALUEONLY
    // becomes 0.75.
    if (flags & VAR_DATEVALUEONLY) t.wHour = t.wMinute = t.wSecond = 0;
    if (flags & VAR_TIMEVALUEONLY) t.wYear = 1899, t.wMonth = 12, t.wDay = 30;
    DATE d;
    if (!SystemTimeToVariantTime(&t, &d)) return DISP_E_TYPEMISMATCH;
    *out = d;
    return S_OK;
}

namespace {
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A day or month field of `n` letters: the number, two digits, the short name, the name.
void NamedField(char* buf, size_t size, int n, unsigned value, const char* name) {
    if (n == 1)
        snprintf(buf, size, "%u", value);
    else if (n == 2)
        snprintf(buf, size, "%02u", value);
    else if (n == 3)
        snprintf(buf, size, "%.3s", name);
    else
        snprintf(buf, size, "%s", name);
}

// Expands a picture by runs of equal letters, where the run length picks the form: "h:mm:ss tt" at
// 18:05:09 gives "6:05:09 PM". Returns 0 for a null time, else what CopyOut reports.
int FormatPicture(const SYSTEMTIME* t, const char* picture, char* out, int size) {
    if (!t) return 0;
    std::string r;
    // The loop header does not advance `p`; each branch moves it past what it consumed.
    for (const char* p = picture; *p;) {
        const char ch = *p;
        // Quoted text is copied as it stands, so letters in it are not read as fields. A missing
        // closing quote takes the rest of the picture.
        if (ch == '\'') {
            ++p;
            while (*p && *p != '\'')
                r += *p++;
            if (*p) ++p;
            continue;
        }
        int n = 1;
        while (p[n] == ch)
            ++n;
        char buf[32];
        buf[0] = 0;
        switch (ch) {
        case 'd':
            // The remainder keeps the table index in range for any weekday value.
            NamedField(buf, sizeof buf, n, t->wDay, kDays[t->wDayOfWeek % 7]);
            break;
        case 'M':
            // Months count from 1 and the table from 0: (1 + 11) % 12 is 0 for January. Month 0
            // wraps to index 11 instead of reading before the table.
            NamedField(buf, sizeof buf, n, t->wMonth, kMonths[(t->wMonth + 11) % 12]);
            break;
        case 'y':
            // One or two letters give the year within its century, so 2005 is "5" or "05"; longer
            // runs give "2005".
            if (n <= 2)
                snprintf(buf, sizeof buf, n == 1 ? "%u" : "%02u", t->wYear % 100u);
            else
                snprintf(buf, sizeof buf, "%u", t->wYear);
            break;
        case 'h':
            // Hours 0 and 12 both show as 12 on this clock, and 13 shows as 1.
            snprintf(buf, sizeof buf, n == 1 ? "%u" : "%02u", t->wHour % 12 == 0 ? 12u : t->wHour % 12u);
            break;
        case 'H':
            snprintf(buf, sizeof buf, n == 1 ? "%u" : "%02u", t->wHour);
            break;
        case 'm':
            snprintf(buf, sizeof buf, n == 1 ? "%u" : "%02u", t->wMinute);
            break;
        case 's':
            snprintf(buf, sizeof buf, n == 1 ? "%u" : "%02u", t->wSecond);
            break;
        case 't':
            // A single "t" prints just the first letter, "A" or "P".
            snprintf(buf, sizeof buf, "%.*s", n == 1 ? 1 : 2, t->wHour < 12 ? "AM" : "PM");
            break;
        default:
            // Separators and unknown letters are copied for the whole run.
            r.append(static_cast<size_t>(n), ch);
            p += n;
            continue;
        }
        r += buf;
        p += n;
    }
    return CopyOut(r, out, size);
}
} // namespace

// Without a picture, the user's locale's date (%x) and time (%X); the library's own
// pictures under C and POSIX.
int GetDateFormatA(LCID, DWORD, const SYSTEMTIME* t, const char* picture, char* out, int size) {
    // A null time skips the locale path and reaches FormatPicture, which answers 0.
    if (!picture && t) {
        const UserTimeLocale user;
        if (user.Get()) return CopyOut(LocaleText(user.Get(), *t, "%x"), out, size);
    }
    return FormatPicture(t, picture ? picture : "M/d/yyyy", out, size);
}

int GetTimeFormatA(LCID, DWORD, const SYSTEMTIME* t, const char* picture, char* out, int size) {
    if (!picture && t) {
        const UserTimeLocale user;
        if (user.Get()) return CopyOut(LocaleText(user.Get(), *t, "%X"), out, size);
    }
    return FormatPicture(t, picture ? picture : "h:mm:ss tt", out, size);
}

std::string BstrToUtf8(BSTR text) {
    if (!text) return {};
    // The stored length is used rather than the terminator, so embedded nulls survive.
    return Utf16ToUtf8(std::u16string(text, SysStringLen(text)));
}

// The caller owns the returned string. Callers here take null to mean that memory ran out.
BSTR BstrFromUtf8(const std::string& text) {
    std::u16string w = Utf8ToUtf16(text);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

} // namespace hv::com
