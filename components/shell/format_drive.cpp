#include "components/shell/format_drive.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/ui/ui.h"
#include "platform/win32/device_io.h"
#include "volume/client/driver_connection.h"

#include <QApplication>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kUnlockVolume = 0x9001C; // FSCTL_UNLOCK_VOLUME
constexpr int kLabelField = 1001, kQuickBox = 1002, kProgressBar = 1003, kStatusText = 1004;

using Progress = std::function<bool(int permille)>;

// A format job, shared by the dialog and its worker. Until its first write the job can be
// abandoned: Cancel then ends it at once, even while the lock waits for the drive, and the
// worker, whenever it comes back, writes nothing and lets the drive go. Once it writes, a
// Cancel only stops the overwrite.
struct FormatJob {
    enum Phase { kPreparing, kWriting, kAbandoned };
    std::atomic<int> phase{kPreparing};
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    std::atomic<int> permille{0};
    DWORD rc = ERROR_SUCCESS; // the worker's, read once `finished` is set

    // The worker, just before its first write: false when the job was abandoned.
    bool BeginWriting() {
        int expected = kPreparing;
        return phase.compare_exchange_strong(expected, kWriting) || expected == kWriting;
    }
    // The dialog's Cancel: true when nothing has been written (the job is abandoned).
    bool Abandon() {
        int expected = kPreparing;
        return phase.compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned;
    }
};

// Workers whose dialog stopped waiting for them (a Cancel during the lock): each ends by
// itself once the host answers; the library waits for them before its code goes.
class AbandonedWorkers {
public:
    ~AbandonedWorkers() { JoinAll(); }
    void Keep(std::thread worker) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::move(worker));
    }
    void JoinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};
AbandonedWorkers& Abandoned() {
    static AbandonedWorkers workers;
    return workers;
}

// Who the drive was when the dialog was opened for it. Letters follow the mounts: another
// mount going away while the dialog is open can give the letter to a file system the user
// never chose, so the letter is trusted only while it still names this drive.
struct ChosenDrive {
    hv::files::DriveEntry entry;
    std::string identity; // hv::files::DriveIdentity when chosen
};

// The programs that hold files or folders open on the drive, as "name (pid)", as far as the
// system shows them (an ordinary user sees his own programs). A drive in use cannot be
// locked: it is reported at once rather than found out by a lock that waits for it.
std::vector<std::string> HoldersOf(const std::string& folder) {
    std::vector<std::string> holders;
    if (folder.empty() || folder == "/") return holders;
    const auto below = [&folder](const std::string& path) {
        return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                  path[folder.size()] == '/');
    };
    const auto target = [](const std::string& link) {
        char buffer[4096];
        const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    DIR* proc = opendir("/proc");
    if (!proc) return holders;
    while (dirent* e = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        bool holds = below(target(base + "/cwd"));
        if (DIR* fds = holds ? nullptr : opendir((base + "/fd").c_str())) {
            while (dirent* fd = readdir(fds))
                if (fd->d_name[0] != '.' && below(target(base + "/fd/" + fd->d_name))) {
                    holds = true;
                    break;
                }
            closedir(fds);
        }
        if (!holds) continue;
        std::string name;
        if (FILE* comm = fopen((base + "/comm").c_str(), "re")) {
            char line[64] = {};
            if (fgets(line, sizeof line, comm)) name = line;
            fclose(comm);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        holders.push_back((name.empty() ? std::string("a program") : name) + " (" + e->d_name + ")");
    }
    closedir(proc);
    return holders;
}

// ERROR_SUCCESS while the letter still names the chosen drive; ERROR_NOT_READY when it is
// still the chosen drive's mount but its file system does not answer (its serial, part of
// the identity, cannot be read then); else ERROR_MEDIA_CHANGED.
DWORD StillChosen(const ChosenDrive& chosen) {
    if (!chosen.identity.empty() && hv::files::DriveIdentity(chosen.entry.letter) == chosen.identity)
        return ERROR_SUCCESS;
    hv::files::DriveEntry now;
    if (!chosen.identity.empty() && hv::files::FindDrive(chosen.entry.letter, &now) &&
        now.major == chosen.entry.major && now.minor == chosen.entry.minor &&
        now.directory == chosen.entry.directory && now.device == chosen.entry.device &&
        !hv::files::DriveAnswers(now))
        return ERROR_NOT_READY;
    return ERROR_MEDIA_CHANGED;
}

// Overwrites the whole device with zeros, reporting 0..1000; a false answer stops it.
// ERROR_SUCCESS, ERROR_CANCELLED or the error that stopped it.
DWORD OverwriteDevice(int fd, const Progress& progress) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return win32::ErrorFromErrno(errno);
    const off_t end = S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END) : st.st_size;
    if (end < 0) return win32::ErrorFromErrno(errno);
    const uint64_t size = static_cast<uint64_t>(end);
    std::vector<char> zeros(1u << 20, 0);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - done));
        const ssize_t written = pwrite(fd, zeros.data(), n, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? win32::ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
        done += static_cast<uint64_t>(written);
        if (!progress(static_cast<int>(done * 1000 / size)))
            return fsync(fd) == 0 ? ERROR_CANCELLED : ERROR_WRITE_FAULT;
    }
    return fsync(fd) == 0 ? ERROR_SUCCESS : win32::ErrorFromErrno(errno);
}

