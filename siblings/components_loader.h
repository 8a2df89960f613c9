// The components library as the sibling programs load it: from their own folder only, and
// a message box naming why when it cannot be loaded.
#pragma once

#include "platform/win32/win32.h"

#include <QMessageBox>
#include <QString>

#include <dlfcn.h>

#include <string>

namespace hv::siblings {

// The library's handle, or nullptr after telling the user (`program` is the box's caption).
inline void* LoadComponentsLibrary(const char* program, const char* what) {
    const std::string library = win32::ProgramFolder() + "/libQPNComponents.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* why = dlerror();
    QMessageBox::critical(nullptr, QString::fromUtf8(program),
                          QStringLiteral("The %1 library could not be loaded:\n%2")
                              .arg(QString::fromUtf8(what), QString::fromUtf8(why ? why : library.c_str())));
    return nullptr;
}

} // namespace hv::siblings
