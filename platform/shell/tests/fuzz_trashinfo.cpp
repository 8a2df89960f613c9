// Fuzz target: a trash record from anyone (a drive handed in carries its own trash), read as
// text and as a record of the home trash, listed and counted.
#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"

#include <cstdint>
#include <string>

namespace {
std::string g_trash;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hv::testing::ProcessSandbox();
    g_trash = hv::shell::XdgDataHome() + "/Trash";
    hv::files::CreateFolders(g_trash + "/info", 0700);
    hv::files::CreateFolders(g_trash + "/files", 0700);
    hv::files::ReplaceFileContents(g_trash + "/files/fuzz", std::string("trashed"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string path;
    time_t deleted = 0;
    (void)hv::shell::ParseTrashInfo(text, &path, &deleted);
    if (hv::files::ReplaceFileContents(g_trash + "/info/fuzz.trashinfo", text) != ERROR_SUCCESS) return 0;
    hv::shell::TrashItem item;
    (void)hv::shell::FindTrashItem(g_trash, "fuzz", &item);
    (void)hv::shell::ListTrash();
    (void)hv::shell::CountTrash(0);
    return 0;
}
