// The settings records of the configuration sheet: the virtual-disk product's general
// options, the shredder settings and the system's page-file value. All values are DWORDs; a
// missing or unreadable value takes the record's default.
#pragma once

#include "shared/core/option_record.h"
#include "shared/core/shred_result_settings.h"

#define GENERAL_SETTINGS_KEY "Software\\Pellory\\Halvorn\\1.0\\General"
#define SHREDDER_SETTINGS_KEY "Software\\Pellory\\Shredder\\1.0"
#define PAGE_FILE_SETTINGS_KEY "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management"

// HKEY_CURRENT_USER "...\1.0\General"; the smartcard code reads m_bAutoDetectSmartCard.
class GeneralSettings : public COptionRecord {
public:
    GeneralSettings();
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    DWORD m_bMountStartup = 1;
    DWORD m_bQuickFormat = 1;
    DWORD m_bShredCache = 1;
    DWORD m_bShowAtStartup = 1;
    DWORD m_bAutoDetectSmartCard = 0;
};

// HKEY_CURRENT_USER "Software\Pellory\Shredder\1.0" (the key of the shred method library too).
class ShredderSettings : public COptionRecord {
public:
    ShredderSettings();
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    DWORD m_bDesktopAddinEnabled = 1;   // "ShredderDesktopAddinEnabled"
    DWORD m_bSlowPollEnabled = 0;       // "ShredderSlowPollEnabled"
    DWORD m_bResultsForUnusedSpace = hv::shred_results::kForUnusedSpace.def;
    DWORD m_bResultsOnlyWhenFailed = hv::shred_results::kOnlyWhenFailed.def;
    DWORD m_bResultsForFiles = hv::shred_results::kForFiles.def;
    DWORD m_bClearSwap = 1;             // "ClearSwap"
    DWORD m_bResultsDialog = hv::shred_results::kDialog.def;
};

// HKEY_LOCAL_MACHINE "...\Memory Management" "ClearPageFileAtShutdown"; set to 1 when
// constructed, without reading. Only root writes the machine hive.
class PageFileSettings : public COptionRecord {
public:
    PageFileSettings();
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    DWORD m_bClearPageFileAtShutdown = 1;
};
