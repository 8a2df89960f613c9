// Menus of HVRes.
#include "hvres_ids.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/resource_abi.h"

namespace {
// Builds one demonstration menu: a popup at level 0, then its four entries at level 1.
const HvMenuItem kDemoMenu[] = {
    {0, 0, MF_POPUP, "Disk"},
    {1, 2001, 0, "&Mount"},
    {1, 2002, 0, "&Dismount"},
    {1, 0, MF_SEPARATOR, nullptr},
    {1, 2003, MF_GRAYED, "&Properties"},
};
} // namespace

// The 5 is typed by hand and must follow the rows.
extern const HvMenuTemplate hvres_menu_demo = {5, kDemoMenu};
