#include "platform/shell/icons.h"

#include "platform/files/drives.h"

#include <QApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace hv::shell {
namespace {

std::map<std::string, int>& Indexes() {
    static std::map<std::string, int> indexes;
    return indexes;
}

int Add(const std::string& key, const QIcon& icon) {
    auto found = Indexes().find(key);
    if (found != Indexes().end()) return found->second;
    QImage image = icon.pixmap(16, 16).toImage();
    if (image.isNull()) {
        image = QImage(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
    }
    const int index = SystemImageList().Add(image);
    Indexes()[key] = index;
    return index;
}

QIcon Standard(QStyle::StandardPixmap which) {
    return QApplication::style()->standardIcon(which);
}

QStyle::StandardPixmap DriveStandardPixmap(UINT type) {
    switch (type) {
    case DRIVE_REMOVABLE:
        return QStyle::SP_DriveFDIcon;
    case DRIVE_CDROM:
        return QStyle::SP_DriveCDIcon;
    case DRIVE_REMOTE:
        return QStyle::SP_DriveNetIcon;
    default:
        return QStyle::SP_DriveHDIcon;
    }
}

bool Blank(const QImage& image) {
    if (image.isNull()) return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(argb.pixel(x, y)) != 0) return false;
    return true;
}

// A drive's picture by its type, 16 x 16. A desktop icon theme that lacks the type's icon
// gives a blank picture: the style's own built-in picture of the type stands in, so no
// drive is listed without one.
QImage DrivePicture(UINT type, QIcon::Mode mode) {
    QImage image = Standard(DriveStandardPixmap(type)).pixmap(16, 16, mode).toImage();
    if (!Blank(image)) return image.convertToFormat(QImage::Format_ARGB32);
    const char* builtin = type == DRIVE_REMOVABLE ? "floppy"
                          : type == DRIVE_CDROM   ? "cdr"
                          : type == DRIVE_REMOTE  ? "networkdrive"
                                                  : "harddrive";
    const QIcon fallback(QStringLiteral(":/qt-project.org/styles/commonstyle/images/%1-16.png").arg(builtin));
    image = fallback.pixmap(16, 16, mode).toImage();
    if (!Blank(image)) return image.convertToFormat(QImage::Format_ARGB32);
    // Nothing to borrow: a plain drive drawn here.
    image = QImage(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(QColor(60, 60, 60));
    p.setBrush(mode == QIcon::Disabled ? QColor(200, 200, 200) : QColor(170, 180, 200));
    p.drawRect(1, 4, 13, 8);
    p.fillRect(10, 9, 3, 2, QColor(0, 160, 0));
    return image;
}

int DriveIcon(UINT type) {
    const std::string key = type == DRIVE_REMOVABLE ? "drive:removable"
                            : type == DRIVE_CDROM   ? "drive:cdrom"
                            : type == DRIVE_REMOTE  ? "drive:remote"
                                                    : "drive:fixed";
    if (auto found = Indexes().find(key); found != Indexes().end()) return found->second;
    return Add(key, QIcon(QPixmap::fromImage(DrivePicture(type, QIcon::Normal))));
}

// A drive whose file system does not answer: its type's picture, greyed, with a red mark.
int NotAnsweringDriveIcon(UINT type) {
    const std::string key = "drive:not-answering:" + std::to_string(type);
    if (auto found = Indexes().find(key); found != Indexes().end()) return found->second;
    QImage image = DrivePicture(type, QIcon::Disabled);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 0, 0), 2));
    p.drawLine(QPointF(9, 9), QPointF(15, 15));
    p.drawLine(QPointF(15, 9), QPointF(9, 15));
    p.end();
    return Add(key, QIcon(QPixmap::fromImage(image)));
}

int FolderIcon(bool open) {
    return open ? Add("folder-open", Standard(QStyle::SP_DirOpenIcon))
                : Add("folder", Standard(QStyle::SP_DirIcon));
}

