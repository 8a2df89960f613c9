/*
 * Holds the chosen wipe methods, pass counts, options and the user's custom methods, and keeps
 * them as one binary value in the registry. Save turns the members into bytes with Serialize, and
 * Load reads the bytes back and hands them to Parse. Both directions rely on the same fixed
 * layout, so a change to one needs the same change in the other. The library owns the custom
 * method array, and its pointer and count must change together, because the loops trust the count.
 */
#include "shredder/library.h"

#include "shredder/reg_key.h"
#include "shredder/se_exception.h"
#include "shredder/shims.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Low byte first, whatever the machine's own order: 0x1234 is stored as 34 12, and Get16 reads it
// back the same way.
void Put16(std::vector<BYTE>& out, WORD v) {
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}

WORD Get16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// A pass as the method editor builds it: one to three pattern bytes, or random data.
bool PassInRange(const SHRED_PASS& p) {
    if (p.count < 1 || p.count > 3) return false;
    if (p.value1 > 0xFF && p.value1 != kShredRandomPass) return false;
    return p.value2 <= 0xFF && p.value3 <= 0xFF;
}

void ReportException(const char* text) {
    ShredReportError(text, MB_ICONERROR);
}

} // namespace

void CShredLibrary::Clear() {
    if (m_pCustom) {
        delete[] m_pCustom; // each method wipes and frees its own passes
        m_pCustom = nullptr;
    }
    m_nFilesMethod = m_nFreeSpaceMethod = m_nOptions = 0;
    m_nFilesPasses = m_nFreeSpacePasses = 0;
    m_nCustomCount = 0;
}

void CShredLibrary::SetDefaults() {
    m_nFilesMethod = kShredMethodDodE;
    m_nFreeSpaceMethod = kShredMethodQuick;
    m_nOptions = 0xFF;
    m_nFilesPasses = 1;
    m_nFreeSpacePasses = 1;
    // Defaults carry no custom methods; any held are released rather than kept uncounted.
    if (m_pCustom) {
        delete[] m_pCustom;
        m_pCustom = nullptr;
    }
    m_nCustomCount = 0;
}

// The copy is complete before the old array is deleted, so an exception leaves the library as it
// was, and passing in the library's own array also works. A count of zero removes all custom
// methods.
BOOL CShredLibrary::SetCustomMethods(const CShredMethod* methods, size_t count) {
    if (count > kShredMaxCustomMethods || (count && !methods)) return FALSE;
    CShredMethod* fresh = nullptr;
    if (count) {
        fresh = new CShredMethod[count];
        try {
            for (size_t i = 0; i < count; ++i)
                fresh[i] = methods[i];
        } catch (...) {
            delete[] fresh;
            throw;
        }
    }
    delete[] m_pCustom;
    m_pCustom = fresh;
    m_nCustomCount = static_cast<BYTE>(count);
    return TRUE;
}

// If two methods share an id, the first one is returned. The pointer refers into the owned array
// and is invalid once that array is replaced or cleared.
CShredMethod* CShredLibrary::FindCustom(BYTE id) {
    for (BYTE i = 0; i < m_nCustomCount; ++i)
        if (m_pCustom[i].id == id) return &m_pCustom[i];
    return nullptr;
}

std::vector<BYTE> CShredLibrary::Serialize() const {
    size_t size = kShredLibraryHeaderSize;
    for (BYTE i = 0; i < m_nCustomCount; ++i)
        size += kShredMethodRecordSize + static_cast<size_t>(m_pCustom[i].passCount) * sizeof(SHRED_PASS);
    std::vector<BYTE> out;
    out.reserve(size);
    out.push_back(m_nFilesMethod);
    out.push_back(m_nFreeSpaceMethod);
    out.push_back(m_nOptions);
    Put16(out, m_nFilesPasses);
    Put16(out, m_nFreeSpacePasses);
    out.push_back(m_nCustomCount);
    for (BYTE i = 0; i < m_nCustomCount; ++i) {
        // Each record has the id at 0, the name at 1, the pass count at 82, the run field at 84
        // and the order flag at 88, which are the offsets Parse reads.
        const CShredMethod& m = m_pCustom[i];
        out.push_back(m.id);
        // The name always ends inside its 81 bytes.
        char name[kShredMethodNameSize];
        memcpy(name, m.name, sizeof name);
        name[kShredMethodNameSize - 1] = 0;
        out.insert(out.end(), name, name + sizeof name);
        Put16(out, m.passCount);
        out.insert(out.end(), 4, 0); // the run field has no meaning when stored
        out.push_back(m.randomOrder);
        for (WORD p = 0; p < m.passCount; ++p) {
            // A method without a table still writes as many passes as its count says, here single
            // zero bytes, so that the records after it stay aligned. A pass takes 7 bytes, and
            // Parse steps by sizeof(SHRED_PASS), so the two must be equal.
            const SHRED_PASS& s = m.passes ? m.passes[p] : SHRED_PASS{1, 0, 0, 0};
            out.push_back(s.count);
            Put16(out, s.value1);
            Put16(out, s.value2);
            Put16(out, s.value3);
        }
    }
    return out;
}

