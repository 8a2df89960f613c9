/*
 * Describes the dialogs and the menu as constant tables, paints the icons with Qt, and registers
 * them all as one resource module. The item rows are wrapped into template records, which
 * BuildTable adds to a builder together with the images from DrawIcon. RegisterBurnerResources is
 * the one entry point: its first call builds and registers the table, and each call makes that
 * module the current one. It has to run before a dialog, menu or icon here is loaded by number.
 * The tables have static storage, because the records refer to their rows instead of containing
 * them.
 */
#include "burner/burner_resources.h"

#include "burner/burner_ids.h"
#include "platform/ui/app.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/resource_table.h"
#include "platform/ui/resources.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <string>
#include <vector>

#ifndef LVS_SHOWSELALWAYS
// The Win32 value, defined only when the included headers lack it. It keeps a list's selected row
// marked while another control has the focus.
#define LVS_SHOWSELALWAYS 0x0008
#endif
#ifndef WS_EX_APPWINDOW
// The Win32 extended style that gives a top-level window its own taskbar button.
#define WS_EX_APPWINDOW 0x00040000
#endif

namespace hv::burner {
namespace {

// Items built on this style show at once. Those built on bare WS_CHILD are created too, so they
// can be found by id, but stay invisible until shown.
constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;
constexpr uint32_t kTab = WS_TABSTOP;
constexpr uint32_t kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// Already contains the tab stop, so check box rows do not add kTab.
constexpr uint32_t kCheck = BS_AUTOCHECKBOX | kTab;
// A marker for the reader with no bits in it. What hides an item is WS_CHILD in place of kChild;
// adding kHidden to kChild would hide nothing.
constexpr uint32_t kHidden = 0;

// A dialog of these items at the top left, in 8-point type.
template <size_t N>
constexpr HvDialogTemplate Dialog(const char* caption, const char* font, int16_t cx, int16_t cy,
                                  const HvDialogItem (&items)[N], uint32_t ex_style = 0) {
    // The row count is taken from the array type, so a row can be added without changing a number
    // elsewhere. The array must outlive the template, which keeps only a reference to it. The two
    // zeros are the position.
    return {kDialogStyle, ex_style, 0, 0, cx, cy, caption, font, 8, uint16_t(N), items};
}

// ---- main dialog --------------------------------------------------------------------------
const HvDialogItem kBurnItems[] = {
    {0xFFFF, "Static", "Device", kChild | SS_LEFT, 0, 5, 8, 44, 10},
    {IDC_DEVICE, "ComboBox", "", kChild | CBS_DROPDOWNLIST | WS_VSCROLL | kTab, 0, 52, 6, 328, 46},
    {IDC_TREE, "SysTreeView32", "", kChild | WS_BORDER | kTab, 0, 4, 22, 314, 108},
    {IDC_ADD_FILE, "Button", "File", kChild | BS_PUSHBUTTON | kTab, 0, 323, 22, 56, 20},
    {IDC_ADD_FOLDER, "Button", "Folder", kChild | BS_PUSHBUTTON | kTab, 0, 323, 46, 56, 20},
    {IDC_DELETE, "Button", "Delete", kChild | BS_PUSHBUTTON | kTab, 0, 323, 70, 56, 20},
    {IDC_RESET, "Button", "Reset", WS_CHILD | kHidden | BS_PUSHBUTTON | kTab, 0, 323, 94, 56, 20},
    {IDC_LOG, "ListBox", "", WS_CHILD | kHidden | WS_BORDER | WS_VSCROLL, 0, 47, 36, 168, 61},
    {0xFFFF, "Button", "Information", WS_CHILD | kHidden | BS_GROUPBOX, 0, 7, 62, 115, 47},
    {0xFFFF, "Static", "Bytes Written", WS_CHILD | kHidden | SS_LEFT, 0, 13, 78, 50, 8},
    {0xFFFF, "Static", "Buffer", WS_CHILD | kHidden | SS_LEFT, 0, 13, 118, 50, 8},
    {IDC_BYTES_WRITTEN, "Static", "0", WS_CHILD | kHidden | SS_LEFT, 0, 67, 78, 44, 8},
    {IDC_BUFFER, "Static", "0", WS_CHILD | kHidden | SS_LEFT, 0, 67, 90, 44, 8},
    {IDC_PROGRESS, "msctls_progress32", "", WS_CHILD | kHidden | WS_BORDER, 0, 7, 114, 116, 10},
    {0xFFFF, "Button", "Settings", WS_CHILD | kHidden | BS_GROUPBOX, 0, 127, 62, 81, 63},
    {IDC_EJECT, "Button", "Eject After Burn", WS_CHILD | kHidden | kCheck, 0, 131, 73, 70, 10},
    {IDC_JOLIET, "Button", "Joliet File System", WS_CHILD | kHidden | kCheck, 0, 131, 83, 70, 10},
    {IDC_FINALIZE, "Button", "Finalize", WS_CHILD | kHidden | kCheck, 0, 131, 92, 70, 10},
    {IDC_VERIFY, "Button", "Verify", WS_CHILD | kHidden | kCheck, 0, 131, 102, 70, 10},
    {IDC_BURN_WITH_DIALOG, "Button", "Burn with Dialog", WS_CHILD | kHidden | kCheck, 0, 170, 64, 65, 10},
    {IDC_SHOW_DVD_LIMITS, "Button", "Show DVD Size Limits", kChild | kCheck, 0, 7, 133, 240, 10},
    {0xFFFF, "Static", "", kChild | SS_ETCHEDFRAME, 0, 0, 144, 382, 26},
    {IDC_SIZE_RANGE, "Button", "Static", kChild | BS_GROUPBOX, 0, 11, 147, 365, 18},
    {IDC_ERASE, "Button", "Erase", kChild | BS_PUSHBUTTON | kTab, 0, 4, 175, 50, 20},
    {IDC_BURN_CD, "Button", "Burn to CD", kChild | BS_PUSHBUTTON | kTab, 0, 192, 175, 59, 20},
    {IDC_BURN_DVD, "Button", "Burn to DVD", kChild | BS_PUSHBUTTON | kTab, 0, 254, 175, 67, 20},
    {IDC_CANCEL_BURN, "Button", "Cancel", kChild | BS_PUSHBUTTON | kTab, 0, 326, 175, 53, 20},
};
// Each row ends in x, y, width and height in dialog units: the Cancel button at 326 with width 53
// ends at 379, inside the dialog's 383. Several hidden rows lie over visible ones, such as the log
// at 47, 36 inside the tree's area, so showing one also means moving it or its neighbour. Rows
// numbered 0xFFFF share that id and cannot be told apart by it; a control that code must reach
// needs an id of its own.
const HvDialogTemplate kBurnDialog = Dialog("Burn QUOVAN Briefcase or Volumes to CD/DVD", "MS Sans Serif",
                                            383, 202, kBurnItems, WS_EX_APPWINDOW);

// ---- boot options -------------------------------------------------------------------------
const HvDialogItem kBootItems[] = {
    {0xFFFF, "Static", "BootImage:", kChild | SS_LEFT, 0, 7, 9, 45, 8},
    {IDC_BOOT_IMAGE, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 55, 7, 145, 13},
    {IDC_BOOT_BROWSE, "Button", "...", kChild | BS_PUSHBUTTON | kTab, 0, 203, 7, 19, 13},
    {0xFFFF, "Button", "", kChild | BS_GROUPBOX, 0, 7, 26, 215, 130},
    {0xFFFF, "Static", "Boot Media Type (Emulation):", kChild | SS_LEFT, 0, 14, 38, 100, 8},
    {IDC_BOOT_EMULATION, "ComboBox", "", kChild | CBS_DROPDOWNLIST | WS_VSCROLL | kTab, 0, 118, 36, 96, 70},
    {0xFFFF, "Static", "Platform:", kChild | SS_LEFT, 0, 14, 56, 100, 8},
    {IDC_BOOT_PLATFORM, "ComboBox", "", kChild | CBS_DROPDOWNLIST | WS_VSCROLL | kTab, 0, 118, 54, 96, 50},
    {0xFFFF, "Static", "SectorCount:", kChild | SS_LEFT, 0, 14, 76, 100, 8},
    {IDC_BOOT_SECTORS, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 118, 74, 96, 13},
    {0xFFFF, "Static", "Load Segment:", kChild | SS_LEFT, 0, 14, 96, 100, 8},
    {IDC_BOOT_LOAD_SEGMENT, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 118, 94, 96, 13},
    {0xFFFF, "Static", "DeveloperID:", kChild | SS_LEFT, 0, 14, 116, 100, 8},
    {IDC_BOOT_DEVELOPER, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 118, 114, 96, 13},
    {IDC_BOOT_BOOTABLE, "Button", "Make Disc Bootable", kChild | kCheck, 0, 14, 136, 120, 10},
    {IDC_RESET_FIELDS, "Button", "Reset", kChild | BS_PUSHBUTTON | kTab, 0, 7, 164, 50, 14},
    {IDOK, "Button", "OK", kChild | BS_DEFPUSHBUTTON | kTab, 0, 118, 164, 50, 14},
    {IDCANCEL, "Button", "Cancel", kChild | BS_PUSHBUTTON | kTab, 0, 172, 164, 50, 14},
};
// The combo box heights, 70 and 50, include the dropped list, so reducing them to the height of
// the closed box would leave no room for the choices. OK is the default button and so answers
// Enter.
const HvDialogTemplate kBootDialog = Dialog("BootImage Options", "MS Shell Dlg", 229, 185, kBootItems);

// ---- sessions -----------------------------------------------------------------------------
const HvDialogItem kSessionItems[] = {
    {IDC_SESSION_LIST, "SysListView32", "",
     kChild | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | kTab, 0, 7, 7, 280, 80},
    {0xFFFF, "Button", "Important Infos", kChild | BS_GROUPBOX, 0, 7, 92, 280, 38},
    {0xFFFF, "Static",
     "With DVD+R/DVD-R/CD-R/CD-RW you can add Session Numbers. \nWith DVD+RW/DVD-RW/DVD-RAM you can only add "
     "the "
     "last Session.",
     kChild | SS_LEFT, 0, 13, 103, 268, 24},
    {IDOK, "Button", "Add", kChild | BS_DEFPUSHBUTTON | kTab, 0, 183, 135, 50, 14},
    {IDCANCEL, "Button", "Cancel", kChild | BS_PUSHBUTTON | kTab, 0, 237, 135, 50, 14},
};
// The list allows one selected row, and LVS_SHOWSELALWAYS keeps it visible when the focus moves to
// the Add button. That button carries IDOK, so pressing it ends up in the dialog's OK handling.
const HvDialogTemplate kSessionDialog = Dialog("Add Session ..", "MS Shell Dlg", 294, 155, kSessionItems);

// ---- extended ISO header ------------------------------------------------------------------
#define EXT_ROW(label, id, y)                                                                                \
    {0xFFFF, "Static", label, kChild | SS_LEFT, 0, 7, y + 2, 70, 8}, {                                       \
        id, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 80, y, 166, 13                        \
    }
// Each EXT_ROW expands to two items, a label and its edit box. The label sits 2 units lower to
// line up with the text in the box: for y = 7 the label is at 9 and the box at 7. Rows are 18
// units apart, so the eighth is at 7 + 7 * 18 = 133.
const HvDialogItem kExtItems[] = {
    EXT_ROW("System-Identifier:", IDC_EXT_SYSTEM, 7),
    EXT_ROW("Volume Set:", IDC_EXT_VOLUME_SET, 25),
    EXT_ROW("Publisher:", IDC_EXT_PUBLISHER, 43),
    EXT_ROW("Datapreparer:", IDC_EXT_PREPARER, 61),
    EXT_ROW("Application:", IDC_EXT_APPLICATION, 79),
    EXT_ROW("Copyright File:", IDC_EXT_COPYRIGHT, 97),
    EXT_ROW("Abstact File:", IDC_EXT_ABSTRACT, 115),
    EXT_ROW("Bibliographic File:", IDC_EXT_BIBLIO, 133),
    {IDC_RESET_FIELDS, "Button", "Reset", kChild | BS_PUSHBUTTON | kTab, 0, 7, 161, 50, 14},
    {IDOK, "Button", "OK", kChild | BS_DEFPUSHBUTTON | kTab, 0, 142, 161, 50, 14},
    {IDCANCEL, "Button", "Abbrechen", kChild | BS_PUSHBUTTON | kTab, 0, 196, 161, 50, 14},
};
#undef EXT_ROW
// IDC_RESET_FIELDS also appears in the boot dialog. That is no clash, since a control id only has
// to be unique within its own dialog.
const HvDialogTemplate kExtDialog = Dialog("Extended ISO Header Infos", "MS Shell Dlg", 253, 182, kExtItems);

// ---- menu 160 -----------------------------------------------------------------------------
const HvMenuItem kMenuItems[] = {
    {0, 0, MF_POPUP, "File"},
    {1, ID_ADD_FILE, 0, "Add File"},
    {1, ID_ADD_FOLDER, 0, "Add Folder"},
    {1, ID_DELETE_SELECTED, 0, "Delete Selected"},
    {1, ID_RESET_LIST, 0, "Reset List"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_EXIT, 0, "Exit"},
    {0, 0, MF_POPUP, "Burn"},
    {1, ID_BURN_ISO, 0, "Burn ISO"},
    {1, ID_BURN_UDF, 0, "Burn UDF"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_WRITE_ISO, 0, "Write ISO to disc"},
    {0, 0, MF_POPUP, "Extras"},
    {1, ID_MULTISESSION, 0, "Multisession"},
    {1, ID_EXTENDED_HEADER, 0, "Extended Header"},
    {1, ID_BOOT_OPTIONS, 0, "BootDisc Options"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_DELETE_MEDIA, 0, "Delete Media"},
};
// The first number of a row is its depth: entries at 1 belong to the nearest popup at 0 above
// them, so the order of the rows is the menu's structure. Moving a row past a popup moves it to
// another menu.
const HvMenuTemplate kMenu = {uint32_t(std::size(kMenuItems)), kMenuItems};

// ---- icons --------------------------------------------------------------------------------
// Drawn once at start-up: simple pictograms, so that the program needs no image files.
enum class Glyph { Disc, Cross, Eraser, Reset, File, Folder, FolderOpen, FolderAdd, Cancel };

// Paints one glyph with coordinates fixed for a 32 by 32 canvas; another size would need all of
// them scaled. The label may be null or empty, and both mean no text.
QImage DrawIcon(Glyph glyph, QColor colour, const char* label) {
    QImage img(32, 32, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is cleared before anything is drawn.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPen outline(QColor(40, 40, 40), 1.5);
    p.setPen(outline);
    switch (glyph) {
    case Glyph::Disc:
        if (label && *label) {
            // A smaller disc above its label: a button shows the icon's lowest rows under
            // its border, which cut the letters when they sat at the bottom.
            p.setBrush(QColor(205, 210, 220));
            // The three circles share the centre 16, 10 and are painted from largest to smallest,
            // as each covers the middle of the one before. The disc ends at row 20, just where the
            // label begins.
            p.drawEllipse(QRectF(6, 0, 20, 20));
            p.setBrush(colour);
            p.drawEllipse(QRectF(10.5, 4.5, 11, 11));
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(14, 8, 4, 4));
            break;
        }
        p.setBrush(QColor(205, 210, 220));
        // Here the common centre is 16, 16 and the disc fills the canvas but for a margin of 2.
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setBrush(colour);
        p.drawEllipse(QRectF(8, 8, 16, 16));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(13, 13, 6, 6));
        break;
    case Glyph::Cross:
    case Glyph::Cancel:
        // Both glyphs have the same shape; only the colour from the icon table tells them apart.
        p.setPen(QPen(colour, 5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(8, 8, 24, 24);
        p.drawLine(24, 8, 8, 24);
        break;
    case Glyph::Eraser: {
        p.setBrush(QColor(205, 210, 220));
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(9, 23, 23, 9);
        break;
    }
    case Glyph::Reset:
        p.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc starts at 60 degrees and sweeps 300, leaving a gap at the upper right.
        p.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 300 * 16);
        // A short stroke beside the arc's starting point, which serves as the arrow head.
        p.drawLine(22, 6, 24, 13);
        break;
    case Glyph::File: {
        QPainterPath path;
        path.moveTo(7, 3);
        path.lineTo(19, 3);
        // The slanted edge from 19, 3 to 25, 9 cuts off the page's upper right corner.
        path.lineTo(25, 9);
        path.lineTo(25, 29);
        path.lineTo(7, 29);
        path.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(path);
        p.setPen(QPen(colour, 2));
        // Gives three text lines, at y = 13, 18 and 23; the next, 28, would be past the limit.
        for (int y = 13; y <= 24; y += 5)
            p.drawLine(11, y, 21, y);
        break;
    }
    case Glyph::Folder:
    case Glyph::FolderOpen:
    case Glyph::FolderAdd:
        p.setBrush(colour.darker(115));
        // The tab comes first, so that the body, which starts at row 10 or 11, covers its lower
        // edge.
        p.drawRect(QRectF(3, 7, 12, 6));
        p.setBrush(colour);
        if (glyph == Glyph::FolderOpen) {
            // The lower right corner is drawn in to 25, which slants that side and sets the open
            // folder apart from the closed one.
            QPolygonF poly{{3, 11}, {29, 11}, {25, 27}, {3, 27}};
            p.drawPolygon(poly);
        } else {
            p.drawRect(QRectF(3, 10, 26, 17));
        }
        if (glyph == Glyph::FolderAdd) {
            // A green plus centred on 22, 8, painted last so that it lies over the folder.
            p.setPen(QPen(QColor(20, 140, 40), 4));
            p.drawLine(22, 2, 22, 14);
            p.drawLine(16, 8, 28, 8);
        }
        break;
    }
    // Applies to any glyph, but only the disc makes room for the text; a label on another glyph
    // would be written over the drawing.
    if (label && *label) {
        QFont f = p.font();
        f.setPixelSize(9);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::black);
        // The text box covers rows 19 to 27 and leaves the four lowest rows empty.
        p.drawText(QRect(0, 19, 32, 9), Qt::AlignCenter, label);
    }
    // The painter must let go of the image before it is returned, because the return value is made
    // while p still exists.
    p.end();
    return img;
}

// Collects everything into a new builder and leaves registering it to the caller.
hv::ui::ResourceTableBuilder* BuildTable() {
    auto* t = new hv::ui::ResourceTableBuilder;
    auto add = [&](uint16_t type, uint32_t id, const void* data, uint32_t size) { t->Add(type, id, data, size); };
    // The size is that of the fixed record alone, not of its rows, which are reached through the
    // record.
    add(RT_DIALOG, IDD_BURN_DIALOG, &kBurnDialog, sizeof kBurnDialog);
    add(RT_DIALOG, IDD_BOOT_OPTIONS, &kBootDialog, sizeof kBootDialog);
    add(RT_DIALOG, IDD_ADD_SESSION, &kSessionDialog, sizeof kSessionDialog);
    add(RT_DIALOG, IDD_EXT_INFOS, &kExtDialog, sizeof kExtDialog);
    add(RT_MENU, IDR_BURN_MENU, &kMenu, sizeof kMenu);
    // One row per icon, so glyphs can be reused: the disc serves three ids, two of them with a
    // label that selects the smaller drawing.
    struct Icon {
        uint32_t id;
        Glyph glyph;
        QColor colour;
        const char* label;
    } icons[] = {
        {IDI_BURNER, Glyph::Disc, QColor(35, 126, 216), ""},
        {IDI_DELETE, Glyph::Cross, QColor(200, 30, 20), ""},
        {IDI_CANCEL, Glyph::Cancel, QColor(120, 120, 120), ""},
        {IDI_ERASE, Glyph::Eraser, QColor(200, 30, 20), ""},
        {IDI_RESET, Glyph::Reset, QColor(35, 126, 216), ""},
        {IDI_FILE, Glyph::File, QColor(35, 126, 216), ""},
        {IDI_FOLDER_TREE, Glyph::Folder, QColor(240, 200, 80), ""},
        {IDI_FILE_TREE, Glyph::File, QColor(120, 120, 120), ""},
        {IDI_FOLDER_OPEN, Glyph::FolderOpen, QColor(240, 200, 80), ""},
        {IDI_BURN_CD, Glyph::Disc, QColor(218, 17, 5), "CD"},
        {IDI_ADD_FOLDER, Glyph::FolderAdd, QColor(240, 200, 80), ""},
        {IDI_BURN_DVD, Glyph::Disc, QColor(247, 160, 10), "DVD"},
    };
    // Every icon is painted here, before the table is registered. Drawing the labels uses fonts,
    // so Qt's application object must exist by then.
    for (const auto& i : icons) t->AddImage(RT_ICON, i.id, DrawIcon(i.glyph, i.colour, i.label));
    return t;
}

} // namespace

HINSTANCE RegisterBurnerResources() {
    // The static local runs the build on the first call only; later calls get the same handle.
    static const HINSTANCE module = BuildTable()->Register("QuovanBurn:resources");
    // Outside the static initialiser on purpose: a later call makes this module current again if
    // another was set meanwhile.
    AfxSetResourceHandle(module);
    return module;
}

} // namespace hv::burner
