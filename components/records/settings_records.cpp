/*
 * Moves three groups of DWORD settings between record members and registry values. Each record
 * pairs a constant table of value names and defaults with a local array of member pointers, and
 * one template walks both by index, so a row and its pointer must stand at the same position.
 * Loading, saving and resetting to defaults all take this path, chosen by the two flags.
 */
#include "components/records/settings_records.h"

namespace {
struct DwordValue {
    const char* name;
    DWORD def;
};

// Exchanges the values in order; on a load a value that cannot be read takes its default.
// A save stops at the first value that fails.
template <size_t N>
LONG ExchangeValues(HKEY key, BOOL save, BOOL defaultsOnly, const DwordValue (&values)[N], DWORD* const (&members)[N]) {
    LONG result = ERROR_SUCCESS;
    for (size_t i = 0; i < N; ++i) {
        // Resetting never touches the key, which is why the constructors may pass a null one.
        if (defaultsOnly) {
            *members[i] = values[i].def;
            continue;
        }
        const LONG rc = COptionRecord::ExchangeDword(key, values[i].name, members[i], save);
        if (rc == ERROR_SUCCESS) continue;
        // Values written before the failing one stay in the key.
        if (save) return rc;
        *members[i] = values[i].def;
        // Keeps the first load error but goes on: if the second of five values is missing, the
        // caller gets that error and the other four are still read.
        if (result == ERROR_SUCCESS) result = rc;
    }
    return result;
}

constexpr DwordValue kGeneral[] = {
    {"m_bMountStartup", 1}, {"m_bQuickFormat", 1}, {"m_bShredCache", 1}, {"m_bShowAtStartup", 1},
    {"m_bAutoDetectSmartCard", 0},
};
namespace results = hv::shred_results;
// The pointer array must follow this order and not the class declaration, where m_bClearSwap
// stands before m_bResultsDialog. A wrong count fails to compile; a swapped pair does not.
constexpr DwordValue kShredder[] = {
    {"ShredderDesktopAddinEnabled", 1},
    {"ShredderSlowPollEnabled", 0},
    {results::kForUnusedSpace.name, results::kForUnusedSpace.def},
    {results::kOnlyWhenFailed.name, results::kOnlyWhenFailed.def},
    {results::kForFiles.name, results::kForFiles.def},
    {results::kDialog.name, results::kDialog.def},
    {"ClearSwap", 1},
};
constexpr DwordValue kPageFile[] = {{"ClearPageFileAtShutdown", 1}};
} // namespace

GeneralSettings::GeneralSettings() {
    SetKey(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY);
    Exchange(nullptr, FALSE, TRUE);
}

LONG GeneralSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    DWORD* const members[] = {&m_bMountStartup, &m_bQuickFormat, &m_bShredCache, &m_bShowAtStartup,
                              &m_bAutoDetectSmartCard};
    return ExchangeValues(key, save, defaultsOnly, kGeneral, members);
}

ShredderSettings::ShredderSettings() {
    SetKey(HKEY_CURRENT_USER, SHREDDER_SETTINGS_KEY);
    Exchange(nullptr, FALSE, TRUE);
}

LONG ShredderSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    DWORD* const members[] = {&m_bDesktopAddinEnabled, &m_bSlowPollEnabled, &m_bResultsForUnusedSpace,
                              &m_bResultsOnlyWhenFailed, &m_bResultsForFiles,  &m_bResultsDialog,
                              &m_bClearSwap};
    return ExchangeValues(key, save, defaultsOnly, kShredder, members);
}

PageFileSettings::PageFileSettings() {
    SetKey(HKEY_LOCAL_MACHINE, PAGE_FILE_SETTINGS_KEY);
    // Must stay equal to the default in kPageFile, which a failed load falls back to.
    m_bClearPageFileAtShutdown = 1;
}

LONG PageFileSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    DWORD* const members[] = {&m_bClearPageFileAtShutdown};
    return ExchangeValues(key, save, defaultsOnly, kPageFile, members);
}
