// The resource table of HVRes.
#include "hvres_ids.h"
#include "tool_ids.h"
#include "cleanup_ids.h"
#include "disk_dialogs.h"
#include "shred_ids.h"
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// Builds one flat table of dialogs, a menu, pictures, cursors, HTML pages and texts, and hands it
// out through a single exported function. The first call to HvGetResourceTable runs Fill, which
// appends entry after entry through Add; later calls return the same finished table. Entries come
// from embedded files, from template structures defined in other sources, and from helper
// functions that report their resources through a callback. They all end up in g_entries, with
// g_table.count as the shared write position. Entries point at the resource data instead of
// copying it, so that data has to stay in place while the table is used.
#define EMBEDDED(id) extern const uint8_t hv_res_##id[]; extern const uint32_t hv_res_##id##_size;
// Each use declares a byte array and its length: this one gives hv_res_bitmap_213_png and
// hv_res_bitmap_213_png_size. The array is declared without a bound, so sizeof cannot be applied
// to it and the matching _size variable has to be passed to Add.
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
EMBEDDED(bitmap_1022_png)
EMBEDDED(bitmap_144_png)
EMBEDDED(bitmap_2091_png)
EMBEDDED(bitmap_282_png)
EMBEDDED(bitmap_283_png)
EMBEDDED(bitmap_284_png)
EMBEDDED(icon_175_png)
EMBEDDED(icon_169_png)
EMBEDDED(icon_172_png)
EMBEDDED(icon_178_png)
EMBEDDED(icon_181_png)
EMBEDDED(icon_188_png)
EMBEDDED(icon_1071_png)
EMBEDDED(icon_1073_png)
EMBEDDED(icon_1078_png)
EMBEDDED(icon_1082_png)
EMBEDDED(icon_1092_png)
EMBEDDED(icon_1098_png)
EMBEDDED(icon_1104_png)
EMBEDDED(icon_1106_png)
EMBEDDED(icon_1112_png)
EMBEDDED(icon_1113_png)
EMBEDDED(icon_1115_png)
EMBEDDED(icon_25005_png)
EMBEDDED(icon_147_png)
EMBEDDED(icon_1922_png)

extern const HvDialogTemplate hvres_dlg_general, hvres_dlg_options, hvres_dlg_welcome, hvres_dlg_details,
    hvres_dlg_dialog, hvres_dlg_placeholder, hvres_dlg_datetime, hvres_dlg_wait_progress, hvres_dlg_places_file;
extern const HvMenuTemplate hvres_menu_demo;
// HvDialogTemplate has to be a complete type here, because sizeof is taken of these objects below
// although they are only declared.
extern const HvDialogTemplate hvres_dlg_general_settings, hvres_dlg_shredder_settings, hvres_dlg_driver_settings,
    hvres_dlg_disk_space, hvres_dlg_format_drive;
extern const HvDialogTemplate hvres_dlg_find_files, hvres_dlg_file_compare;
extern const HvDialogTemplate hvres_dlg_smartcard_profile, hvres_dlg_smart_cert_store;
extern const HvDialogTemplate hvres_dlg_cleanup_internet, hvres_dlg_cleanup_recycle, hvres_dlg_trash_properties;
extern const HvDialogTemplate hvres_dlg_briefcase_create, hvres_dlg_password_entry, hvres_dlg_briefcase_input,
    hvres_dlg_briefcase_change_password, hvres_dlg_briefcase_options, hvres_dlg_briefcase_manager, hvres_dlg_auto_mount_manager;
extern const HvDialogTemplate hvres_dlg_shred_main, hvres_dlg_shred_files, hvres_dlg_shred_finish,
    hvres_dlg_shred_confirm, hvres_dlg_shred_progress, hvres_dlg_shred_results, hvres_dlg_shred_drive,
    hvres_dlg_shred_options_files, hvres_dlg_shred_options_free, hvres_dlg_shred_pass_count, hvres_dlg_shred_method,
    hvres_dlg_shred_selected_files;

