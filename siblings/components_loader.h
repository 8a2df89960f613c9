// Our shared libraries as the sibling programs and the launcher load them: from the
// program's own folder only, and a message box naming why when one cannot be loaded.
#pragma once

#include "platform/win32/win32.h"

#include <QMessageBox>
#include <QString>

#include <dlfcn.h>

#include <string>

namespace hv::siblings {

// The handle of `<program folder>/<file>`, or nullptr after telling the user (`program` is
// the box's caption, `what` names the library in the text).
inline void* LoadSuiteLibrary(const char* program, const std::string& file, const char* what) {
    const std::string library = win32::ProgramFolder() + "/" + file;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* why = dlerror();
    QMessageBox::critical(nullptr, QString::fromUtf8(program),
                          QStringLiteral("The %1 library could not be loaded:\n%2")
                              .arg(QString::fromUtf8(what), QString::fromUtf8(why ? why : library.c_str())));
    return nullptr;
}

inline void* LoadComponentsLibrary(const char* program, const char* what) {
    return LoadSuiteLibrary(program, "libQPNComponents.so", what);
}

} // namespace hv::siblings
