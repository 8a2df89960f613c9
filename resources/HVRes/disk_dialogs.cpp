// Dialog templates and texts of the disk creation wizard and the secure-disk dialogs of the
// components library (numbers and control ids as its pages and dialogs use them).
#include "disk_dialogs.h"

#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <iterator>

// Supplies the layouts of a wizard and of the dialogs around secure disks, together with a table
// of numbered texts. The control arrays stay private to this file, which lets names such as
// kWelcome and kChangePassword also occur in other files; the PAGE and DIALOG macros wrap each
// array in an exported template, and those exported names must be unique in the whole program.
// Lists and drop-downs start empty and need filling by code. Array order is the tab order, and a
// label's & key moves to the next control that takes the focus, so labels go directly before their
// fields.
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define CHECK (TAB | BS_AUTOCHECKBOX)
#define PUSH (TAB | BS_PUSHBUTTON)
// ES_AUTOHSCROLL lets a long entry such as a file path scroll inside the field; without it typing
// would stop at the field's right edge.
#define EDIT (TAB | ES_AUTOHSCROLL)
// ES_PASSWORD only masks what is displayed. The window still holds the typed text, and code reads
// it like that of any other edit field.
#define PASSWORD (TAB | ES_AUTOHSCROLL | ES_PASSWORD)
#define NOID 0xFFFF
// Takes the length from the array itself, so adding a control needs no second edit. std::size
// accepts an array but not a bare pointer, which turns a wrong argument into a compile error. The
// cast fits the 16-bit count; the longest list here has 15 entries.
#define COUNT(items) static_cast<uint16_t>(std::size(items))

