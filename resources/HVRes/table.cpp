// The resource table of HVRes.
#include "hvres_ids.h"
#include "tool_ids.h"
#include "shred_ids.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#define EMBEDDED(id) extern const uint8_t hv_res_##id[]; extern const uint32_t hv_res_##id##_size;
EMBEDDED(bitmap_213_png)
EMBEDDED(bitmap_216_png)
EMBEDDED(bitmap_8256_png)
EMBEDDED(bitmap_8257_png)
EMBEDDED(bitmap_8258_png)
EMBEDDED(bitmap_8259_png)
EMBEDDED(bitmap_8260_png)
EMBEDDED(icon_32100_png)
EMBEDDED(icon_32101_png)
EMBEDDED(icon_32102_png)
EMBEDDED(icon_32103_png)
EMBEDDED(icon_32104_png)
EMBEDDED(mbox_htm)
EMBEDDED(mboxyesno_htm)
EMBEDDED(aboutbv_htm)
EMBEDDED(icon_142_png)
EMBEDDED(icon_185_png)
EMBEDDED(icon_208_png)
EMBEDDED(cursor_168_png)

extern const HvDialogTemplate hvres_dlg_general, hvres_dlg_options, hvres_dlg_welcome, hvres_dlg_details,
    hvres_dlg_dialog, hvres_dlg_placeholder, hvres_dlg_datetime, hvres_dlg_wait_progress;
extern const HvMenuTemplate hvres_menu_demo;
extern const HvDialogTemplate hvres_dlg_general_settings, hvres_dlg_shredder_settings, hvres_dlg_driver_settings,
    hvres_dlg_disk_space, hvres_dlg_format_drive;
extern const HvDialogTemplate hvres_dlg_find_files, hvres_dlg_file_compare;
extern const HvDialogTemplate hvres_dlg_shred_main, hvres_dlg_shred_files, hvres_dlg_shred_finish,
    hvres_dlg_shred_confirm, hvres_dlg_shred_progress, hvres_dlg_shred_results, hvres_dlg_shred_drive,
    hvres_dlg_shred_options_files, hvres_dlg_shred_options_free, hvres_dlg_shred_pass_count, hvres_dlg_shred_method,
    hvres_dlg_shred_selected_files;

#include <cstdlib>

