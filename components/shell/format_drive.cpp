#include "components/shell/format_drive.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/ui/ui.h"
#include "platform/win32/device_io.h"
#include "volume/client/driver_connection.h"

#include <QApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr DWORD kUnlockVolume = 0x9001C; // FSCTL_UNLOCK_VOLUME
constexpr int kLabelField = 1001, kQuickBox = 1002, kProgressBar = 1003, kStatusText = 1004;

using Progress = std::function<bool(int permille)>;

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
// empty file system is written all the same, so the drive is never left without one.
DWORD WriteFileSystem(const std::string& device, const std::string& label, bool quick,
                      const Progress& progress) {
    hv::files::UniqueFd fd;
    if (DWORD rc = hv::files::OpenDeviceForWriting(device, O_WRONLY, &fd)) return rc;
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
DWORD FormatOurVolume(int drive, const std::string& device, const std::string& label, bool quick,
                      const Progress& progress) {
    HANDLE volume = LockAndDismountVolume(drive);
    if (volume == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : error;
    }
    const DWORD rc = WriteFileSystem(device, label, quick, progress);
    DWORD returned = 0;
    DeviceIoControl(volume, kUnlockVolume, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(volume);
    return rc;
}

// A removable medium: its file system is unmounted first (refused while it is in use).
DWORD FormatRemovable(const hv::files::DriveEntry& entry, const std::string& label, bool quick,
                      const Progress& progress) {
    if (entry.device.empty() || entry.device[0] != '/') return ERROR_NOT_SUPPORTED;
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
    return WriteFileSystem(entry.device, label, quick, progress);
}

// FAT labels hold at most 11 characters and are kept in capitals.
std::string FatLabel(const CString& text) {
    std::string label(text);
    if (label.size() > 11) label.resize(11);
    for (char& c : label)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return label;
}

class CFormatDriveDlg : public CDialog {
public:
    CFormatDriveDlg(CWnd* parent, int drive, const hv::files::DriveEntry& entry, std::string label, bool full)
        : CDialog(30070, parent), drive_(drive), entry_(entry), label_(std::move(label)), full_(full) {}

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        char caption[32];
        snprintf(caption, sizeof caption, "Format %c:", entry_.letter);
        SetWindowText(caption);
        SetDlgItemText(kLabelField, label_.c_str());
        CheckDlgButton(kQuickBox, full_ ? BST_UNCHECKED : BST_CHECKED);
        progress_.SubclassDlgItem(kProgressBar, this);
        progress_.SetRange32(0, 1000);
        return TRUE;
    }

    void OnOK() override {
        if (running_) return;
        // Nothing is erased without the user's yes to a question naming the drive (the
        // answer that needs no thought is No).
        const std::string described = hv::files::DescribeDrive(entry_.letter);
        const std::string question = "Formatting erases every file on drive " + std::string(1, entry_.letter) +
                                     ":.\n\n" + (described.empty() ? std::string(1, entry_.letter) + ":" : described) +
                                     "\n\nDo you want to format this drive?";
        if (MessageBox(m_hWnd, question.c_str(), "Format a Disk", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
        CString text;
        GetDlgItemText(kLabelField, text);
        const bool quick = IsDlgButtonChecked(kQuickBox) == BST_CHECKED;
        running_ = true;
        cancel_ = false;
        for (int id : {IDOK, kLabelField, kQuickBox})
            if (CWnd* control = GetDlgItem(id)) control->EnableWindow(FALSE);
        SetDlgItemText(IDCANCEL, "Cancel");
        progress_.SetPos(0);
        SetDlgItemText(kStatusText, quick ? "Writing the file system..." : "Overwriting the drive...");
        QApplication::processEvents();
        const Progress progress = [this](int permille) {
            progress_.SetPos(permille);
            QApplication::processEvents();
            return !cancel_;
        };
        const std::string label = FatLabel(text);
        const DWORD rc = entry_.registered ? FormatOurVolume(drive_, entry_.device, label, quick, progress)
                                           : FormatRemovable(entry_, label, quick, progress);
        running_ = false;
        result_ = rc == ERROR_SUCCESS ? 1 : 2;
        if (rc == ERROR_SUCCESS) {
            progress_.SetPos(1000);
            SetDlgItemText(kStatusText, "Format complete.");
        } else if (rc == ERROR_CANCELLED) {
            SetDlgItemText(kStatusText, "Cancelled: the drive holds an empty file system.");
        } else if (rc == ERROR_SHARING_VIOLATION) {
            SetDlgItemText(kStatusText, "The drive is in use: close its files and try again.");
        } else {
            SetDlgItemText(kStatusText, ("The format failed: " + win32::ErrorText(rc)).c_str());
        }
        SetDlgItemText(IDCANCEL, "Close");
        for (int id : {IDOK, kLabelField, kQuickBox})
            if (CWnd* control = GetDlgItem(id)) control->EnableWindow(TRUE);
    }

    void OnCancel() override {
        if (running_) {
            cancel_ = true;
            return;
        }
        EndDialog(IDCANCEL);
    }

    int result() const { return result_; }

private:
    int drive_;
    hv::files::DriveEntry entry_;
    std::string label_;
    bool full_;
    bool running_ = false;
    bool cancel_ = false;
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
    CFormatDriveDlg dialog(CWnd::FromHandle(owner), drive, entry, label ? label : "", options == 1);
    if (dialog.DoModal() < 0) return 0;
    return dialog.result();
}