#include <cstdlib>
#include <cstring>

// These helpers cannot call Add themselves, since it is local to this file, so they are handed a
// callback. The callback has no name parameter: what they register is keyed by type and number.
void HvResAddMountResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size));
void HvResAddLegacyCoreResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size));
void HvResAddLegacyProfileResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size));
void HvResAddLegacyCreationResources(void (*add)(uint16_t type, uint32_t id, const void* data, uint32_t size));

namespace {
// Sizes of embedded files are known only at run time: the table is filled on first use.
HvResourceEntry g_entries[512];
// Starts with a count of zero and already points at g_entries. Add is what raises the count, so
// the filled entries are those from 0 to count - 1.
HvResourceTable g_table = {HV_RESOURCE_MAGIC, 1, 0, g_entries};

// Appends one entry at the end of the table. A resource is keyed by its type plus either a number,
// with a null name, or a name, with number 0. Existing entries are not searched, so adding the
// same type and number twice takes up two slots. With 512 slots the last entry goes to index 511;
// one more call finds the count at 512 and aborts before anything is written.
void Add(uint16_t type, uint32_t id, const char* name, const void* data, uint32_t size) {
    // A table too small for its entries is a build mistake: stop loudly rather than write past it.
    if (g_table.count >= sizeof g_entries / sizeof g_entries[0]) abort();
    // The old count is the index, and the increment then makes it the number of filled entries.
    // The data and name pointers are kept as given, so what they point at must live as long as the
    // table. The hot spot is left at zero; cursors get theirs afterwards.
    g_entries[g_table.count++] = HvResourceEntry{type, 0, id, name, data, size, 0, 0};
}

// Registers a text under its number. The stored size is in bytes and leaves out the terminating
// zero, so "and" is stored with size 3. The text must not be null, because its length is measured
// at once.
void AddText(uint32_t id, const char* text) {
    Add(RT_STRING, id, nullptr, text, static_cast<uint32_t>(__builtin_strlen(text)));
}

// The shredding tools: templates, texts, the page and button icons (drawn from the suite's
// own pictures) and the hand cursor (the find files tool's).
void AddShredderResources() {
    // The size given for a dialog is that of the HvDialogTemplate structure alone. The control
    // rows are reached through a pointer inside it and are not part of the size.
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
    // The trailing space belongs to the text and is counted in its size of 28 bytes, so more words
    // can follow directly. The joining word below has no spaces of its own.
    AddText(IDS_SHRED_CONFIRM_PROMPT2, "Do you really want to shred ");
    AddText(IDS_SHRED_CONFIRM_JOIN, "and");
    AddText(IDS_SHRED_CONFIRM_TITLE2, "Confirm Multiple Shredding");
    AddText(IDS_SHRED_FILES_TITLE, "Select the Items to Shred");
    AddText(IDS_SHRED_FILES_SUBTITLE, "Choose some files, or one folder with everything in it.");
    AddText(IDS_SHRED_OPTIONS_CAPTION, "Shredder Options");
    // Fill registers the same embedded picture as IDI_HV_SHIELD. Both entries point at one array,
    // so the picture is held once and replacing its file changes both icons.
    Add(RT_ICON, IDI_SHRED_OK, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size);
    // Cancel and Help pictures, also the briefcase manager's close and Help buttons.
    Add(RT_ICON, IDI_SHRED_CANCEL, nullptr, hv_res_icon_147_png, hv_res_icon_147_png_size);
    Add(RT_ICON, IDI_SHRED_HELP, nullptr, hv_res_icon_1922_png, hv_res_icon_1922_png_size);
    Add(RT_CURSOR, IDC_SHRED_HAND, nullptr, hv_res_cursor_168_png, hv_res_cursor_168_png_size);
    // Add returns nothing and takes no hot spot, so it is set here on the newest entry, at count -
    // 1. These two lines must directly follow the cursor's Add call: with another Add in between
    // they would change that entry instead. The hot spot, 11 across and 2 down, is the point of
    // the picture that counts as the mouse position.
    g_entries[g_table.count - 1].hot_x = 11;
    g_entries[g_table.count - 1].hot_y = 2;
}

// Registers all resources in one pass, partly directly and partly through helpers. It does not
// reset the count, so it must run only once: a second run would append everything again. Apart
// from a cursor and its hot spot lines, no step here reads what an earlier one added, so moving a
// group changes only its position in the table.
void Fill() {
    Add(RT_BITMAP, IDB_KEYDATA_MARKS, nullptr, hv_res_bitmap_213_png, hv_res_bitmap_213_png_size);
    Add(RT_BITMAP, IDB_KEYDATA_ICONS, nullptr, hv_res_bitmap_216_png, hv_res_bitmap_216_png_size);
    Add(RT_BITMAP, IDB_WIZARD_HEADER, nullptr, hv_res_bitmap_8256_png, hv_res_bitmap_8256_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DISKCREATOR, nullptr, hv_res_bitmap_8257_png, hv_res_bitmap_8257_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DISKMOUNT, nullptr, hv_res_bitmap_8258_png, hv_res_bitmap_8258_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_DRIVER, nullptr, hv_res_bitmap_8259_png, hv_res_bitmap_8259_png_size);
    Add(RT_BITMAP, IDB_WATERMARK_SHREDDER, nullptr, hv_res_bitmap_8260_png, hv_res_bitmap_8260_png_size);
    // These five pictures are used again below under other numbers, so replacing one file changes
    // each icon that shares it. The disk picture, for example, also serves as icons 1107, 1084,
    // 1086, 1094, 1096 and 1109.
    Add(RT_ICON, IDI_HV_SHIELD, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size);
    Add(RT_ICON, IDI_HV_KEY, nullptr, hv_res_icon_32101_png, hv_res_icon_32101_png_size);
    Add(RT_ICON, IDI_HV_DISK, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size);
    Add(RT_ICON, IDI_HV_GEAR, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size);
    Add(RT_ICON, IDI_HV_INFO, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size);
    // The HTML pages are keyed by name. All three carry number 0, so only the name tells them
    // apart, and it has to match the requested name.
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
    // The places-bar file dialog's template and pictures.
    Add(RT_DIALOG, IDD_PLACES_FILE_DIALOG, nullptr, &hvres_dlg_places_file, sizeof hvres_dlg_places_file);
    Add(RT_BITMAP, IDB_PLACES_OPEN, nullptr, hv_res_bitmap_282_png, hv_res_bitmap_282_png_size);
    Add(RT_BITMAP, IDB_PLACES_SAVE, nullptr, hv_res_bitmap_283_png, hv_res_bitmap_283_png_size);
    Add(RT_BITMAP, IDB_PLACES_ICONS, nullptr, hv_res_bitmap_284_png, hv_res_bitmap_284_png_size);
    Add(RT_MENU, IDR_HV_DEMO_MENU, nullptr, &hvres_menu_demo, sizeof hvres_menu_demo);
    // The components library's templates and icons, by the numbers its dialogs use.
    Add(RT_DIALOG, 30050, nullptr, &hvres_dlg_general_settings, sizeof hvres_dlg_general_settings);
    // These numbers are literals, not shared constants, so changing one here means finding the
    // code that opens the dialog by hand; the compiler will not point out a mismatch.
    Add(RT_DIALOG, 30048, nullptr, &hvres_dlg_shredder_settings, sizeof hvres_dlg_shredder_settings);
    Add(RT_DIALOG, 30061, nullptr, &hvres_dlg_driver_settings, sizeof hvres_dlg_driver_settings);
    Add(RT_DIALOG, 30067, nullptr, &hvres_dlg_disk_space, sizeof hvres_dlg_disk_space);
    Add(RT_DIALOG, 30070, nullptr, &hvres_dlg_format_drive, sizeof hvres_dlg_format_drive);
    // The number in a file's name and the number it is registered under need not agree: here the
    // picture of icon 32103 is served as icon 1114.
    Add(RT_ICON, 1114, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size); // general: gear
    Add(RT_ICON, 1099, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size); // shredder: shield
    Add(RT_ICON, 1107, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // driver: disk
    // Icon 142 (the disk space window's) is the tools' dialog icon, added below.
    Add(RT_ICON, 131, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size);  // disk space banner
    Add(RT_ICON, IDI_TOOLS_DIALOG, nullptr, hv_res_icon_142_png, hv_res_icon_142_png_size);
    Add(RT_ICON, IDI_FIND_ITEM, nullptr, hv_res_icon_185_png, hv_res_icon_185_png_size);
    Add(RT_ICON, IDI_FIND_SEARCH, nullptr, hv_res_icon_208_png, hv_res_icon_208_png_size);
    Add(RT_CURSOR, IDC_FIND_HAND, nullptr, hv_res_cursor_168_png, hv_res_cursor_168_png_size);
    // The picture is the same as that of IDC_SHRED_HAND and so is the hot spot. If the picture
    // changes, both places need the new values.
    g_entries[g_table.count - 1].hot_x = 11;
    g_entries[g_table.count - 1].hot_y = 2;
    Add(RT_DIALOG, IDD_FIND_FILES, nullptr, &hvres_dlg_find_files, sizeof hvres_dlg_find_files);
    Add(RT_DIALOG, IDD_FILE_COMPARE, nullptr, &hvres_dlg_file_compare, sizeof hvres_dlg_file_compare);
    // The splash screen's picture and its two logos.
    Add(RT_BITMAP, IDB_SPLASH, nullptr, hv_res_bitmap_1022_png, hv_res_bitmap_1022_png_size);
    Add(RT_BITMAP, IDB_SPLASH_LOGO1, nullptr, hv_res_bitmap_144_png, hv_res_bitmap_144_png_size);
    Add(RT_BITMAP, IDB_SPLASH_LOGO2, nullptr, hv_res_bitmap_2091_png, hv_res_bitmap_2091_png_size);
    // The smartcard pages (their View button shares icon 208 and cursor 168 with the tools).
    Add(RT_DIALOG, IDD_SMARTCARD_PROFILE, nullptr, &hvres_dlg_smartcard_profile, sizeof hvres_dlg_smartcard_profile);
    Add(RT_DIALOG, IDD_SMART_CERT_STORE, nullptr, &hvres_dlg_smart_cert_store, sizeof hvres_dlg_smart_cert_store);
    Add(RT_ICON, IDI_SMARTCARD, nullptr, hv_res_icon_175_png, hv_res_icon_175_png_size);
    // The cleanup sheet: its pages, the properties dialog of a trashed item, and its icons
    // (1099, 1107 and 1114 are the configuration sheet's, added above; cursor 168 too).
    Add(RT_DIALOG, IDD_CLEANUP_INTERNET, nullptr, &hvres_dlg_cleanup_internet, sizeof hvres_dlg_cleanup_internet);
    Add(RT_DIALOG, IDD_CLEANUP_RECYCLE, nullptr, &hvres_dlg_cleanup_recycle, sizeof hvres_dlg_cleanup_recycle);
    Add(RT_DIALOG, IDD_TRASH_PROPERTIES, nullptr, &hvres_dlg_trash_properties, sizeof hvres_dlg_trash_properties);
    // From here to 25005 each icon is registered under the number in its file's name. The disk,
    // mount and briefcase dialogs below rely on some of them too, such as 1078, 1098 and 1106, so
    // they cannot be removed together with the cleanup sheet.
    Add(RT_ICON, 169, nullptr, hv_res_icon_169_png, hv_res_icon_169_png_size);
    Add(RT_ICON, 172, nullptr, hv_res_icon_172_png, hv_res_icon_172_png_size);
    Add(RT_ICON, 178, nullptr, hv_res_icon_178_png, hv_res_icon_178_png_size);
    Add(RT_ICON, 181, nullptr, hv_res_icon_181_png, hv_res_icon_181_png_size);
    Add(RT_ICON, 188, nullptr, hv_res_icon_188_png, hv_res_icon_188_png_size);
    Add(RT_ICON, 1071, nullptr, hv_res_icon_1071_png, hv_res_icon_1071_png_size);
    Add(RT_ICON, 1073, nullptr, hv_res_icon_1073_png, hv_res_icon_1073_png_size);
    Add(RT_ICON, 1078, nullptr, hv_res_icon_1078_png, hv_res_icon_1078_png_size);
    Add(RT_ICON, 1082, nullptr, hv_res_icon_1082_png, hv_res_icon_1082_png_size);
    Add(RT_ICON, 1092, nullptr, hv_res_icon_1092_png, hv_res_icon_1092_png_size);
    Add(RT_ICON, 1098, nullptr, hv_res_icon_1098_png, hv_res_icon_1098_png_size);
    Add(RT_ICON, 1104, nullptr, hv_res_icon_1104_png, hv_res_icon_1104_png_size);
    Add(RT_ICON, 1106, nullptr, hv_res_icon_1106_png, hv_res_icon_1106_png_size);
    Add(RT_ICON, 1112, nullptr, hv_res_icon_1112_png, hv_res_icon_1112_png_size);
    Add(RT_ICON, 1113, nullptr, hv_res_icon_1113_png, hv_res_icon_1113_png_size);
    Add(RT_ICON, 1115, nullptr, hv_res_icon_1115_png, hv_res_icon_1115_png_size);
    Add(RT_ICON, 25005, nullptr, hv_res_icon_25005_png, hv_res_icon_25005_png_size);
    // The disk creation wizard and the secure-disk dialogs: templates, icons and texts.
    Add(RT_DIALOG, IDD_DC_WELCOME, nullptr, &hvres_dlg_dc_welcome, sizeof hvres_dlg_dc_welcome);
    Add(RT_DIALOG, IDD_DC_VOLUME, nullptr, &hvres_dlg_dc_volume, sizeof hvres_dlg_dc_volume);
    Add(RT_DIALOG, IDD_DC_ENCRYPT, nullptr, &hvres_dlg_dc_encrypt, sizeof hvres_dlg_dc_encrypt);
    Add(RT_DIALOG, IDD_DC_PASSWORD, nullptr, &hvres_dlg_dc_password, sizeof hvres_dlg_dc_password);
    Add(RT_DIALOG, IDD_DC_SIZE, nullptr, &hvres_dlg_dc_size, sizeof hvres_dlg_dc_size);
    Add(RT_DIALOG, IDD_DC_FINISH, nullptr, &hvres_dlg_dc_finish, sizeof hvres_dlg_dc_finish);
    Add(RT_DIALOG, IDD_CHANGE_PASSWORD, nullptr, &hvres_dlg_change_password, sizeof hvres_dlg_change_password);
    Add(RT_DIALOG, IDD_DISK_CREATE, nullptr, &hvres_dlg_disk_create, sizeof hvres_dlg_disk_create);
    Add(RT_DIALOG, IDD_PARTITIONS, nullptr, &hvres_dlg_partitions, sizeof hvres_dlg_partitions);
    // Its icons (188, 175, 1115, 1078) are added above.
    for (unsigned i = 0; i < hvres_disk_text_count; ++i) {
        // The texts come from an array with its own count, so adding one there needs no change
        // here. As in AddText, the size leaves out the terminating zero, and a null text is not
        // allowed because strlen reads it.
        const char* text = hvres_disk_texts[i].text;
        Add(RT_STRING, hvres_disk_texts[i].id, nullptr, text, static_cast<uint32_t>(strlen(text)));
    }
    // The mount and driver wizards, the disk profile sheet and the mount dialogs (icons
    // 175, 188, 1071, 1098, 1106, 1113 and 1115 are added above).
    HvResAddMountResources([](uint16_t type, uint32_t id, const void* data, uint32_t size) {
        // A lambda without captures converts to the plain function pointer the helper expects. It
        // supplies the null name and goes through Add, so the limit of 512 entries holds for these
        // resources as well.
        Add(type, id, nullptr, data, size);
    });
    Add(RT_ICON, 1069, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size); // driver information
    // The briefcase dialogs and the auto-mount manager, their banner and button icons (175,
    // 1098 and 1106 are added above).
    Add(RT_DIALOG, 1077, nullptr, &hvres_dlg_password_entry, sizeof hvres_dlg_password_entry);
    // Number 1078 is also used by an icon added above. The two entries differ only in type, so a
    // lookup has to compare the type as well as the number.
    Add(RT_DIALOG, 1078, nullptr, &hvres_dlg_briefcase_input, sizeof hvres_dlg_briefcase_input);
    Add(RT_DIALOG, 1079, nullptr, &hvres_dlg_briefcase_change_password, sizeof hvres_dlg_briefcase_change_password);
    Add(RT_DIALOG, 1149, nullptr, &hvres_dlg_briefcase_options, sizeof hvres_dlg_briefcase_options);
    Add(RT_DIALOG, 30064, nullptr, &hvres_dlg_briefcase_create, sizeof hvres_dlg_briefcase_create);
    Add(RT_DIALOG, 30071, nullptr, &hvres_dlg_briefcase_manager, sizeof hvres_dlg_briefcase_manager);
    Add(RT_DIALOG, 30072, nullptr, &hvres_dlg_auto_mount_manager, sizeof hvres_dlg_auto_mount_manager);
    // Icons 1084, 1086, 1094, 1096 and 1109 look alike because they share one picture. To give one
    // its own, declare the new file with EMBEDDED and change only that entry's data and size,
    // always as a pair.
    Add(RT_ICON, 1084, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // pack: disk
    Add(RT_ICON, 1086, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // mount: disk
    Add(RT_ICON, 1087, nullptr, hv_res_icon_32104_png, hv_res_icon_32104_png_size); // register: info
    Add(RT_ICON, 1094, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // open: disk
    Add(RT_ICON, 1096, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // export: disk
    Add(RT_ICON, 1097, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size); // close: shield
    Add(RT_ICON, 1109, nullptr, hv_res_icon_32102_png, hv_res_icon_32102_png_size); // media pack: disk
    Add(RT_ICON, 1125, nullptr, hv_res_icon_32100_png, hv_res_icon_32100_png_size); // shred: shield
    Add(RT_ICON, 1127, nullptr, hv_res_icon_32103_png, hv_res_icon_32103_png_size); // options: gear
    Add(RT_ICON, 1130, nullptr, hv_res_icon_32101_png, hv_res_icon_32101_png_size); // create: key
    AddShredderResources();
    HvResAddLegacyCoreResources([](uint16_t type, uint32_t id, const void* data, uint32_t size) {
        Add(type, id, nullptr, data, size);
    });
    // The legacy disk profile's page and change-password dialog (their icons are added above).
    HvResAddLegacyProfileResources([](uint16_t type, uint32_t id, const void* data, uint32_t size) {
        Add(type, id, nullptr, data, size);
    });
    // The legacy creation wizard's device dialog, texts and icon.
    HvResAddLegacyCreationResources([](uint16_t type, uint32_t id, const void* data, uint32_t size) {
        Add(type, id, nullptr, data, size);
    });
}
} // namespace

// Gives callers the finished table. C linkage keeps the function's name unmangled, so it can be
// looked up by name at run time, and default visibility keeps it exported even when the library is
// built with hidden symbols. The result is never null. It belongs to this library: callers must
// not free it, and it is valid only while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const HvResourceTable* HvGetResourceTable(void) {
    // A local static is initialised once, on the first call, and the comma expression turns the
    // void call into a value for it. Since C++11, other threads arriving meanwhile wait until Fill
    // is done, so they do not see a half-filled table. Nothing that Fill calls may call this
    // function, because re-entering the initialisation is undefined.
    static const bool filled = (Fill(), true);
    (void)filled;
    return &g_table;
}
