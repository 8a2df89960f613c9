// Files a page names that nothing may open, and a check that nothing did: a FIFO, a
// device and an ordinary file, made in a folder of their own, and a watch on opens there.
// An open of the file or the device shows as an inotify event of their folder; a reader
// that opens the FIFO waits in open() for a writer, so a writer of the watch's own looks for
// such a reader, counts it and lets it go on (it reads an empty file), so a fault shows as
// a failed row rather than a hung one.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hv::testing {

class OpenWatch {
public:
    // `dir`: an empty folder of the test's own. The device (a null device) is made where
    // the process may make one and its file system opens devices; else it is left out
    // (device() is empty) and the test says so.
    explicit OpenWatch(const std::string& dir);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    const std::string& fifo() const { return fifo_; }
    const std::string& device() const { return device_; }
    const std::string& file() const { return file_; }
    // Every watched file's full path.
    std::vector<std::string> Paths() const;
    // <img> tags naming every watched file in each way a page may name a file: by full path,
    // as a file: address, relative to the page's folder `page_dir` and relative to the
    // working folder (the watch's folder, where a test makes it that).
    std::string PictureTags(const std::string& page_dir) const;
    // The names of the watched files opened since the last call ("fifo", "device", "file"),
    // once per open (a FIFO's readers: at least once for any opened since).
    std::vector<std::string> TakeOpened();

private:
    std::string fifo_, device_, file_;
    int inotify_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> fifo_readers_{0};
    std::thread writer_;
};

} // namespace hv::testing
