/*
 * Turns numbers, strings and linked objects into bytes and back. Every number passes through PutLE
 * or GetLE and from there through Write or Read, which check the archive's mode. WriteObject and
 * ReadObject number classes and objects in one shared sequence starting at 1, and both sides must
 * hand out the numbers in the same order, because later records refer back by number. Loading
 * finds class records by name in a process-wide table filled through Register.
 */
#include "platform/ui/archive.h"

#include <QString>
#include <cstring>
#include <mutex>

namespace {
// The mutex has a constexpr constructor and the map is built on first use, so Register works from
// the static initialisers that IMPLEMENT_SERIAL creates, whichever source file is initialised
// first.
std::mutex g_classes_mutex;
std::map<std::string, const CRuntimeClass*>& Classes() {
    static std::map<std::string, const CRuntimeClass*> classes;
    return classes;
}
constexpr uint16_t kNullTag = 0;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint32_t kBigClassTag = 0x80000000u;
// An index below 0x7FFF fits in the 16-bit tag; from 0x7FFF on, this tag is written first and a
// 32-bit value follows. The limit also keeps kClassTag | index from reaching 0xFFFF, which is
// kNewClassTag.
constexpr uint16_t kBigObjectTag = 0x7FFF;
} // namespace

const CRuntimeClass* CRuntimeClass::FromName(const char* name) {
    std::lock_guard lock(g_classes_mutex);
    auto it = Classes().find(name ? name : "");
    return it == Classes().end() ? nullptr : it->second;
}

void CRuntimeClass::Register(const CRuntimeClass* cls) {
    std::lock_guard lock(g_classes_mutex);
    // Just the pointer is kept, so the record must live as long as lookups can happen. A second
    // class of the same name replaces the first.
    Classes()[cls->m_lpszClassName] = cls;
}

CArchive::CArchive(std::vector<uint8_t>* buffer, Mode mode) : buf_(buffer), mode_(mode) {}

void CArchive::Write(const void* data, size_t n) {
    if (mode_ != store) throw CArchiveException(CArchiveException::readOnly);
    const auto* p = static_cast<const uint8_t*>(data);
    buf_->insert(buf_->end(), p, p + n);
}

void CArchive::Read(void* data, size_t n) {
    if (mode_ != load) throw CArchiveException(CArchiveException::writeOnly);
    // Checked before copying, so a short read leaves both the position and the caller's data as
    // they were.
    if (pos_ + n > buf_->size()) throw CArchiveException(CArchiveException::endOfFile);
    memcpy(data, buf_->data() + pos_, n);
    pos_ += n;
}

template <class T> static void PutLE(CArchive& ar, T v) {
    uint8_t b[sizeof(T)];
    // Widening to 64 bits first keeps the shift valid for narrow types. The value 0x1234 becomes
    // the bytes 34 12 whatever the host's byte order.
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    ar.Write(b, sizeof b);
}
template <class T> static T GetLE(CArchive& ar) {
    uint8_t b[sizeof(T)];
    ar.Read(b, sizeof b);
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return static_cast<T>(v);
}

CArchive& CArchive::operator<<(int32_t v) { PutLE<uint32_t>(*this, static_cast<uint32_t>(v)); return *this; }
CArchive& CArchive::operator<<(uint32_t v) { PutLE<uint32_t>(*this, v); return *this; }
CArchive& CArchive::operator<<(int16_t v) { PutLE<uint16_t>(*this, static_cast<uint16_t>(v)); return *this; }
CArchive& CArchive::operator<<(uint16_t v) { PutLE<uint16_t>(*this, v); return *this; }
CArchive& CArchive::operator<<(uint8_t v) { PutLE<uint8_t>(*this, v); return *this; }
CArchive& CArchive::operator<<(const CString& s) { WriteString(s); return *this; }
CArchive& CArchive::operator>>(int32_t& v) { v = static_cast<int32_t>(GetLE<uint32_t>(*this)); return *this; }
CArchive& CArchive::operator>>(uint32_t& v) { v = GetLE<uint32_t>(*this); return *this; }
CArchive& CArchive::operator>>(int16_t& v) { v = static_cast<int16_t>(GetLE<uint16_t>(*this)); return *this; }
CArchive& CArchive::operator>>(uint16_t& v) { v = GetLE<uint16_t>(*this); return *this; }
CArchive& CArchive::operator>>(uint8_t& v) { v = GetLE<uint8_t>(*this); return *this; }
CArchive& CArchive::operator>>(CString& s) { s = ReadString(); return *this; }

// Each longer form is announced by the highest value of the form before it: 254 is FE, 300 is FF
// 2C 01. The length 0xFFFE skips the 16-bit form because ReadString takes that value for the
// wide-text marker, so 65534 becomes FF FF FF FE FF 00 00.
static void WriteLength(CArchive& ar, uint64_t n) {
    if (n < 0xFF) {
        ar << static_cast<uint8_t>(n);
        return;
    }
    ar << static_cast<uint8_t>(0xFF);
    if (n < 0xFFFE) {
        ar << static_cast<uint16_t>(n);
        return;
    }
    ar << static_cast<uint16_t>(0xFFFF);
    if (n < 0xFFFFFFFFu) {
        ar << static_cast<uint32_t>(n);
        return;
    }
    ar << static_cast<uint32_t>(0xFFFFFFFFu);
    PutLE<uint64_t>(ar, n);
}