// Returns 1 when loaded, 0 when the data is absent or its size is out of range, and -1 when a
// record is damaged. In the last two cases the defaults remain.
int CShredLibrary::Parse(const BYTE* data, size_t size) {
    SetDefaults();
    if (!data || size < kShredLibraryHeaderSize || size > kShredLibraryMaxSize) return 0;
    const BYTE count = data[7];
    // A count above the limit drops the custom methods but still accepts the header settings.
    const BYTE loaded = count <= kShredMaxCustomMethods ? count : 0;
    std::unique_ptr<CShredMethod[]> methods(loaded ? new CShredMethod[loaded] : nullptr);
    size_t at = kShredLibraryHeaderSize;
    bool damaged = false;
    for (BYTE i = 0; i < loaded && !damaged; ++i) {
        // `at` never passes size, because each advance is checked first, so this subtraction
        // cannot wrap.
        if (size - at < kShredMethodRecordSize) {
            damaged = true;
            break;
        }
        const BYTE* r = data + at;
        CShredMethod& m = methods[i];
        // Custom ids have bit 7 clear; a name must end inside its 81 bytes.
        if ((r[0] & 0x80) || !memchr(r + 1, 0, kShredMethodNameSize)) {
            damaged = true;
            break;
        }
        m.id = r[0];
        memcpy(m.name, r + 1, kShredMethodNameSize);
        const WORD passes = Get16(r + 82);
        m.randomOrder = r[88];
        at += kShredMethodRecordSize;
        if (static_cast<size_t>(passes) * sizeof(SHRED_PASS) > size - at) {
            damaged = true;
            break;
        }
        if (passes) {
            std::vector<SHRED_PASS> table(passes);
            for (WORD p = 0; p < passes; ++p) {
                const BYTE* s = data + at + static_cast<size_t>(p) * sizeof(SHRED_PASS);
                table[p] = SHRED_PASS{s[0], Get16(s + 1), Get16(s + 3), Get16(s + 5)};
                if (!PassInRange(table[p])) damaged = true;
            }
            // A bad pass does not leave the loop at once, so the temporary table is wiped in
            // either case.
            if (!damaged) m.SetPasses(table.data(), passes);
            shred::ShredSecureZero(table.data(), table.size() * sizeof(SHRED_PASS));
            at += static_cast<size_t>(passes) * sizeof(SHRED_PASS);
        }
        m.passCount = passes;
    }
    if (damaged) {
        methods.reset();
        SetDefaults();
        return -1;
    }
    // Members are set only after all records have passed. SetDefaults has already released the old
    // array, so taking over the new one leaks nothing.
    m_nFilesMethod = data[0];
    m_nFreeSpaceMethod = data[1];
    m_nOptions = data[2];
    m_nFilesPasses = Get16(data + 3);
    m_nFreeSpacePasses = Get16(data + 5);
    m_pCustom = methods.release();
    m_nCustomCount = loaded;
    return 1;
}

BOOL CShredLibrary::Load() {
    SetDefaults();
    try {
        CShredRegKey key;
        if (!key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE)) return FALSE;
        const DWORD size = key.GetValueSize(kShredLibraryValue);
        if (size < kShredLibraryHeaderSize || size > kShredLibraryMaxSize) return FALSE;
        std::vector<BYTE> buffer(size, 0);
        if (!key.ReadBinary(buffer.data(), kShredLibraryValue)) return FALSE;
        const int result = Parse(buffer.data(), buffer.size());
        shred::ShredSecureZero(buffer.data(), buffer.size());
        // A damaged value is deleted so that the next Load does not meet it again; the defaults
        // set by Parse stay in use.
        if (result < 0) {
            key.DeleteValue(kShredLibraryValue);
            return FALSE;
        }
        return result > 0;
    } catch (const std::bad_alloc&) {
        ReportException("Out of memory.");
    } catch (const std::exception& e) {
        ReportException(e.what());
    }
    SetDefaults();
    return FALSE;
}

BOOL CShredLibrary::Save() {
    // Serialize indexes the array without a check of its own, so a count without an array is
    // refused here.
    if (m_nCustomCount > kShredMaxCustomMethods || (m_nCustomCount && !m_pCustom)) return FALSE;
    try {
        CShredRegKey key;
        if (!key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE)) return FALSE;
        const std::vector<BYTE> value = Serialize();
        return key.WriteBinary(value.data(), kShredLibraryValue, static_cast<DWORD>(value.size()));
    } catch (const std::bad_alloc&) {
        ReportException("Out of memory.");
    } catch (const std::exception& e) {
        ReportException(e.what());
    }
    return FALSE;
}
