// The desktop's reach to our programs: freedesktop desktop entries (menu entries, "Open
// With" candidates, links to programs and documents), the MIME types of our files, and the
// files a desktop entry hands to the program it starts. One writer serves every entry the
// suite installs: the menu entries of the suite's tools and the shell links a setup makes.
// Everything is written for the current user only ($XDG_DATA_HOME), never into a system
// folder.
#pragma once

#include "platform/win32/win32.h"

#include <string>
#include <vector>

namespace hv::shell {

struct DesktopEntry {
    std::string id;      // the file's name without ".desktop" ("halvorn-mount")
    std::string name;    // Name
    std::string comment; // Comment ("" for none)
    // Application: the program and its arguments, each kept whole (quoted as the format
    // asks); a field code ("%F", "%f", "%U", "%u") stands alone as one argument.
    std::vector<std::string> exec;
    // Link: the document or folder the entry opens (an absolute path; `exec` stays empty).
    std::string url;
    std::string icon; // a theme icon name or an absolute path ("" for none)
    std::vector<std::string> categories;
    std::vector<std::string> mime_types;
    bool no_display = false; // kept out of the menus ("Open With" and file types only)
};

// The entry's file as the Desktop Entry Specification (1.4) writes it. Texts are escaped
// (backslash, line breaks), arguments quoted where they hold a reserved character, and a
// literal '%' doubled; an argument that is a field code is written as it stands.
std::string DesktopEntryText(const DesktopEntry& entry);

// The Exec value for an argument vector (before the file's own escaping), and back: the
// arguments an Exec value names, with field codes replaced by `files` (%f/%u: the first,
// %F/%U: all; %i, %c, %k as the desktop-entry format defines them, the deprecated ones
// dropped). false for a value the format does not allow (an unclosed quote, a reserved character
// outside quotes).
std::string ExecValue(const std::vector<std::string>& arguments);
bool ExpandExecValue(const std::string& exec, const std::vector<std::string>& files,
                     std::vector<std::string>* arguments);

// $XDG_DATA_HOME/applications and $XDG_DATA_HOME/mime.
std::string UserApplicationsFolder();
std::string UserMimeFolder();

// Writes `<folder>/<id>.desktop` in one step (ERROR_SUCCESS or the Win32 error); the
// folder is made when missing. `folder` "" means UserApplicationsFolder().
DWORD WriteDesktopEntry(const DesktopEntry& entry, const std::string& folder = "");
// Removes `<folder>/<id>.desktop`; one that is not there counts as removed.
DWORD RemoveDesktopEntry(const std::string& id, const std::string& folder = "");

// A file-manager action: an entry the file managers put on the menu of a selection (the
// freedesktop file-manager actions, `Type=Action`, read from
// $XDG_DATA_HOME/file-manager/actions by pcmanfm/libfm, Caja, Nautilus with its actions
// extension and others). Unlike an application entry it is never a program that opens a
// file type, so no double-click and no association reaches it.
struct FileManagerAction {
    std::string id;      // the file's name without ".desktop"
    std::string name;    // Name, the menu item
    std::string tooltip; // Tooltip ("" for none)
    std::string icon;
    // The program and its arguments as for an application entry; "%F" stands for the
    // selection's paths, each an argument of its own.
    std::vector<std::string> exec;
    // Offered for a selection of at least one item of these types ("all/all": files and
    // folders), on local files only.
    std::vector<std::string> mime_types;
};
// The action's file: a [Desktop Entry] group naming one profile, and that profile's group.
std::string FileManagerActionText(const FileManagerAction& action);
// $XDG_DATA_HOME/file-manager/actions.
std::string UserFileManagerActionsFolder();
// Writes `<actions folder>/<id>.desktop` in one step, or removes it (one that is not there
// counts as removed).
DWORD WriteFileManagerAction(const FileManagerAction& action);
DWORD RemoveFileManagerAction(const std::string& id);

// A shell link as a setup makes one: `target` started with `arguments` (a program), or
// opened (anything else), under `link_path` (a ".lnk" name becomes ".desktop"; the entry is
// named after the link).
DWORD CreateShellLink(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& link_path);

// A MIME type of ours: its name ("application/x-..."), its description and the file-name
// patterns that find it (no magic: a container's bytes are random).
struct MimeTypeDefinition {
    std::string package; // the package file's name without ".xml"
    std::string type;
    std::string comment;
    std::vector<std::string> globs;
    std::string icon; // generic icon name ("" for none)
};
// The package file of the Shared MIME-info Database.
std::string MimePackageText(const MimeTypeDefinition& definition);
// Writes the package into $XDG_DATA_HOME/mime/packages, or removes it, and rebuilds the
// user's MIME database with update-mime-database. ERROR_FILE_NOT_FOUND when that program is
// missing (the package is written all the same and counts when it runs).
DWORD InstallMimeType(const MimeTypeDefinition& definition);
DWORD UninstallMimeType(const std::string& package);
// Rebuilds the MIME-type cache of the user's applications folder (update-desktop-database),
// which xdg-mime reads for the default program of a type. ERROR_FILE_NOT_FOUND when the
// program is missing.
DWORD UpdateApplicationsCache();

// The files the desktop handed to this process: the selection an entry's %F (or %f)
// carried to our launcher, which publishes it as `hv_desktop_selection` (a
// null-terminated array of paths, looked up in the process, so that each of our libraries,
// carrying its own copy of this layer, sees the same). Empty when the process was not
// started that way. Tests set it with SetDesktopSelection (this copy only).
std::vector<std::string> DesktopSelection();
void SetDesktopSelection(std::vector<std::string> files);

} // namespace hv::shell
