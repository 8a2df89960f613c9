// Dialog templates of the smartcard pages (numbers and control ids as the pages use them):
// the Smartcards page of the disk profile sheet and the page of the smartcard store sheet.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

// The list style the lists library defines; resources link against nothing.
#ifndef LVS_SHOWSELALWAYS
#define LVS_SHOWSELALWAYS 0x0008
#endif
#define CHILD (WS_CHILD | WS_VISIBLE)
#define TAB (WS_CHILD | WS_VISIBLE | WS_TABSTOP)
#define PUSH (TAB | BS_PUSHBUTTON)
#define LIST (TAB | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS)
#define NOID 0xFFFF

namespace {
// 30037: the Smartcards page.
const HvDialogItem kSmartcardProfile[] = {
    {NOID, "Static",
     "Your secure disks can be opened with a smartcard or token: choose the digital ID whose "
     "private key is on it.",
     CHILD, 0, 7, 7, 236, 18},
    {1109, "Button", "&Use my smartcard or token", TAB | BS_AUTOCHECKBOX, 0, 7, 28, 236, 10},
    {NOID, "Static", "Digital ID:", CHILD, 0, 7, 43, 236, 8},
    {1033, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 53, 236, 50},
    {1043, "Button", "&Select...", PUSH, 0, 7, 107, 55, 14},
    {2014, "Button", "&View", PUSH, 0, 66, 107, 55, 14},
    {1053, "Button", "&Delete", PUSH, 0, 125, 107, 55, 14},
    {NOID, "Button", "Passphrase made from the card", CHILD | BS_GROUPBOX, 0, 7, 126, 236, 38},
    {2003, "Button", "&Standard", TAB | WS_GROUP | BS_AUTORADIOBUTTON, 0, 14, 138, 222, 10},
    {2009, "Button", "&Strong (recommended)", CHILD | BS_AUTORADIOBUTTON, 0, 14, 150, 222, 10},
};
// 30051: the smartcard store page.
const HvDialogItem kSmartCertStore[] = {
    {NOID, "Static",
     "Certificates whose private keys are on your smartcards, tokens and PKCS#11 devices. A "
     "certificate appears here when its smartcard or token is inserted.",
     CHILD, 0, 7, 7, 306, 18},
    {1033, "SysListView32", "", LIST, WS_EX_CLIENTEDGE, 7, 28, 306, 110},
    {2014, "Button", "&View", PUSH, 0, 253, 142, 60, 16},
};
} // namespace

extern const HvDialogTemplate hvres_dlg_smartcard_profile = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 250, 170, "Smartcards", "MS Shell Dlg", 8, 10, kSmartcardProfile};
extern const HvDialogTemplate hvres_dlg_smart_cert_store = {
    WS_CHILD | WS_CAPTION, 0, 0, 0, 320, 165, "Smartcard Store", "MS Shell Dlg", 8, 3, kSmartCertStore};
