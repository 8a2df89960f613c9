// Resources of the disk creation wizard and the secure-disk dialogs: template numbers,
// icons and the texts by number the table adds.
#pragma once

#include "platform/ui/resource_abi.h"

#define IDD_DC_WELCOME 4252
#define IDD_DC_VOLUME 25059
#define IDD_DC_ENCRYPT 25060
#define IDD_DC_PASSWORD 25061
#define IDD_DC_SIZE 25062
#define IDD_DC_FINISH 110
#define IDD_CHANGE_PASSWORD 30069
#define IDD_DISK_CREATE 30062
#define IDD_PARTITIONS 30060

#define IDI_DC_TAB 188
#define IDI_CHANGE_PASSWORD 175
#define IDI_DISK_CREATE 1115
#define IDI_PARTITIONS 1078

struct HvDiskText {
    uint32_t id;
    const char* text;
};
extern const HvDiskText hvres_disk_texts[];
extern const unsigned hvres_disk_text_count;
extern const HvDialogTemplate hvres_dlg_dc_welcome, hvres_dlg_dc_volume, hvres_dlg_dc_encrypt,
    hvres_dlg_dc_password, hvres_dlg_dc_size, hvres_dlg_dc_finish, hvres_dlg_change_password, hvres_dlg_disk_create,
    hvres_dlg_partitions;