int FileIcon(const std::string& path) {
    // By name only: the content of a file the user has not opened is not read.
    static QMimeDatabase database;
    const QMimeType type =
        database.mimeTypeForFile(QString::fromStdString(path), QMimeDatabase::MatchExtension);
    const QIcon icon = QIcon::fromTheme(
        type.iconName(), QIcon::fromTheme(type.genericIconName(), Standard(QStyle::SP_FileIcon)));
    return Add("mime:" + type.name().toStdString(), icon);
}

} // namespace

namespace {
// The overlays of the shell's objects: 1 a shared folder (a hand), 2 a link (an arrow), both
// in the lower left corner.
QImage OverlayPicture(int overlay) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(0.5, 8.5, 7, 7));
    if (overlay == 2) {
        p.setPen(QPen(QColor(0, 0, 160), 1.5));
        p.drawLine(QPointF(2, 14), QPointF(6, 10));
        p.drawLine(QPointF(3.5, 10), QPointF(6, 10));
        p.drawLine(QPointF(6, 10), QPointF(6, 12.5));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 110, 180));
        p.drawEllipse(QRectF(2, 10, 4, 4));
    }
    return image;
}
} // namespace

CImageList& SystemImageList() {
    static CImageList list;
    if (!list.IsCreated()) {
        list.Create(16, 16, ILC_COLOR32 | ILC_MASK, 16, 16);
        // Index 0, where an object whose icon is unknown stays, is a plain document.
        Indexes()["unknown"] = list.Add(Standard(QStyle::SP_FileIcon).pixmap(16, 16).toImage());
        for (int overlay : {1, 2})
            list.SetOverlayImage(list.Add(OverlayPicture(overlay)), overlay);
    }
    return list;
}

int SmallIconIndexOfPath(const std::string& path, UINT flags) {
    if (path.empty()) return -1;
    // A drive root is known from the drive table, without asking its file system (which
    // may not answer: its icon then says so).
    const char letter = hv::files::DriveOfPath(path);
    hv::files::DriveEntry drive;
    if (letter && hv::files::FindDrive(letter, &drive) && drive.directory == path)
        return hv::files::DriveAnswers(drive) ? DriveIcon(drive.type) : NotAnsweringDriveIcon(drive.type);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return FileIcon(path);
    return FolderIcon(flags & SHGFI_OPENICON);
}

int DriveIconIndex(char letter) {
    hv::files::DriveEntry drive;
    if (!hv::files::FindDrive(letter, &drive)) return -1;
    return hv::files::DriveAnswers(drive) ? DriveIcon(drive.type) : NotAnsweringDriveIcon(drive.type);
}

int SmallIconIndex(LPCITEMIDLIST list, UINT flags) {
    if (!list) return -1;
    const auto* bytes = reinterpret_cast<const BYTE*>(list);
    if (bytes[0] == 0 && bytes[1] == 0) return Add("desktop", Standard(QStyle::SP_DesktopIcon));
    const std::string path = PathOfList(list);
    if (path.empty()) {
        // Only Computer has no path; anything else names nothing.
        LPITEMIDLIST computer = nullptr;
        if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer))) return -1;
        const auto* c = reinterpret_cast<const BYTE*>(computer);
        const size_t size = static_cast<size_t>(c[0] | (c[1] << 8)) + 2;
        const bool is_computer = std::memcmp(c, bytes, size) == 0;
        IMalloc* malloc = nullptr;
        SHGetMalloc(&malloc);
        malloc->Free(computer);
        malloc->Release();
        return is_computer ? Add("computer", Standard(QStyle::SP_ComputerIcon)) : -1;
    }
    const char* home = getenv("HOME");
    if (home && path == home && !(flags & SHGFI_OPENICON))
        return Add("home", Standard(QStyle::SP_DirHomeIcon));
    return SmallIconIndexOfPath(path, flags);
}

} // namespace hv::shell
