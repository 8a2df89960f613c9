// The exported functions of libQPNComponents.so, the disk and briefcase management that
// the main program and the sibling programs call. Each switches to the library's module
// state, runs its one modal dialog, sheet or tool on the caller's thread and returns 1.
//
// Window handles are the UI layer's handles (a widget's address, nullptr for none); drive
// codes carry the letter in the high 16 bits and 1 in the low bits for a mounted drive.
#pragma once

#include <stdint.h>

#if defined(HV_COMPONENTS_BUILD)
#define HV_COMPONENTS_API __attribute__((visibility("default")))
#else
#define HV_COMPONENTS_API
#endif

struct HWND__;

#ifdef __cplusplus
extern "C" {
#endif

HV_COMPONENTS_API int Automount(void);
HV_COMPONENTS_API int BackupBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int ChangePassword(void);
HV_COMPONENTS_API int ChangePasswordForDisk(void);
HV_COMPONENTS_API int CloseBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int ConfigSmartcards(void);
HV_COMPONENTS_API int CreateBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int DeleteBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int DismountAll(void);
HV_COMPONENTS_API int DisplayBriefcaseOptions(struct HWND__* owner);
HV_COMPONENTS_API int DisplayNewAboutBox(void);
HV_COMPONENTS_API int ExportBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int FormatDisk(struct HWND__* owner, int drive);
HV_COMPONENTS_API int ImportBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int InstallNewDriverWizard(int end_process);
HV_COMPONENTS_API int LaunchBriefcase(struct HWND__* owner, int ignored);
HV_COMPONENTS_API int MediaPack(void);
HV_COMPONENTS_API int NewDiskMountWizard(int* result);
HV_COMPONENTS_API int QuickMount(void);
HV_COMPONENTS_API int QuickMountEx(uint32_t drive_code);
HV_COMPONENTS_API int RestoreBriefcase(struct HWND__* owner);
HV_COMPONENTS_API int ShowConfiguration(void);
HV_COMPONENTS_API int ShowHalvornConfigManager(void);
HV_COMPONENTS_API int ShowNewDiskCreationWizard(int* result);
HV_COMPONENTS_API int ShowNewHalvornProfile(void);
HV_COMPONENTS_API int ShowPartitionDlg(void);
HV_COMPONENTS_API int SimpleCreateDisk(int ignored);
HV_COMPONENTS_API int SimpleDismount(struct HWND__* owner);
HV_COMPONENTS_API int SimpleMount(int ignored, int preset);
HV_COMPONENTS_API int SimpleTrayStart(int ignored);
HV_COMPONENTS_API int StartDeviceManager(void);
HV_COMPONENTS_API int StartDiskDefrag(void);
HV_COMPONENTS_API int StartDiskManagement(void);
HV_COMPONENTS_API int StartSharedFolders(void);
HV_COMPONENTS_API int StartSysInfo(void);
HV_COMPONENTS_API int UninstallNewDriverWizard(int end_process);

#ifdef __cplusplus
}
#endif