namespace {
// 4252: the wizard's welcome page (exterior).
const HvDialogItem kWelcome[] = {
    {NOID, "Static", "Welcome to the Halvorn Disk Creation Wizard", CHILD, 0, 7, 8, 200, 24},
    {NOID, "Static",
     "This wizard creates a new secure disk: a container file, or a whole device or partition, encrypted "
     "with the algorithm you choose and formatted FAT32 or NTFS.\n\nYou will choose where the disk lives, how "
     "it is encrypted, its passphrase and its size.\n\nTo continue, click Next.",
     CHILD, 0, 7, 40, 200, 110},
};
// 25059: file or device target.
const HvDialogItem kVolume[] = {
    {1076, "Button", "Create the disk in a container &file", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 7, 220, 10},
    {1060, "Static", "Select Virtual Disk File", CHILD, 0, 19, 22, 220, 8},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 19, 33, 224, 12},
    {1078, "Button", "B&rowse...", PUSH, 0, 249, 32, 50, 14},
    {2012, "Button", "Use a whole &device or partition", CHILD | BS_AUTORADIOBUTTON, 0, 7, 60, 220, 10},
    {1032, "Edit", "", EDIT | ES_READONLY, WS_EX_CLIENTEDGE, 19, 75, 224, 12},
    {1097, "Button", "&Select...", PUSH, 0, 249, 74, 50, 14},
    {NOID, "Static", "Everything stored on a device or partition is lost when the disk is created on it.", CHILD,
     0, 19, 95, 280, 16},
};
// 25060: algorithm and key length.
const HvDialogItem kEncrypt[] = {
    {NOID, "Static", "Encryption &algorithm:", CHILD, 0, 7, 9, 90, 8},
    {1038, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 100, 7, 120, 70},
    {NOID, "Static", "&Key length:", CHILD, 0, 7, 29, 90, 8},
    {1039, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 100, 27, 120, 50},
    {1040, "Button", "&Use the recommended encryption (AES with 256 bits)", CHECK, 0, 7, 50, 260, 10},
    {1223, "Button", "&Normal disk", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 72, 120, 10},
    {1224, "Button", "&Portable disk", CHILD | BS_AUTORADIOBUTTON, 0, 130, 72, 120, 10},
};
// 25061: passphrase.
const HvDialogItem kPassphrase[] = {
    {NOID, "Static", "&Passphrase:", CHILD, 0, 7, 9, 80, 8},
    {1218, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 7, 150, 12},
    {NOID, "Static", "&Confirm passphrase:", CHILD, 0, 7, 28, 80, 8},
    {1071, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 90, 26, 150, 12},
    {NOID, "Static",
     "A passphrase has at least 8 characters and at most 64 bytes. Letter case counts. Nobody can open the "
     "disk without it, so keep it safe.",
     CHILD, 0, 7, 48, 290, 24},
};
// 25062: size, file system and cluster size.
const HvDialogItem kSize[] = {
    {NOID, "Static", "Disk &size (MB):", CHILD, 0, 7, 9, 80, 8},
    {1070, "Edit", "", TAB | ES_NUMBER, WS_EX_CLIENTEDGE, 90, 7, 60, 12},
    {1207, "Static", "&File system:", CHILD, 0, 7, 29, 80, 8},
    {1205, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 90, 27, 90, 50},
    {1208, "Static", "&Cluster size:", CHILD, 0, 7, 49, 80, 8},
    {1204, "ComboBox", "", TAB | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 90, 47, 90, 110},
    {1209, "Static", "FAT32 disks need at least 1 MB, NTFS disks at least 4 MB.", CHILD, 0, 7, 70, 290, 10},
    // The older generation's page shows its size rule and the target's space below; its
    // empty texts lie over nothing (a label over a list takes the list's clicks).
    {1024, "Static", "", CHILD, 0, 7, 84, 290, 10},
    {1068, "Static", "", CHILD, 0, 7, 97, 130, 10},
    {1075, "Static", "", CHILD, 0, 140, 97, 157, 16},
};
// 110: creation and progress (exterior).
const HvDialogItem kFinish[] = {
    {1037, "Static", "Creating your secure disk", CHILD, 0, 7, 7, 200, 10},
    {1060, "Static", "Please wait while the steps below are done.", CHILD, 0, 7, 20, 200, 10},
    {1191, "SysListView32", "", TAB | LVS_REPORT | WS_BORDER, 0, 7, 34, 200, 80},
    {1087, "msctls_progress32", "", CHILD, 0, 7, 118, 200, 6},
    {1019, "msctls_progress32", "", CHILD, 0, 7, 128, 200, 9},
    {NOID, "Static", "File system:", CHILD, 0, 7, 142, 60, 8},
    {1200, "Static", "", CHILD, 0, 70, 142, 40, 8},
    {NOID, "Static", "Sector size:", CHILD, 0, 115, 142, 50, 8},
    {1201, "Static", "", CHILD, 0, 165, 142, 42, 8},
    {NOID, "Static", "Cluster size:", CHILD, 0, 7, 153, 60, 8},
    {1202, "Static", "", CHILD, 0, 70, 153, 40, 8},
    // A row of its own: "Blowfish with 448 bits" needs the width.
    {NOID, "Static", "Algorithm:", CHILD, 0, 7, 164, 60, 8},
    {1203, "Static", "", CHILD, 0, 70, 164, 137, 8},
    {1042, "Button", "&Quick Mount", PUSH, 0, 7, 177, 76, 16},
    {1059, "Static", "www.pellory.example", CHILD | SS_NOTIFY, 0, 117, 182, 90, 8},
};
// 30069: change the password of a secure disk.
const HvDialogItem kChangePassword[] = {
    {1065, "Button", "&Partition or removable device", CHECK, 0, 7, 7, 200, 10},
    {1060, "Static", "Select New Virtual Disk File", CHILD, 0, 7, 22, 200, 8},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 7, 33, 190, 12},
    {1078, "Button", "B&rowse...", PUSH, 0, 201, 32, 50, 14},
    {NOID, "Static", "&Old password:", CHILD, 0, 7, 56, 90, 8},
    {1218, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 100, 54, 151, 12},
    {NOID, "Static", "&New password:", CHILD, 0, 7, 74, 90, 8},
    {1220, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 100, 72, 151, 12},
    {NOID, "Static", "&Confirm new password:", CHILD, 0, 7, 92, 90, 8},
    {1219, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 100, 90, 151, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 147, 112, 50, 14},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 201, 112, 50, 14},
};
// 30062: request a new secure disk.
const HvDialogItem kDiskCreate[] = {
    {1065, "Button", "&Partition or removable device", CHECK, 0, 7, 7, 200, 10},
    {1060, "Static", "Select New Virtual Disk File", CHILD, 0, 7, 22, 200, 8},
    {1031, "Edit", "", EDIT, WS_EX_CLIENTEDGE, 7, 33, 190, 12},
    {1078, "Button", "B&rowse...", PUSH, 0, 201, 32, 50, 14},
    {NOID, "Static", "Disk &size (MB):", CHILD, 0, 7, 56, 90, 8},
    {1206, "Edit", "10", TAB | ES_NUMBER, WS_EX_CLIENTEDGE, 100, 54, 60, 12},
    {NOID, "Static", "P&assword:", CHILD, 0, 7, 74, 90, 8},
    {1218, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 100, 72, 151, 12},
    {NOID, "Static", "&Confirm password:", CHILD, 0, 7, 92, 90, 8},
    {1219, "Edit", "", PASSWORD, WS_EX_CLIENTEDGE, 100, 90, 151, 12},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 147, 112, 50, 14},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 201, 112, 50, 14},
};
// 30060: hard disks, partitions and floppy devices.
const HvDialogItem kPartitions[] = {
    {1004, "SysListView32", "", TAB | LVS_REPORT | WS_BORDER, 0, 7, 7, 246, 120},
    {IDOK, "Button", "OK", TAB | BS_DEFPUSHBUTTON, 0, 149, 133, 50, 14},
    {IDCANCEL, "Button", "Cancel", PUSH, 0, 203, 133, 50, 14},
};
} // namespace

