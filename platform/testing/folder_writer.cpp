/*
 * Runs a thread that keeps creating numbered files in a folder, and looks at what lies on or under
 * a drive folder's mount. The constructor notes the folder's device number before it starts the
 * thread. Run compares each file it opens with that number and posts its counts under lock_, while
 * the two Wait methods sleep on changed_ until the counts reach their target. Stop ends the thread
 * and reports the first file that landed on another device.
 */
#include "platform/testing/folder_writer.h"

#include "platform/testing/sandbox.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace hv::testing {

FolderWriter::FolderWriter(std::string folder, std::string prefix, std::string suffix, size_t bytes)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), bytes_(bytes) {
    struct stat st;
    // Without the folder no thread is started, which the waits and Stop tell by thread_ not being
    // joinable.
    if (stat(folder_.c_str(), &st) != 0) return;
    device_ = st.st_dev;
    thread_ = std::thread([this] { Run(); });
}

FolderWriter::~FolderWriter() {
    Stop();
}

void FolderWriter::Run() {
    const std::vector<char> data(bytes_, 'w');
    for (int i = 0;; ++i) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (stop_) return;
        }
        // file-change: the test's own files in the drive folder it watches
        const int fd = open((folder_ + "/" + prefix_ + std::to_string(i) + suffix_).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool synced = false, elsewhere = false;
        if (fd >= 0) {
            struct stat st;
            elsewhere = fstat(fd, &st) == 0 && st.st_dev != device_;
            synced =
                write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
            close(fd);
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++tries_;
            if (synced) ++synced_;
            failedInARow_ = synced ? 0 : failedInARow_ + 1;
            if (elsewhere && elsewhere_ < 0) elsewhere_ = i;
        }
        changed_.notify_all();
        // Only a failed open pauses, for a millisecond, so 100,000 failed opens in a row, where
        // WaitForSynced gives up, take at least 100 seconds.
        if (fd < 0) usleep(1000);
    }
}

bool FolderWriter::WaitForSynced(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!thread_.joinable()) return false;
    changed_.wait(lock, [&] { return synced_ >= count || failedInARow_ >= 100000; });
    return synced_ >= count;
}

void FolderWriter::WaitForTries(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!thread_.joinable()) return;
    const int until = tries_ + count;
    changed_.wait(lock, [&] { return tries_ >= until; });
}

int FolderWriter::Stop() {
    {
        // The lock is let go before the join, because Run needs it to post the file in hand and to
        // see stop_.
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    return elsewhere_;
}

bool CoveredAsEnded(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + dir + " ") != std::string::npos &&
            line.find(" hv-drive-ended ") != std::string::npos)
            return true;
    return false;
}

std::string FilesUnderTheDriveFolder(const std::string& drive) {
    const std::string look = MakeTempDir("under");
    const std::string parent = drive.substr(0, drive.find_last_of('/'));
    // MS_BIND without MS_REC leaves out the mounts below the parent, so the bare folder shows. For
    // a drive /a/b the parent is /a and the folder read is `look` + "/b".
    if (mount(parent.c_str(), look.c_str(), nullptr, MS_BIND, nullptr) != 0) return "(no bind mount)";
    std::string found;
    std::error_code ignored;
    const std::string folder = look + drive.substr(drive.find_last_of('/'));
    for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
        found += e.path().filename().string() + " ";
    umount2(look.c_str(), MNT_DETACH);
    return found;
}

} // namespace hv::testing