// mkfs.fat lives in the administrators' folders, which FindProgram searches too.
std::string MkfsProgram() {
    const std::string found = win32::FindProgram("mkfs.fat");
    return found.empty() ? "mkfs.fat" : found;
}

// Formats `device` (an unmounted block device or our volume's disk file, locked): with
// `quick` cleared the data area is overwritten first. A cancel stops the overwrite only; the
// empty file system is written all the same, so the drive is never left without one. An
// abandoned job writes nothing (ERROR_CANCELLED).
DWORD WriteFileSystem(const std::string& device, const std::string& label, bool quick, FormatJob& job,
                      const Progress& progress) {
    hv::files::UniqueFd fd;
    if (DWORD rc = hv::files::OpenDeviceForWriting(device, O_WRONLY, &fd)) return rc;
    if (!job.BeginWriting()) return ERROR_CANCELLED;
    const DWORD overwritten = quick ? ERROR_SUCCESS : OverwriteDevice(fd.get(), progress);
    if (overwritten != ERROR_SUCCESS && overwritten != ERROR_CANCELLED) return overwritten;
    struct stat st {};
    const bool block = fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode);
    fd.reset();
    win32::ProcessRequest mkfs;
    mkfs.program = MkfsProgram();
    if (!label.empty()) mkfs.args = {"-n", label};
    if (block) mkfs.args.push_back("-I"); // a whole removable medium has no partitions
    mkfs.args.push_back(device);
    mkfs.wait = true;
    const win32::ProcessResult result = win32::StartProcess(mkfs);
    if (result.error != ERROR_SUCCESS) return result.error;
    if (result.exit_code != 0) return ERROR_WRITE_FAULT;
    return overwritten;
}

