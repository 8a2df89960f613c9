// The class library's document manager: an application's document templates, its default
// open command (the "Open" file dialog, then the file opened on the template that takes
// it, or its open document shown again), the recent-file list kept in the application's
// registry profile, and the print setup of the application's printer.
#pragma once

#include "platform/ui/frame.h"

#include <memory>
#include <string>
#include <vector>

class QPrinter;

// The most recently opened files, newest first, at most `size` of them. Kept in the
// current user's hive under `key`\`section` as the values `prefix`1, `prefix`2...
class CRecentFileList {
public:
    CRecentFileList(std::string key, std::string section, std::string prefix, int size);
    // Puts the path first; a path listed already moves up, a full list drops its last one.
    // Relative paths are made absolute (as the folder is now); an empty path is ignored.
    void Add(const std::string& path);
    void Remove(int index);
    int GetSize() const { return size_; }
    const std::vector<std::string>& Files() const { return files_; }
    // Reads the list; it ends at the first missing or empty entry.
    void ReadList();
    // Replaces the stored list with this one.
    void WriteList() const;

private:
    std::string key_, section_, prefix_;
    int size_;
    std::vector<std::string> files_;
};

class CDocManager {
public:
    CDocManager();
    ~CDocManager();

    void AddDocTemplate(std::unique_ptr<CMultiDocTemplate> doc_template);
    const std::vector<std::unique_ptr<CMultiDocTemplate>>& Templates() const { return templates_; }

    // The profile key ("Software\<registry key>\<application name>") and the recent-file
    // list of `max_files` entries read from it (none for 0).
    void LoadStdProfileSettings(const std::string& profile_key, int max_files);
    // Writes the recent-file list back (at exit).
    void SaveStdProfileSettings() const;
    CRecentFileList* RecentFiles() const { return recent_.get(); }

    // Opens the file as a document: its document is shown again when it is open already,
    // otherwise a new one is made on the first template (no template here claims a file
    // type of its own). The file goes first in the recent-file list. A file that cannot be
    // read is said in a message box and nothing is opened (nullptr).
    CDocument* OpenDocumentFile(const std::string& path);
    // The default open command: the "Open" file dialog owned by `owner`, then the file chosen.
    void OnFileOpen(HWND owner);
    // The default print setup: the page setup of the application's printer (its default
    // printer, or a PDF file where no printer is installed), kept for the process.
    void OnFilePrintSetup(HWND owner);
    QPrinter* Printer();

private:
    std::vector<std::unique_ptr<CMultiDocTemplate>> templates_;
    std::unique_ptr<CRecentFileList> recent_;
    std::unique_ptr<QPrinter> printer_;
};
