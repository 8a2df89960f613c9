// The mount table, from /proc/self/mountinfo.
#include "platform/files/mounts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace hv::files {
namespace {

bool Octal(char c) {
    return c >= '0' && c <= '7';
}

// Each blank ends a field, so "a  b" gives "a", "" and "b". Merging blanks would shift every field
// after an empty source by one place.
std::vector<std::string> SplitFields(const std::string& line) {
    // Single blanks separate the fields; an empty source shows as two blanks in a row.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

bool ParseLine(const std::string& line, MountEntry* entry) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const std::vector<std::string> f = SplitFields(line);
    // The number of optional fields varies, so the lone "-" is searched for, from the first place
    // it can stand; with no optional fields it is at index 6.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
        ++dash;
    // Testing dash against the size first keeps the unsigned subtraction from wrapping. Passing
    // also proves that f[0] to f[5] exist, which the lines below rely on.
    if (dash >= f.size() || f.size() - dash < 3) return false; // type and source at least
    MountEntry e;
    char rest = 0;
    // The trailing %c converts only when something follows the number, so "36" counts 1 and passes
    // while "36x" counts 2 and fails.
    if (sscanf(f[0].c_str(), "%u%c", &e.id, &rest) != 1 ||
        sscanf(f[1].c_str(), "%u%c", &e.parent, &rest) != 1 ||
        sscanf(f[2].c_str(), "%u:%u%c", &e.major, &e.minor, &rest) != 2)
        return false;
    // Escapes are undone only after the split; an earlier \040 would have become a blank and cut
    // the path in two.
    e.root = UnescapeMountField(f[3]);
    e.mount_point = UnescapeMountField(f[4]);
    e.options = f[5];
    e.type = UnescapeMountField(f[dash + 1]);
    e.source = UnescapeMountField(f[dash + 2]);
    if (dash + 3 < f.size()) e.super_options = UnescapeMountField(f[dash + 3]);
    if (e.mount_point.empty() || e.mount_point[0] != '/') return false;
    *entry = std::move(e);
    return true;
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

uint64_t MountEntry::device() const {
    return makedev(major, minor);
}

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash with three octal digits is decoded; anything else is copied as it
        // stands. "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Decoded characters are not looked at
        // again, so "\134040" yields the text "\040".
        if (field[i] == '\\' && i + 3 < field.size() && Octal(field[i + 1]) && Octal(field[i + 2]) &&
            Octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> table;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        MountEntry e;
        if (ParseLine(line, &e)) table.push_back(std::move(e));
    }
    return table;
}

std::vector<MountEntry> MountTableFrom(const std::string& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

std::vector<MountEntry> MountTable() {
    return MountTableFrom("/proc/self/mountinfo");
}

// A comparison of text against a fresh table: links in the path are not resolved, so a link to a
// mount point is not itself one.
bool IsMountPoint(const std::string& path) {
    const std::string wanted = WithoutTrailingSlashes(path);
    for (const MountEntry& e : MountTable())
        if (e.mount_point == wanted) return true;
    return false;
}

bool FindMountHolding(const std::string& path, MountEntry* entry) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    bool found = false;
    // There is no early exit: several mounts can show the same device, and each later match
    // overwrites the earlier one. When nothing matches, *entry stays untouched.
    for (MountEntry& e : MountTable()) {
        if (e.device() != static_cast<uint64_t>(st.st_dev)) continue;
        *entry = std::move(e);
        found = true;
    }
    return found;
}

} // namespace hv::files