namespace {
// Sizes of embedded files are known only at run time: the table is filled on first use.
HvResourceEntry g_entries[128];
HvResourceTable g_table = {HV_RESOURCE_MAGIC, 1, 0, g_entries};

void Add(uint16_t type, uint32_t id, const char* name, const void* data, uint32_t size) {
    // A table too small for its entries is a build mistake: stop loudly rather than write past it.
    if (g_table.count >= sizeof g_entries / sizeof g_entries[0]) abort();
    g_entries[g_table.count++] = HvResourceEntry{type, 0, id, name, data, size, 0, 0};
}

void AddText(uint32_t id, const char* text) {
    Add(RT_STRING, id, nullptr, text, static_cast<uint32_t>(__builtin_strlen(text)));
}

// The shredding tools: templates, texts, the page and button icons (drawn from the suite's
// own pictures) and the hand cursor (the find files tool's).
void AddShredderResources() {
    Add(RT_DIALOG, IDD_SHRED_MAIN, nullptr, &hvres_dlg_shred_main, sizeof hvres_dlg_shred_main);
    Add(RT_DIALOG, IDD_SHRED_FILES, nullptr, &hvres_dlg_shred_files, sizeof hvres_dlg_shred_files);
    Add(RT_DIALOG, IDD_SHRED_FINISH, nullptr, &hvres_dlg_shred_finish, sizeof hvres_dlg_shred_finish);
    Add(RT_DIALOG, IDD_SHRED_CONFIRM, nullptr, &hvres_dlg_shred_confirm, sizeof hvres_dlg_shred_confirm);
    Add(RT_DIALOG, IDD_SHRED_PROGRESS, nullptr, &hvres_dlg_shred_progress, sizeof hvres_dlg_shred_progress);
    Add(RT_DIALOG, IDD_SHRED_RESULTS, nullptr, &hvres_dlg_shred_results, sizeof hvres_dlg_shred_results);
    Add(RT_DIALOG, IDD_SHRED_DRIVE, nullptr, &hvres_dlg_shred_drive, sizeof hvres_dlg_shred_drive);
    Add(RT_DIALOG, IDD_SHRED_OPTIONS_FILES, nullptr, &hvres_dlg_shred_options_files,
        sizeof hvres_dlg_shred_options_files);
    Add(RT_DIALOG, IDD_SHRED_OPTIONS_FREE, nullptr, &hvres_dlg_shred_options_free, sizeof hvres_dlg_shred_options_free);
    Add(RT_DIALOG, IDD_SHRED_PASS_COUNT, nullptr, &hvres_dlg_shred_pass_count, sizeof hvres_dlg_shred_pass_count);
    Add(RT_DIALOG, IDD_SHRED_METHOD, nullptr, &hvres_dlg_shred_method, sizeof hvres_dlg_shred_method);
    Add(RT_DIALOG, IDD_SHRED_SELECTED_FILES, nullptr, &hvres_dlg_shred_selected_files,
        sizeof hvres_dlg_shred_selected_files);
    AddText(IDS_SHRED_CONFIRM_PROMPT, "Do you really want to shred the selected items?");
    AddText(IDS_SHRED_CONFIRM_PROMPT2, "Do you really want to shred ");
    AddText(IDS_SHRED_CONFIRM_JOIN, "and");
    AddText(IDS_SHRED_CONFIRM_TITLE2, "Confirm Multiple Shredding");
    AddText(IDS_SHRED_FILES_TITLE, "Select the Items to Shred");
    AddText(IDS_SHRED_FILES_SUBTITLE, "Choose some files, or one folder with everything in it.");
    AddText(IDS_SHRED_OPTIONS_CAPTION, "Shredder Options");
    Add(RT_ICON, IDI_SHRED_PAGE, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size);
    Add(RT_ICON, IDI_SHRED_OK, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size);
    Add(RT_ICON, IDI_SHRED_CANCEL, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size);
    Add(RT_ICON, IDI_SHRED_HELP, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size);
    Add(RT_CURSOR, IDC_SHRED_HAND, nullptr, hv_res_cursor_168_png, hv_res_cursor_168_png_size);
    g_entries[g_table.count - 1].hot_x = 11;
    g_entries[g_table.count - 1].hot_y = 2;
}

void Fill() {
    Add(RT_BITMAP, IDB_KEYDATA_MARKS, nullptr, hv_res_bitmap_213_png, hv_res_bitmap_213_png_size);
    Add(RT_BITMAP, IDB_KEYDATA_ICONS, nullptr, hv_res_bitmap_216_png, hv_res_bitmap_216_png_size);
    Add(RT_BITMAP, IDB_WIZARD_HEADER, nullptr, hv_res_bitmap_8256_png, hv_res_bitmap_8256_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DISKCREATOR, nullptr, hv_res_bitmap_8257_png, hv_res_bitmap_8257_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DISKMOUNT, nullptr, hv_res_bitmap_8258_png, hv_res_bitmap_8258_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DRIVER, nullptr, hv_res_bitmap_8259_png, hv_res_bitmap_8259_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_SHREDDER, nullptr, hv_res_bitmap_8260_png, hv_res_bitmap_8260_png_size);
    Add(RT_ICON, IDI_HV_SHIELD, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size);
    Add(RT_ICON, IDI_HV_KEY, nullptr, hv_res_icon_32101_png, hv_res_icon_32101_png_size);
    Add(RT_ICON, IDI_HV_DISK, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size);
    Add(RT_ICON, IDI_HV_GEAR, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size);
    Add(RT_ICON, IDI_HV_INFO, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size);
    Add(RT_HTML, 0, "mbox.htm", hv_res_mbox_htm, hv_res_mbox_htm_size);
    Add(RT_HTML, 0, "mboxyesno.htm", hv_res_mboxyesno_htm, hv_res_mboxyesno_htm_size);
    Add(RT_HTML, 0, "aboutbv.htm", hv_res_aboutbv_htm, hv_res_aboutbv_htm_size);
    Add(RT_DIALOG, IDD_HV_DEMO_GENERAL, nullptr, &hvres_dlg_general, sizeof hvres_dlg_general);
    Add(RT_DIALOG, IDD_HV_DEMO_OPTIONS, nullptr, &hvres_dlg_options, sizeof hvres_dlg_options);
    Add(RT_DIALOG, IDD_HV_DEMO_WELCOME, nullptr, &hvres_dlg_welcome, sizeof hvres_dlg_welcome);
    Add(RT_DIALOG, IDD_HV_DEMO_DETAILS, nullptr, &hvres_dlg_details, sizeof hvres_dlg_details);
    Add(RT_DIALOG, IDD_HV_DEMO_DIALOG, nullptr, &hvres_dlg_dialog, sizeof hvres_dlg_dialog);
    Add(RT_DIALOG, IDD_HV_PLACEHOLDER_PAGE, nullptr, &hvres_dlg_placeholder, sizeof hvres_dlg_placeholder);
    Add(RT_DIALOG, IDD_DATETIME, nullptr, &hvres_dlg_datetime, sizeof hvres_dlg_datetime);
    Add(RT_DIALOG, IDD_WAIT_PROGRESS, nullptr, &hvres_dlg_wait_progress, sizeof hvres_dlg_wait_progress);
    Add(RT_MENU, IDR_HV_DEMO_MENU, nullptr, &hvres_menu_demo, sizeof hvres_menu_demo);
    // The components library's templates and icons, by the numbers its dialogs use.
    Add(RT_DIALOG, 30050, nullptr, &hvres_dlg_general_settings, sizeof hvres_dlg_general_settings);
    Add(RT_DIALOG, 30048, nullptr, &hvres_dlg_shredder_settings, sizeof hvres_dlg_shredder_settings);
    Add(RT_DIALOG, 30061, nullptr, &hvres_dlg_driver_settings, sizeof hvres_dlg_driver_settings);
    Add(RT_DIALOG, 30067, nullptr, &hvres_dlg_disk_space, sizeof hvres_dlg_disk_space);
    Add(RT_DIALOG, 30070, nullptr, &hvres_dlg_format_drive, sizeof hvres_dlg_format_drive);
    Add(RT_ICON, 1114, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size); // general: gear
    Add(RT_ICON, 1099, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size); // shredder: shield
    Add(RT_ICON, 1107, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // driver: disk
    // Icon 142 (the disk space window's) is the tools' dialog icon, added below.
    Add(RT_ICON, 131, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size);  // disk space banner
    Add(RT_ICON, IDI_TOOLS_DIALOG, nullptr, hv_res_icon_142_png, hv_res_icon_142_png_size);
    Add(RT_ICON, IDI_FIND_ITEM, nullptr, hv_res_icon_185_png, hv_res_icon_185_png_size);
    Add(RT_ICON, IDI_FIND_SEARCH, nullptr, hv_res_icon_208_png, hv_res_icon_208_png_size);
    Add(RT_CURSOR, IDC_FIND_HAND, nullptr, hv_res_cursor_168_png, hv_res_cursor_168_png_size);
    g_entries[g_table.count - 1].hot_x = 11;
    g_entries[g_table.count - 1].hot_y = 2;
    Add(RT_DIALOG, IDD_FIND_FILES, nullptr, &hvres_dlg_find_files, sizeof hvres_dlg_find_files);
    Add(RT_DIALOG, IDD_FILE_COMPARE, nullptr, &hvres_dlg_file_compare, sizeof hvres_dlg_file_compare);
    AddShredderResources();
}
} // namespace

extern "C" __attribute__((visibility("default"))) const HvResourceTable* HvGetResourceTable(void) {
    static const bool filled = (Fill(), true);
    (void)filled;
    return &g_table;
}
