// A program at work in a drive's folder, as a backup job or a shell of root's would be: it
// creates, writes, fsyncs and closes one file after another, and after an error tries again
// with the next name. It notes the first file it made that does not lie on the file system
// the folder held when it started: a file in the bare folder, on the host's own disk.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace hv::testing {

class FolderWriter {
public:
    // Starts writing files named `prefix` + a number + `suffix` in `folder`, each
    // `bytes` long.
    FolderWriter(std::string folder, std::string prefix, std::string suffix, size_t bytes);
    ~FolderWriter();
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;

    // Waits until `count` files were fsynced; false when the writer failed 100,000 times
    // in a row meanwhile (or could not start).
    bool WaitForSynced(int count);
    // Waits until the writer has tried `count` more files, whatever became of them.
    void WaitForTries(int count);
    // Ends the writer; the number of the first file that did not land on the folder's file
    // system, -1 when there was none.
    int Stop();

private:
    void Run();

    std::string folder_, prefix_, suffix_;
    size_t bytes_;
    dev_t device_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    int synced_ = 0, tries_ = 0, failedInARow_ = 0, elsewhere_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

// Whether the host's read-only cover of an ended drive lies on `dir`.
bool CoveredAsEnded(const std::string& dir);

// What lies in the drive folder itself, under whatever is mounted on it ("" when it is gone
// or empty): seen through a bind mount of its parent, which shows no mount on the folder.
std::string FilesUnderTheDriveFolder(const std::string& drive);

} // namespace hv::testing
