// Change notices of the shell: code that removed or changed an item tells the desktop, whose
// views refresh. Nothing here listens yet besides tests; the notice is the contract.
#pragma once

#include "platform/win32/win32.h"

#include <functional>
#include <string>

#define SHCNE_RMDIR 0x00000010L
#define SHCNE_DELETE 0x00000004L
#define SHCNF_PATHA 0x0001

// `item1` is a path text (SHCNF_PATHA); other forms are ignored.
void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2);

namespace hv::shell {
using ChangeListener = std::function<void(LONG event, const std::string& path)>;
// Installs the listener of the notices (tests record them); returns the previous one.
ChangeListener SetChangeListener(ChangeListener listener);
} // namespace hv::shell