// Defines a hidden child page; the three zeros are the extended style and the position, which the
// host decides. The extern is needed because a const object at namespace scope is otherwise local
// to its file in C++. The macro ends without a semicolon, so each use supplies one.
#define PAGE(name, caption, cx, cy, items)                                                                   \
    extern const HvDialogTemplate name = {WS_CHILD | WS_CAPTION, 0, 0,           0, cx, cy, caption,         \
                                          "MS Shell Dlg",        8, COUNT(items), items}
// Differs from PAGE only in the window style: a popup with a title bar, close box and modal frame
// in place of a child window. Sizes are dialog units and cover the area inside the frame.
#define DIALOG(name, caption, cx, cy, items)                                                                 \
    extern const HvDialogTemplate name = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,                \
                                          0,                                                                 \
                                          0,                                                                 \
                                          0,                                                                 \
                                          cx,                                                                \
                                          cy,                                                                \
                                          caption,                                                           \
                                          "MS Shell Dlg",                                                    \
                                          8,                                                                 \
                                          COUNT(items),                                                      \
                                          items}

// The first and last pages are 214 wide and taller than the four between them, which share 305 by
// 115. Pages of one kind have to agree in width so that they fill the same area of the wizard.
PAGE(hvres_dlg_dc_welcome, "Halvorn Disk Creation Wizard", 214, 170, kWelcome);
// The two radio buttons exclude each other although other controls stand between them, because
// none of those has WS_GROUP; adding it to one would split the pair. The device field is
// ES_READONLY, so its text can only come from code, while the file field also accepts typing.
PAGE(hvres_dlg_dc_volume, "Halvorn Disk Creation Wizard", 305, 115, kVolume);
// WS_GROUP on the normal disk choice starts a new group that holds it and the portable choice.
// Nothing in the template links the recommended-encryption box to the two drop-downs above it; any
// such effect has to be made in code.
PAGE(hvres_dlg_dc_encrypt, "Halvorn Disk Creation Wizard", 305, 115, kEncrypt);
// The note gives the lower limit in characters and the upper one in bytes, and the two are not the
// same measure: at two bytes per character, 64 bytes hold only 32 characters. The fields set no
// limit themselves, so the text has to be kept in step with the code that checks the passphrase.
PAGE(hvres_dlg_dc_password, "Halvorn Disk Creation Wizard", 305, 115, kPassphrase);
// The file system and cluster size labels have their own ids, unlike the size label, so code can
// reach them together with their lists. The three lower texts must not overlap: 1068 ends at 7 +
// 130 = 137 and 1075 begins at 140, and 1075 ends at 97 + 16 = 113, just inside the height of 115.
PAGE(hvres_dlg_dc_size, "Halvorn Disk Creation Wizard", 305, 115, kSize);
// The steps list is in report view and shows no rows until code has added a column. The line at
// the bottom right has SS_NOTIFY, without which a Static sends its parent no click messages. The
// wide Algorithm value ends at 70 + 137 = 207, which leaves the margin of 7 in a page of 214.
PAGE(hvres_dlg_dc_finish, "Halvorn Disk Creation Wizard", 214, 198, kFinish);
// The ids do not follow the order on the screen: 1218 is the old password, 1220 the new one and
// 1219 its confirmation. Reading them in numeric order would swap the last two.
DIALOG(hvres_dlg_change_password, "Change Password", 258, 133, kChangePassword);
// Here 1218 is the new disk's password and 1219 its confirmation, so 1219 confirms in both dialogs
// while 1218 changes its meaning. The password label uses A as its key because the check box at
// the top already has P. The size starts as 10, and ES_NUMBER sets no range for it.
DIALOG(hvres_dlg_disk_create, "Create Secure Disk", 258, 133, kDiskCreate);
// The list lacks LVS_SINGLESEL, so the template itself allows several rows to be selected at once.
// The size follows from the margins: 7 + 246 + 7 = 260 across and 133 + 14 + 7 = 154 down.
DIALOG(hvres_dlg_partitions, "Partitions", 260, 154, kPartitions);

