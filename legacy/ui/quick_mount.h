// The quick mount dialog of the older driver generation: the components' dialog, whose
// smartcard start follows the Brevolt policy and whose Mount button mounts through the legacy
// mount server.
#pragma once

#include "components/mount/mount_dialogs.h"

namespace hv::legacy {

class CQuickMountDlg : public ::CQuickMountDlg {
public:
    using ::CQuickMountDlg::CQuickMountDlg;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL StartSmartcard() override;
    // Button 1042.
    void OnMount();
};

} // namespace hv::legacy