// A volume of our driver: its file system is locked and dismounted through the drive's
// handle while the new one is written, and mounted again when the lock is released.
DWORD FormatOurVolume(const ChosenDrive& chosen, const std::string& label, bool quick, FormatJob& job,
                      const Progress& progress) {
    // Checked just before the drive is touched, and the lock taken is checked to hold the
    // volume chosen (its disk file) before anything is written.
    if (DWORD rc = StillChosen(chosen)) return rc;
    // A job given up meanwhile takes no lock: the lock may wait long on a busy drive.
    if (job.phase.load() == FormatJob::kAbandoned) return ERROR_CANCELLED;
    HANDLE volume = LockAndDismountVolume(chosen.entry.letter - 'A');
    if (volume == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : error;
    }
    hv::files::DriveEntry locked;
    const bool same = hv::files::FindDrive(chosen.entry.letter, &locked) && locked.registered &&
                      locked.device == chosen.entry.device;
    const DWORD rc =
        same ? WriteFileSystem(chosen.entry.device, label, quick, job, progress) : ERROR_MEDIA_CHANGED;
    DWORD returned = 0;
    DeviceIoControl(volume, kUnlockVolume, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(volume);
    return rc;
}

// A removable medium: its file system is unmounted first (refused while it is in use).
DWORD FormatRemovable(const ChosenDrive& chosen, const std::string& label, bool quick, FormatJob& job,
                      const Progress& progress) {
    const hv::files::DriveEntry& entry = chosen.entry;
    if (entry.device.empty() || entry.device[0] != '/') return ERROR_NOT_SUPPORTED;
    if (DWORD rc = StillChosen(chosen)) return rc;
    // The device written is the one whose file system was chosen (a node can be replaced).
    struct stat st {};
    if (stat(entry.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        major(st.st_rdev) != entry.major || minor(st.st_rdev) != entry.minor)
        return ERROR_MEDIA_CHANGED;
    if (job.phase.load() == FormatJob::kAbandoned) return ERROR_CANCELLED;
    if (!entry.directory.empty() && hv::files::IsMountPoint(entry.directory)) {
        win32::ProcessRequest umount;
        umount.program = "umount";
        umount.args = {entry.directory};
        umount.wait = true;
        const win32::ProcessResult result = win32::StartProcess(umount);
        if (result.error != ERROR_SUCCESS || result.exit_code != 0 ||
            hv::files::IsMountPoint(entry.directory))
            return ERROR_SHARING_VIOLATION;
    }
    return WriteFileSystem(entry.device, label, quick, job, progress);
}

// FAT labels hold at most 11 characters and are kept in capitals.
std::string FatLabel(const CString& text) {
    std::string label(text);
    if (label.size() > 11) label.resize(11);
    for (char& c : label)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return label;
}

constexpr const char* kNotAnswering = "Nothing was written: the drive does not answer.";

class CFormatDriveDlg : public CDialog {
public:
    CFormatDriveDlg(CWnd* parent, ChosenDrive chosen, std::string label, bool full)
        : CDialog(30070, parent), chosen_(std::move(chosen)), label_(std::move(label)), full_(full) {}

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        char caption[32];
        snprintf(caption, sizeof caption, "Format %c:", chosen_.entry.letter);
        SetWindowText(caption);
        SetDlgItemText(kLabelField, label_.c_str());
        CheckDlgButton(kQuickBox, full_ ? BST_UNCHECKED : BST_CHECKED);
        progress_.SubclassDlgItem(kProgressBar, this);
        progress_.SetRange32(0, 1000);
        return TRUE;
    }

    void OnOK() override {
        if (running_) return;
        const char letter = chosen_.entry.letter;
        // The question names the drive the dialog was opened for, or is not asked.
        if (const DWORD still = StillChosen(chosen_)) {
            ReportUnchosen(still);
            return;
        }
        // A drive in use is said at once, with who holds it.
        const std::vector<std::string> holders = HoldersOf(chosen_.entry.directory);
        if (!holders.empty()) {
            std::string who;
            for (const std::string& h : holders)
                who += (who.empty() ? "" : ", ") + h;
            std::string text = "Drive ";
            text += letter;
            text += ": is in use by " + who + ".\n\nClose its files and folders there, then try again.";
            // The system shows an ordinary user only his own programs.
            if (geteuid() != 0) text += "\n\nOnly your own programs are listed: programs of other users may hold it too.";
            SetDlgItemText(kStatusText, "The drive is in use: close its files and try again.");
            MessageBox(m_hWnd, text.c_str(), "Format a Disk", MB_OK | MB_ICONWARNING);
            return;
        }
        // Nothing is erased without the user's yes to a question naming the drive (the
        // answer that needs no thought is No).
        const std::string described = hv::files::DescribeDrive(letter);
        const std::string question = "Formatting erases every file on drive " + std::string(1, letter) + ":.\n\n" +
                                     (described.empty() ? std::string(1, letter) + ":" : described) +
                                     "\n\nDo you want to format this drive?";
        if (MessageBox(m_hWnd, question.c_str(), "Format a Disk", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
        CString text;
        GetDlgItemText(kLabelField, text);
        const bool quick = IsDlgButtonChecked(kQuickBox) == BST_CHECKED;
        // The job exists before the window is drawn again: a Cancel pressed from then on
        // finds it.
        auto job = std::make_shared<FormatJob>();
        job_ = job;
        running_ = true;
        for (int id : {IDOK, kLabelField, kQuickBox})
            if (CWnd* control = GetDlgItem(id)) control->EnableWindow(FALSE);
        SetDlgItemText(IDCANCEL, "Cancel");
        progress_.SetPos(0);
        SetDlgItemText(kStatusText, quick ? "Writing the file system..." : "Overwriting the drive...");
        QApplication::processEvents();
        // The job runs on a worker: the lock may wait for the drive and the overwrite takes
        // long, while the window, its bar and its Cancel stay alive. Each change it makes
        // wakes the loop below, which draws it. The worker holds only the job and copies of
        // what it needs: an abandoned one outlives the dialog.
        const Progress progress = [job](int done) {
            if (job->permille.exchange(done) != done) hv::ui::PostToGuiThread([] {});
            return !job->cancel.load();
        };
        std::thread worker([job, progress, chosen = chosen_, label = FatLabel(text), quick] {
            job->rc = chosen.entry.registered ? FormatOurVolume(chosen, label, quick, *job, progress)
                                              : FormatRemovable(chosen, label, quick, *job, progress);
            job->finished = true;
            hv::ui::PostToGuiThread([] {});
        });
        while (!job->finished.load() && job->phase.load() != FormatJob::kAbandoned) {
            progress_.SetPos(job->permille.load());
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        DWORD rc = ERROR_CANCELLED;
        if (job->finished.load()) {
            worker.join();
            rc = job->rc;
        } else {
            Abandoned().Keep(std::move(worker));
        }
        const bool nothing_written = job->phase.load() != FormatJob::kWriting;
        job_.reset();
        running_ = false;
        result_ = rc == ERROR_SUCCESS ? 1 : 2;
        if (rc == ERROR_SUCCESS) {
            progress_.SetPos(1000);
            SetDlgItemText(kStatusText, "Format complete.");
        } else if (rc == ERROR_CANCELLED) {
            progress_.SetPos(0);
            SetDlgItemText(kStatusText, nothing_written ? "Cancelled: nothing was written."
                                                        : "Cancelled: the drive holds an empty file system.");
        } else if (rc == ERROR_MEDIA_CHANGED) {
            SetDlgItemText(kStatusText, "Nothing was written: the drive changed.");
        } else if (rc == ERROR_NOT_READY) {
            SetDlgItemText(kStatusText, kNotAnswering);
        } else if (rc == ERROR_SHARING_VIOLATION) {
            SetDlgItemText(kStatusText, "The drive is in use: close its files and try again.");
        } else {
            SetDlgItemText(kStatusText, ("The format failed: " + win32::ErrorText(rc)).c_str());
        }
        SetDlgItemText(IDCANCEL, "Close");
        for (int id : {IDOK, kLabelField, kQuickBox})
            if (CWnd* control = GetDlgItem(id)) control->EnableWindow(TRUE);
        if (rc == ERROR_MEDIA_CHANGED || rc == ERROR_NOT_READY) ReportUnchosen(rc);
    }

    // The drive cannot be formatted as chosen: it does not answer (ERROR_NOT_READY), or its
    // letter names another drive or none now. Said in a box; in the second case the dialog
    // is done (a new choice starts from the drive chooser).
    void ReportUnchosen(DWORD why) {
        if (why != ERROR_NOT_READY) {
            ReportChanged();
            return;
        }
        std::string text = "Drive ";
        text += chosen_.entry.letter;
        text += ": (" + chosen_.entry.directory +
                ") does not answer: its file system or the disk under it has stopped responding.\n\nNothing was "
                "written. Try again once the drive answers.";
        SetDlgItemText(kStatusText, kNotAnswering);
        MessageBox(m_hWnd, text.c_str(), "Format a Disk", MB_OK | MB_ICONERROR);
    }

    // The letter names another drive now, or none: said in a box, and the dialog is done
    // (a new choice starts from the drive chooser).
    void ReportChanged() {
        const char letter = chosen_.entry.letter;
        const std::string now = hv::files::DescribeDrive(letter);
        std::string text = "Drive ";
        text += letter;
        text += ": is no longer the drive this format was opened for (";
        text += chosen_.entry.directory;
        text += "): it ";
        text += now.empty() ? std::string("was removed") : "now names " + now;
        text += ".\n\nNothing was written. Choose the drive again to format it.";
        SetDlgItemText(kStatusText, "Nothing was written: the drive changed.");
        MessageBox(m_hWnd, text.c_str(), "Format a Disk", MB_OK | MB_ICONERROR);
        if (CWnd* start = GetDlgItem(IDOK)) start->EnableWindow(FALSE);
    }

    void OnCancel() override {
        if (running_) {
            // Before the first write the job is given up at once (the loop in OnOK ends);
            // during the overwrite it stops at the next block.
            if (std::shared_ptr<FormatJob> job = job_) {
                job->cancel = true;
                if (job->Abandon()) hv::ui::PostToGuiThread([] {});
            }
            return;
        }
        EndDialog(IDCANCEL);
    }

    int result() const { return result_; }

private:
    ChosenDrive chosen_;
    std::string label_;
    bool full_;
    bool running_ = false;
    std::shared_ptr<FormatJob> job_; // while running
    int result_ = 2;
    CProgressCtrl progress_;
};

} // namespace

int FormatDriveWithLabel(HWND owner, int drive, int options, const char* label) {
    if (drive < 0 || drive > 25) return 2;
    hv::files::DriveEntry entry;
    const char letter = static_cast<char>('A' + drive);
    if (!hv::files::FindDrive(letter, &entry)) return 2;
    if (!entry.registered && entry.type != DRIVE_REMOVABLE) {
        char text[160];
        snprintf(text, sizeof text, "Drive %c: is not a secure drive or removable medium and cannot be formatted here.",
                 letter);
        AfxMessageBox(text, MB_OK);
        return 2;
    }
    ChosenDrive chosen{entry, hv::files::DriveIdentity(letter)};
    CFormatDriveDlg dialog(CWnd::FromHandle(owner), std::move(chosen), label ? label : "", options == 1);
    if (dialog.DoModal() < 0) return 0;
    return dialog.result();
}

void FinishAbandonedFormats() {
    Abandoned().JoinAll();
}