// Header texts of the wizard's pages (177/180 and 198/201 also head the mount wizard's
// passphrase and location pages) and the numbered texts of the creation.
extern const HvDiskText hvres_disk_texts[] = {
    {58, "Access to the file %s is denied.\n\nDo you want to replace it with a new secure disk? Everything it "
         "holds will be lost."},
    {171, "Encryption"},
    {174, "Choose how the new secure disk is encrypted."},
    {177, "Passphrase"},
    {180, "Enter the passphrase of the secure disk."},
    {183, "Disk Size"},
    {187, "Choose the size, the file system and the cluster size of the new secure disk."},
    {198, "Secure Disk Location"},
    {201, "Choose the container file or the device of the secure disk."},
    {25007, "Out of memory."},
    {25036, "The secure disk %s could not be created."},
    {25037, "The file cannot be made readable and writable. The secure disk was not created."},
    {25038, "The file %s already exists.\n\nDo you want to replace it with a new secure disk? Everything it "
            "holds will be lost."},
    {25039, "WARNING: Everything stored on the %s %s %swill be lost.\n\nDo you want to create the secure disk "
            "on it?"},
    {25124, "Only an administrator can write a secure disk to a device. Without that right the creation may "
            "fail.\n\nDo you want to continue?"},
    {25125, "Only an administrator can format a secure disk with NTFS. Without that right the formatting may "
            "fail.\n\nDo you want to continue?"},
    {25035, "The random number generator could not be started. The operation was not carried out."},
};
// The table has no end marker, so a search has to stop at this count, and code that sees the array
// declared without a length cannot work it out. The numbers are not in ascending order (25035
// comes last), which rules out a binary search. The %s fields must match the arguments passed:
// 25039 takes three, and the third touches the next word, so it must be empty or end in a space;
// "A", "B" and "C " give "on the A B C will be lost".
extern const unsigned hvres_disk_text_count = std::size(hvres_disk_texts);
