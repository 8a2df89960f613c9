/*
 * Holds the table of the suite's menu entries and turns it into the desktop's own records, then
 * writes those records for the current user or takes them out. The builder functions only compute
 * values; the install and remove functions do the writing, through `hv::shell`. Both directions
 * start from the same table and the same two builders, so what is installed under a name can be
 * found again by that name. A failed step is noted in the caller's `report` and the work goes on
 * with the next one.
 */
#include "siblings/desktop_entries.h"

#include <unistd.h>

namespace hv::siblings {

namespace {
using hv::shell::DesktopEntry;

struct EntryDef {
    // The key of an entry for writing and removal. After a rename, removal looks only for the new
    // id, so a file installed under the old one stays behind.
    const char* id;
    const char* name;
    const char* comment;
    const char* program;                  // in the program folder
    std::vector<std::string> arguments;   // after the program
    const char* icon;
    std::vector<std::string> categories;
    // Gives the entry `kDiskMimeType`, which offers its program for disk files.
    bool takes_disk_files;
    // Keeps the entry out of the menus while it still serves its file type; the disk opener needs
    // this because it makes sense only with a file.
    bool no_display;
};

const std::vector<EntryDef>& Definitions() {
    // Built once, on the first call, and shared by reference. Rows are filled by position, and the
    // two flags at the end are both bool, so swapping them still compiles. The first argument of
    // an `hv-launch` row must be an export listed in the launcher's own table; for any other name
    // it prints its usage and exits with 2.
    static const std::vector<EntryDef> table = {
        {"halvorn-manager", "QUOVAN Manager", "Create, open and manage secure briefcases", "Plinthar", {"-s"},
         "drive-harddisk", {"System", "Security"}, false, false},
        {"halvorn-create-disk", "Disk Creation Wizard", "Create a new encrypted virtual disk", "hv-launch",
         {"ShowNewDiskCreationWizard"}, "drive-harddisk", {"System", "Security"}, false, false},
        {"halvorn-mount-disk", "Disk Mount Wizard", "Mount or dismount an encrypted virtual disk", "hv-launch",
         {"NewDiskMountWizard"}, "drive-harddisk", {"System", "Security"}, false, false},
        // The default program of the disk files: the mount dialog with the file filled in.
        {"halvorn-open-disk", "Launch the Secure Disk", "Mount this virtual disk as a drive", "hv-launch",
         {"SimpleMount", "%f"}, "drive-harddisk", {"System", "Security"}, true, true},
        {"halvorn-profile", "Halvorn Profile", "Disk drives, options and smartcards of your secure disks",
         "Vantrick", {}, "preferences-system", {"System", "Security"}, false, false},
        {"halvorn-configuration", "QUOVAN Configuration", "Settings of the secure disks and the shredder",
         "hv-launch", {"ShowConfiguration"}, "preferences-system", {"System", "Security"}, false, false},
        // Started from the menu it asks for the files. It takes none: a file manager that made it
        // a file type's program (after "Open With") hands it files, which it refuses; files
        // come only from the file managers' action (SuiteShredAction).
        {"halvorn-shred", "Shred", "Pentrel Shredder Wizard: erase files beyond recovery", "hv-launch",
         {"ShowShredderWizard"}, "edit-delete", {"System", "Security"}, false, false},
        {"halvorn-find-files", "Find Files", "Search for files and folders", "hv-launch", {"ShowFindFiles"},
         "system-search", {"Utility", "FileTools"}, false, false},
        {"halvorn-file-compare", "Compare Files and Folders", "Find duplicate and differing files", "hv-launch",
         {"ShowFileCompare"}, "edit-find", {"Utility", "FileTools"}, false, false},
        {"halvorn-cleanup", "Internet Cleanup Manager", "Shred usage traces and the recycle bin", "hv-launch",
         {"ShowCleanupWizard"}, "edit-clear", {"System", "Security"}, false, false},
        {"halvorn-burner", "QUOVAN CD/DVD Manager", "Burn files, briefcases and images to CD or DVD",
         "QuovanBurn", {}, "media-optical", {"AudioVideo", "DiscBurning"}, false, false},
        // The UI extension library's wizards of the older driver generation, named apart from
        // the current generation's wizards of the same titles.
        {"halvorn-legacy-driver-setup", "Driver Setup Wizard (older driver)",
         "Install, repair or remove the older disk driver", "hv-launch", {"ShowDriverWizard"},
         "preferences-system", {"System", "Security"}, false, false},
        {"halvorn-legacy-create-disk", "Disk Creation Wizard (older driver)",
         "Create a virtual disk for the older disk driver", "hv-launch", {"ShowDiskCreationWizard"},
         "drive-harddisk", {"System", "Security"}, false, false},
        {"halvorn-legacy-mount-disk", "Disk Mount Wizard (older driver)",
         "Mount or dismount a virtual disk through the older disk driver", "hv-launch", {"DiskMountWizard"},
         "drive-harddisk", {"System", "Security"}, false, false},
        {"halvorn-legacy-profile", "Halvorn Profile (older driver)",
         "Disk drives and options of the older disk driver", "hv-launch", {"ShowHalvornProfile"},
         "preferences-system", {"System", "Security"}, false, false},
    };
    return table;
}

// True when the path exists and this user may execute it; a file without the execute permission
// counts as absent.
bool Present(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}
} // namespace

std::vector<DesktopEntry> SuiteDesktopEntries(const std::string& program_folder) {
    std::vector<DesktopEntry> entries;
    for (const EntryDef& def : Definitions()) {
        DesktopEntry entry;
        entry.id = def.id;
        entry.name = def.name;
        entry.comment = def.comment;
        // The program must come first, as the install checks `exec[0]` for presence. With the
        // folder "/opt/suite/bin", the disk opener becomes {"/opt/suite/bin/hv-launch",
        // "SimpleMount", "%f"}, where the desktop replaces %f with the one file being opened.
        entry.exec = {program_folder + "/" + def.program};
        entry.exec.insert(entry.exec.end(), def.arguments.begin(), def.arguments.end());
        entry.icon = def.icon;
        entry.categories = def.categories;
        if (def.takes_disk_files) entry.mime_types = {kDiskMimeType};
        entry.no_display = def.no_display;
        entries.push_back(std::move(entry));
    }
    return entries;
}

hv::shell::MimeTypeDefinition SuiteDiskMimeType() {
    // The first value is the package name, by which the removal finds the type again.
    return {"halvorn-disk", kDiskMimeType, "Halvorn Virtual Disk File", {"*.HVD"}, "drive-harddisk"};
}

hv::shell::FileManagerAction SuiteShredAction(const std::string& program_folder) {
    // `--selection` has to stand before the export name, because the launcher looks for it only as
    // its first argument and refuses files for the shredder without it. %F becomes one argument
    // per selected file.
    return {"halvorn-shred",
            "Shred",
            "Pentrel Shredder Wizard: erase the selected files beyond recovery",
            "edit-delete",
            {program_folder + "/hv-launch", "--selection", "ShowShredderWizard", "%F"},
            {"all/all"}};
}

// `report` must not be null. The result is the error of the last step that failed, so an earlier
// code survives only in the report.
DWORD InstallSuiteDesktopEntries(const std::string& program_folder, std::vector<std::string>* report) {
    DWORD result = ERROR_SUCCESS;
    for (const DesktopEntry& entry : SuiteDesktopEntries(program_folder)) {
        if (!Present(entry.exec[0])) {
            report->push_back(entry.id + ": " + entry.exec[0] + " is not built; no entry written");
            // Takes out an entry left from an earlier install, which would otherwise start a
            // program that is no longer there. The skip is reported but leaves `result` unchanged.
            hv::shell::RemoveDesktopEntry(entry.id);
            continue;
        }
        if (const DWORD e = hv::shell::WriteDesktopEntry(entry); e != ERROR_SUCCESS) {
            report->push_back(entry.id + ": " + win32::ErrorText(e));
            result = e;
        }
    }
    const hv::shell::FileManagerAction shred = SuiteShredAction(program_folder);
    if (!Present(shred.exec[0])) {
        report->push_back("shred action: " + shred.exec[0] + " is not built; no action written");
        hv::shell::RemoveFileManagerAction(shred.id);
    } else if (const DWORD e = hv::shell::WriteFileManagerAction(shred); e != ERROR_SUCCESS) {
        report->push_back("shred action: " + win32::ErrorText(e));
        result = e;
    }
    const DWORD mime = hv::shell::InstallMimeType(SuiteDiskMimeType());
    // A missing tool is a note for the user and no failure, so `result` stays as it was.
    if (mime == ERROR_FILE_NOT_FOUND) {
        report->push_back("update-mime-database (shared-mime-info) is missing: *.HVD files get their type once it runs");
    } else if (mime != ERROR_SUCCESS) {
        report->push_back("MIME type: " + win32::ErrorText(mime));
        result = mime;
    }
    // Runs last so that the cache is rebuilt from the entries just written and removed.
    if (hv::shell::UpdateApplicationsCache() == ERROR_FILE_NOT_FOUND)
        report->push_back("update-desktop-database (desktop-file-utils) is missing: xdg-mime may not name the "
                          "default program of *.HVD files");
    return result;
}

DWORD RemoveSuiteDesktopEntries(std::vector<std::string>* report) {
    DWORD result = ERROR_SUCCESS;
    for (const EntryDef& def : Definitions())
        if (const DWORD e = hv::shell::RemoveDesktopEntry(def.id); e != ERROR_SUCCESS) {
            report->push_back(std::string(def.id) + ": " + win32::ErrorText(e));
            result = e;
        }
    // Only the id is used here, and it doesn't depend on the folder, so an empty one will do.
    if (const DWORD e = hv::shell::RemoveFileManagerAction(SuiteShredAction("").id); e != ERROR_SUCCESS) {
        report->push_back("shred action: " + win32::ErrorText(e));
        result = e;
    }
    const DWORD mime = hv::shell::UninstallMimeType(SuiteDiskMimeType().package);
    // ERROR_FILE_NOT_FOUND is tolerated here without even a report line.
    if (mime != ERROR_SUCCESS && mime != ERROR_FILE_NOT_FOUND) {
        report->push_back("MIME type: " + win32::ErrorText(mime));
        result = mime;
    }
    // Refreshes the cache after the entries are gone; its outcome does not affect the result.
    hv::shell::UpdateApplicationsCache();
    return result;
}

} // namespace hv::siblings
