#include "platform/testing/open_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace hv::testing {

OpenWatch::OpenWatch(const std::string& dir)
    : fifo_(dir + "/fifo"), device_(dir + "/device"), file_(dir + "/file.png") {
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0644), 0) << fifo_;
    std::ofstream(file_) << "not read by anyone";
    // A null device: were it opened, it reads as an empty file and nothing else happens.
    if (mknod(device_.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
        const int fd = open(device_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else {
            unlink(device_.c_str()); // file-change: its own node, on a file system mounted nodev
            device_.clear();
        }
    } else {
        device_.clear();
    }
    // Watched only once made (the trial open above is no reader's).
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(inotify_, 0);
    // Closes too: the kernel folds an event into the one before it when they are alike, so
    // opens one after another would count as one.
    EXPECT_GE(inotify_add_watch(inotify_, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0) << dir;
    writer_ = std::thread([this] {
        while (!stop_) {
            // Succeeds only while a reader holds the FIFO open or waits in its open().
            const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++fifo_readers_;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

OpenWatch::~OpenWatch() {
    stop_ = true;
    writer_.join();
    if (inotify_ >= 0) close(inotify_);
}

std::vector<std::string> OpenWatch::Paths() const {
    std::vector<std::string> paths = {fifo_, file_};
    if (!device_.empty()) paths.push_back(device_);
    return paths;
}

std::string OpenWatch::PictureTags(const std::string& page_dir) const {
    std::string tags;
    for (const std::string& path : Paths()) {
        const std::filesystem::path file(path);
        for (const std::string& src : {path, "file://" + path, file.lexically_relative(page_dir).string(),
                                       file.filename().string()})
            tags += "<img src=\"" + src + "\">";
    }
    return tags;
}

std::vector<std::string> OpenWatch::TakeOpened() {
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len ? event->name : "";
            // The folder itself, and the FIFO, which the writer opens too (its readers are
            // counted there).
            if (!(event->mask & IN_OPEN) || name.empty() || name == "fifo") continue;
            opened.push_back(name == "device" ? "device" : "file");
        }
    }
    if (fifo_readers_.exchange(0) > 0) opened.push_back("fifo");
    return opened;
}

} // namespace hv::testing
