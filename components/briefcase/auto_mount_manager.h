// The auto-mount manager: every registered secure disk, to register, mount, dismount and
// de-register; in its media pack mode the chosen container and the pack files are copied
// to a folder or burnt through the burning toolkit's own burn dialog.
#pragma once

#include "components/briefcase/briefcase_manager.h"

#include <string>
#include <vector>

// The value under the mount key that names image-file writers for the pack: REG_MULTI_SZ,
// each string "<capability bits> <image path>" (bits in C notation, 0 for all).
inline constexpr const char* kImageWritersValue = "MediaPackImageWriters";

// The files of a pack beside the container, in the folder "DVDBurn_Autorun" of the library.
std::vector<std::string> MediaPackFiles();

// Sets the application object's CD- and DVD-writer flags from the toolkit's writers (both
// cleared first, so an earlier detection never counts).
void DetectMediaWriters();

class CAutoMountManager : public CDiskListDlg {
public:
    explicit CAutoMountManager(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void FillList() override;
    void UpdateButtons() override;

    void OnRegister();
    void OnMount();
    void OnDismount();
    void OnDeregister();
    void OnCopyPack();
    void OnBurnPack();

    BYTE m_bPackMode = FALSE;
    CShadeButton m_Buttons[7];
};

void RunAutoMountManager(bool pack_mode);
