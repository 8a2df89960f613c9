// The layout of a resource library: a shared library that exports one function,
// HvGetResourceTable, returning the table of its resources. Plain C data, so a resource
// library has no code but its tables and links against nothing.
#pragma once

#include <stdint.h>

extern "C" {

// One control of a dialog template; position and size in dialog units.
struct HvDialogItem {
    uint16_t id;
    const char* kind;   // window class: "Button", "Edit", "Static", "ComboBox", "ListBox", ...
    const char* text;   // caption; for SS_ICON/SS_BITMAP statics "#<id>" names the picture
    uint32_t style;     // WS_* and the kind's own style bits
    uint32_t ex_style;
    int16_t x, y, cx, cy;
};

struct HvDialogTemplate {
    uint32_t style;     // WS_CHILD for pages, else a top-level dialog
    uint32_t ex_style;
    int16_t x, y, cx, cy;
    const char* caption;
    const char* font_face; // "MS Shell Dlg" and other platform faces map to the UI font
    uint16_t font_size;    // points
    uint16_t item_count;
    const HvDialogItem* items;
};

// A menu as a flat list: level 0 entries are the bar (or the popups of LoadMenu's
// GetSubMenu), deeper levels are the items of the popup above them.
struct HvMenuItem {
    uint16_t level;
    uint16_t id;      // 0 for a popup or a separator
    uint32_t flags;   // MF_POPUP, MF_SEPARATOR, MF_GRAYED, MF_CHECKED
    const char* text;
};
struct HvMenuTemplate {
    uint32_t count;
    const HvMenuItem* items;
};

struct HvResourceEntry {
    uint16_t type;     // RT_STRING, RT_DIALOG, RT_ICON, RT_BITMAP, RT_CURSOR, RT_MENU, RT_HTML
    uint16_t reserved;
    uint32_t id;       // number; 0 when the resource is named
    const char* name;  // name for named resources (HTML pages), else nullptr
    const void* data;  // strings: UTF-8 text; dialogs: HvDialogTemplate; menus: HvMenuTemplate;
                       // icons, bitmaps, cursors: PNG bytes; HTML: the page's bytes
    uint32_t size;     // bytes of data (strings: length without terminator)
    int16_t hot_x, hot_y; // cursor hot spot
};

struct HvResourceTable {
    uint32_t magic;    // kHvResourceMagic
    uint32_t version;  // 1
    uint32_t count;
    const HvResourceEntry* entries;
};

#define HV_RESOURCE_MAGIC 0x53455248u /* "HRES" */

typedef const HvResourceTable* (*HvGetResourceTableFn)(void);
}