void CArchive::WriteString(const std::string& s) {
    WriteLength(*this, s.size());
    Write(s.data(), s.size());
}

std::string CArchive::ReadString() {
    bool wide = false;
    uint64_t n = 0;
    for (;;) {
        const uint8_t b = GetLE<uint8_t>(*this);
        if (b < 0xFF) {
            n = b;
            break;
        }
        const uint16_t w = GetLE<uint16_t>(*this);
        if (w == 0xFFFE) { // marks a wide string; its length prefix follows
            wide = true;
            continue;
        }
        if (w < 0xFFFF) {
            n = w;
            break;
        }
        const uint32_t d = GetLE<uint32_t>(*this);
        n = d < 0xFFFFFFFFu ? d : GetLE<uint64_t>(*this);
        break;
    }
    // A character takes at least one byte, so a length beyond the whole buffer cannot be met.
    // Testing it here avoids a huge allocation for a damaged prefix.
    if (n > buf_->size()) throw CArchiveException(CArchiveException::endOfFile);
    if (!wide) {
        std::string s(static_cast<size_t>(n), '\0');
        Read(s.data(), s.size());
        return s;
    }
    std::u16string u(static_cast<size_t>(n), u'\0');
    // For wide text n counts 16-bit units, not bytes, so 3 units consume 6 bytes.
    for (auto& c : u) c = static_cast<char16_t>(GetLE<uint16_t>(*this));
    return QString::fromStdU16String(u).toStdString();
}

void CArchive::WriteObject(CSerializable* object) {
    if (!object) {
        *this << kNullTag;
        return;
    }
    auto it = store_map_.find(object);
    if (it != store_map_.end()) {
        if (it->second < kBigObjectTag) {
            *this << static_cast<uint16_t>(it->second);
        } else {
            *this << kBigObjectTag << it->second;
        }
        return;
    }
    const CRuntimeClass* cls = object->GetRuntimeClass();
    // Classes share the map and the counter with objects. The first object stored gives its class
    // index 1 and takes index 2 itself; a second object of that class is tagged 0x8001.
    auto ci = store_map_.find(cls);
    if (ci != store_map_.end()) {
        if (ci->second < kBigObjectTag) *this << static_cast<uint16_t>(kClassTag | ci->second);
        else *this << kBigObjectTag << (kBigClassTag | ci->second);
    } else {
        *this << kNewClassTag << static_cast<uint16_t>(cls->m_wSchema);
        const std::string name = cls->m_lpszClassName;
        *this << static_cast<uint16_t>(name.size());
        Write(name.data(), name.size());
        store_map_[cls] = map_count_++;
    }
    // The object is numbered before Serialize runs, so a cycle back to it is written as a
    // reference instead of recursing forever.
    store_map_[object] = map_count_++;
    object->Serialize(*this);
}

CSerializable* CArchive::ReadObject(const CRuntimeClass* expected) {
    const uint16_t tag = GetLE<uint16_t>(*this);
    // Both class tag widths are brought to one form with the top bit set: 0x8001 becomes
    // 0x80000001, class index 1. A plain object tag keeps its value.
    uint32_t ob_tag = tag == kBigObjectTag ? GetLE<uint32_t>(*this)
                                           : ((tag & kClassTag) ? (kBigClassTag | (tag & 0x7FFFu)) : tag);
    const CRuntimeClass* cls = nullptr;
    // This must be tested before the class bit, because 0xFFFF has that bit set too.
    if (tag == kNewClassTag) {
        const uint16_t schema = GetLE<uint16_t>(*this);
        const uint16_t len = GetLE<uint16_t>(*this);
        std::string name(len, '\0');
        Read(name.data(), name.size());
        cls = CRuntimeClass::FromName(name.c_str());
        if (!cls) throw CArchiveException(CArchiveException::badClass);
        if (cls->m_wSchema != schema) throw CArchiveException(CArchiveException::badSchema);
        load_map_.push_back(cls);
        load_is_class_.push_back(true);
        ++map_count_;
    } else if (ob_tag & kBigClassTag) {
        const uint32_t index = ob_tag & ~kBigClassTag;
        if (index == 0 || index >= load_map_.size() || !load_is_class_[index])
            throw CArchiveException(CArchiveException::badIndex);
        cls = static_cast<const CRuntimeClass*>(load_map_[index]);
    } else {
        if (ob_tag == 0) return nullptr;
        if (ob_tag >= load_map_.size() || load_is_class_[ob_tag]) throw CArchiveException(CArchiveException::badIndex);
        return static_cast<CSerializable*>(const_cast<void*>(load_map_[ob_tag]));
    }
    if (expected && cls != expected) throw CArchiveException(CArchiveException::badClass);
    auto* object = dynamic_cast<CSerializable*>(cls->CreateObject());
    if (!object) throw CArchiveException(CArchiveException::badClass);
    // Registered before Serialize, matching the order in WriteObject, so that references from
    // inside the object's own data resolve and nested objects get the same numbers as when stored.
    load_map_.push_back(object);
    load_is_class_.push_back(false);
    ++map_count_;
    try {
        object->Serialize(*this);
    } catch (...) {
        // The partly loaded object stays the archive's to report; free it here.
        load_map_.back() = nullptr;
        delete object;
        throw;
    }
    return object;
}
