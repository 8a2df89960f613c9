// The exported functions of libHV_UIEXT.so, the shredding, cleanup, find, compare and about
// tools and the older disk wizards that the main program calls. Each switches to the
// library's module state, runs its one modal tool on the caller's thread and returns 1; where
// it takes an int pointer, it stores 0 through it first (the pointer must be valid).
#pragma once

#if defined(HV_UIEXT_BUILD)
#define HV_UIEXT_API __attribute__((visibility("default")))
#else
#define HV_UIEXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

HV_UIEXT_API int ShowShredderWizard(int* result);
HV_UIEXT_API int ShowShredderOptions(void);
HV_UIEXT_API int ShowCleanupWizard(int* result);
// *result = 1 when the dialog ended with Cancel.
HV_UIEXT_API int ShowFindFiles(int* result);
// *result = 1 when the dialog's modal result was not 0.
HV_UIEXT_API int ShowFileCompare(int* result);
HV_UIEXT_API int ShredUnusedSpace(int* result);
HV_UIEXT_API int DisplayAboutBox(void);
HV_UIEXT_API int ShowDiskCreationWizard(int* result);
HV_UIEXT_API int DiskMountWizard(int* result);
HV_UIEXT_API int ShowDriverWizard(int* result);
HV_UIEXT_API int ShowHalvornProfile(void);
HV_UIEXT_API int DriverWizard(int silent);

#ifdef __cplusplus
}
#endif
