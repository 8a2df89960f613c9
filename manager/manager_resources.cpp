/*
 * Builds the program's resources in memory: texts, menus and a dialog template come from constant
 * arrays, while icons and bitmaps are painted with QPainter at run time. BuildTable collects them
 * in one ResourceTableBuilder and adds a dialog layout and a cursor borrowed from HVRes when that
 * library loads. RegisterManagerResources triggers this on its first call and then makes the
 * module current. Badge is the basic drawing step, which Strip and WelcomePicture reuse. Because
 * text is painted, a Qt GUI application object must exist before the first registration.
 */
#include "manager/manager_resources.h"

#include "manager/manager_ids.h"
#include "platform/ui/app.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/resource_table.h"
#include "platform/ui/resources.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <string>
#include <vector>

namespace hv::manager {
namespace {

// Shared by all controls of the dialog below; without WS_VISIBLE a control would be created but
// not shown.
constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;
// Added to the controls that take the keyboard focus; the static labels leave it out, so the Tab
// key passes over them.
constexpr uint32_t kTab = WS_TABSTOP;

// ---- texts ---------------------------------------------------------------------------------
struct Text {
    uint32_t id;
    // Stored whole, with the newline still inside: BuildTable does not split it, so whoever loads
    // the string has to. Entries without a newline have no tooltip half.
    const char* text;
};
// Group captions and item texts of the task panels ("caption\ntooltip"), commands
// ("status text\ntooltip") and the application title.
const Text kTexts[] = {
    {kAppTitleString, "QUOVAN Manager"},
    {711, "Getting Started\nCreate and open briefcases"},
    {712, "Create Briefcase"},
    {713, "Open Briefcase"},
    {714, "Getting Started with QUOVAN"},
    {300, "General Tools\nFind and compare files"},
    {303, "Search for files and folders"},
    {308, "Disk Tools\nLook after your disks"},
    {311, "Shared Documents"},
    {315, "Compare Files and Folders"},
    {316, "Disk Management"},
    {317, "Disk Defragmentation"},
    {318, "Disk Space Information"},
    {319, "Shred Unused Disk Space"},
    {320, "Format a Disk"},
    {321, "Online Help and Support\nHelp, manual and questions"},
    {322, "Online Help"},
    {323, "Manual"},
    {324, "FAQ (Q&A)"},
    {325, "QUOVAN On The Web\nNews and support"},
    {326, "QUOVAN History"},
    {327, "Support and Troubleshooting"},
    {328, "Contact Ferrowind"},
    {329, "Whitepapers"},
    {330, "Brochures"},
    {331, "Online Demos"},
    {332, "Product Information\nPapers, brochures and demos"},
    {333, "Getting Started"},
    {ID_OPEN_BRIEFCASE, "Open a briefcase\nOpen Briefcase"},
    {ID_CREATE_BRIEFCASE, "Create a new briefcase\nCreate Briefcase"},
    {ID_FIND_FILES, "Search for files and folders\nFind Files"},
    {ID_FORMAT_DISK, "Format a disk\nFormat Disk"},
    {ID_SHRED_WIZARD, "Shred files and folders\nShredder"},
    {ID_CONFIGURATION, "Change the configuration\nConfiguration"},
    {ID_PROFILE_EDITOR, "Edit the disk profile\nProfile"},
    {ID_OPEN_BRIEFCASE_BAR, "Open a briefcase\nOpen"},
    {ID_CLEANUP_WIZARD, "Clean up usage traces\nCleanup"},
    {ID_TOOLBAR_UNHANDLED, "Not available\nNot available"},
    {ID_APP_ABOUT, "Program information\nAbout"},
};

// ---- menus ---------------------------------------------------------------------------------
const HvMenuItem kTrayItems[] = {
    {0, 0, MF_POPUP, "Tray"},
    {1, ID_TRAY_RESTORE, 0, "QUOVAN Manager"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_TRAY_CREATE, 0, "Create Briefcase..."},
    {1, ID_TRAY_OPEN, 0, "Open Briefcase..."},
    {1, ID_TRAY_CLOSE_ALL, 0, "Close All"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_TRAY_ABOUT, 0, "About QUOVAN..."},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_TRAY_EXIT, 0, "Exit..."},
};
// The count follows the array, so entries can be added without touching it. The template only
// points at the items, so both need static storage to stay valid once the module is registered.
const HvMenuTemplate kTrayMenuTemplate = {uint32_t(std::size(kTrayItems)), kTrayItems};

// The colours run from 797 to 804 without a gap, but "None" is 808. Subtracting 797 therefore
// gives 0 to 7 for the colours and 11 for "None", which is no ninth colour.
const HvMenuItem kColourItems[] = {
    {0, 0, MF_POPUP, "Colour"}, {1, 797, 0, "&Blue"},     {1, 798, 0, "&Yellow"}, {1, 799, 0, "&Green"},
    {1, 800, 0, "&Red"},        {1, 801, 0, "&Purple"},   {1, 802, 0, "&Cyan"},   {1, 803, 0, "&Orange"},
    {1, 804, 0, "&Margenta"},   {1, 0, MF_SEPARATOR, ""}, {1, 808, 0, "&None"},
};
const HvMenuTemplate kColourMenuTemplate = {uint32_t(std::size(kColourItems)), kColourItems};

// The menu is a flat list whose first number is the depth: an entry at 1 belongs to the nearest
// entry at 0 above it. Moving a line past "&Help" thus moves it to another menu. The text after a
// tab only shows the shortcut; it does not bind the key.
const HvMenuItem kBarItems[] = {
    {0, 0, MF_POPUP, "&File"},
    {1, ID_CREATE_BRIEFCASE, 0, "Create &New Briefcase...\tCtrl+N"},
    {1, ID_OPEN_BRIEFCASE, 0, "&Open Briefcase...\tCtrl+O"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_SYSTEM_INFO, 0, "System &Information..."},
    {1, ID_FIND_FILES, 0, "&Find Files..."},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_APP_EXIT, 0, "E&xit"},
    {0, 0, MF_POPUP, "&Help"},
    {1, ID_HELP_TOPICS, 0, "&Help Topics"},
    {1, 0, MF_SEPARATOR, ""},
    {1, ID_APP_ABOUT, 0, "&About QUOVAN Briefcase..."},
};
const HvMenuTemplate kBarMenuTemplate = {uint32_t(std::size(kBarItems)), kBarItems};

// ---- removable-media setup (only its banner is active) ------------------------------------
const HvDialogItem kMobileItems[] = {
    {0xFFFF, "Static", "Source folder:", kChild | SS_LEFT, 0, 10, 10, 70, 10},
    {2024, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 85, 8, 170, 13},
    {2025, "Button", "Browse...", kChild | BS_PUSHBUTTON | kTab, 0, 260, 7, 50, 15},
    {0xFFFF, "Static", "Target folder:", kChild | SS_LEFT, 0, 10, 30, 70, 10},
    {2026, "Edit", "", kChild | WS_BORDER | ES_AUTOHSCROLL | kTab, 0, 85, 28, 170, 13},
    {2027, "Button", "Browse...", kChild | BS_PUSHBUTTON | kTab, 0, 260, 27, 50, 15},
    {2028, "Button", "Start automatically when the disc is inserted", kChild | BS_AUTOCHECKBOX | kTab, 0, 10,
     50, 220, 10},
    {0xFFFF, "Static", "Drive letter:", kChild | SS_LEFT, 0, 10, 68, 70, 10},
    {2029, "ComboBox", "", kChild | CBS_DROPDOWNLIST | WS_VSCROLL | kTab, 0, 85, 66, 50, 60},
    {2030, "Button", "Open Explorer after mounting", kChild | BS_AUTOCHECKBOX | kTab, 0, 10, 86, 200, 10},
    {2031, "Button", "Mount read-only", kChild | BS_AUTOCHECKBOX | kTab, 0, 10, 100, 200, 10},
    {2032, "Button", "Cache the password", kChild | BS_AUTOCHECKBOX | kTab, 0, 10, 114, 200, 10},
    {IDOK, "Button", "Create", kChild | BS_DEFPUSHBUTTON | kTab, 0, 200, 135, 52, 15},
    {IDCANCEL, "Button", "Cancel", kChild | BS_PUSHBUTTON | kTab, 0, 258, 135, 52, 15},
};
// Sizes are in dialog units, which scale with the font named here. In the 320 by 156 area the
// bottom buttons end at 135 + 15 = 150 and the right-hand ones at 258 + 52 = 310, so a new row
// needs a larger height.
const HvDialogTemplate kMobileDialog = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                        0,
                                        0,
                                        0,
                                        320,
                                        156,
                                        "Mobile Use DVD CD ROM Disk Setup",
                                        "MS Shell Dlg",
                                        8,
                                        uint16_t(std::size(kMobileItems)),
                                        kMobileItems};

// ---- pictures ------------------------------------------------------------------------------
// A rounded badge with a letter: the program's icons are drawn, not shipped.
QImage Badge(int size, QColor colour, const QString& letter) {
    // The format needs an alpha channel, so that the area outside the rounded corners can stay
    // see-through.
    QImage img(size, size, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and the rounded rectangle does not cover the corners,
    // so they must be cleared first.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, size);
    fill.setColorAt(0, colour.lighter(130));
    fill.setColorAt(1, colour.darker(120));
    p.setBrush(fill);
    // The width grows with the badge but never drops below half a pixel: 1.5 at size 16, 2.5 at 32
    // and 4.5 at 64.
    p.setPen(QPen(colour.darker(170), size / 16.0 + 0.5));
    // The pen is centred on the outline, so half its width falls outside the rectangle. The inset
    // of one pixel leaves room for that: at size 16 the border reaches 0.75 pixels outwards and is
    // not cut off.
    p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 5.0, size / 5.0);
    QFont font = p.font();
    font.setBold(true);
    // Multiplying before dividing matters in integer arithmetic, as 11 / 20 alone would be 0. Size
    // 16 gives 8 pixels, 32 gives 17 and 64 gives 35.
    font.setPixelSize(size * 11 / 20);
    p.setFont(font);
    // Text is drawn with the pen, which still has the dark border colour at this point.
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, letter);
    return img;
}

// One icon of the module. The id is the number it is loaded by, so the order of the entries in the
// list has no meaning, unlike in the image strips.
struct IconDef {
    uint32_t id;
    QColor colour;
    const char* letter;
};
const IconDef kIcons[] = {
    {128, QColor(30, 90, 170), "Q"},     {1130, QColor(40, 150, 60), "+"},  {1094, QColor(230, 170, 30), "O"},
    {1125, QColor(180, 60, 50), "x"},    {1114, QColor(60, 120, 200), "I"}, {1096, QColor(60, 160, 170), "E"},
    {131, QColor(200, 40, 40), "D"},     {175, QColor(150, 100, 30), "P"},  {130, QColor(90, 90, 160), "i"},
    {1107, QColor(40, 140, 200), "C"},   {1110, QColor(220, 180, 60), "F"}, {1129, QColor(120, 40, 40), "A"},
    {30022, QColor(100, 100, 100), "S"}, {1109, QColor(160, 60, 160), "B"}, {1146, QColor(30, 90, 170), "?"},
    {33988, QColor(230, 170, 30), "W"},  {12900, QColor(80, 130, 80), "T"}, {57664, QColor(30, 90, 170), "H"},
};

// A strip of small images, one per letter.
QImage Strip(const std::vector<std::pair<QColor, const char*>>& images, int size, QColor background) {
    // The strip is one row of square cells: the 14 panel images at size 16 make it 224 by 16
    // pixels.
    QImage strip(size * static_cast<int>(images.size()), size, QImage::Format_ARGB32);
    // The background stays visible around the rounded corners of each badge, because these are
    // drawn with transparency.
    strip.fill(background);
    QPainter p(&strip);
    // Image i starts at x = i * size, so its position in the vector is its index in the finished
    // strip.
    for (size_t i = 0; i < images.size(); ++i)
        p.drawImage(static_cast<int>(i) * size, 0, Badge(size, images[i].first, images[i].second));
    return strip;
}

// The position is the image index, from 0 for "M" to 13 for "@". Inserting in the middle shifts
// the later images, so new ones belong at the end.
const std::vector<std::pair<QColor, const char*>> kPanelImages = {
    {QColor(90, 90, 160), "M"},  {QColor(40, 150, 60), "+"},   {QColor(60, 120, 200), "?"},
    {QColor(150, 100, 30), "G"}, {QColor(60, 160, 170), "B"},  {QColor(230, 170, 30), "O"},
    {QColor(30, 90, 170), "H"},  {QColor(120, 40, 160), "S"},  {QColor(80, 80, 80), "-"},
    {QColor(200, 40, 40), "W"},  {QColor(100, 100, 160), "P"}, {QColor(150, 80, 40), "R"},
    {QColor(40, 140, 120), "V"}, {QColor(60, 60, 200), "@"},
};

// Indexed by position like the panel images, here from 0 to 10.
const std::vector<std::pair<QColor, const char*>> kToolbarImages = {
    {QColor(230, 170, 30), "O"},  {QColor(40, 150, 60), "+"},  {QColor(80, 130, 80), "F"},
    {QColor(150, 100, 30), "D"},  {QColor(200, 40, 40), "S"},  {QColor(100, 100, 100), "C"},
    {QColor(90, 90, 160), "P"},   {QColor(230, 170, 30), "W"}, {QColor(40, 140, 200), "L"},
    {QColor(160, 160, 160), "-"}, {QColor(30, 90, 170), "?"},
};

// The picture of the "Welcome" panel's button.
QImage WelcomePicture() {
    // No initial fill is needed, since the gradient below covers the whole image.
    QImage img(150, 185, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient's end must follow the image height of 185, or the colour change would stop
    // early or be cut off.
    QLinearGradient fill(0, 0, 0, 185);
    fill.setColorAt(0, QColor(40, 90, 170));
    fill.setColorAt(1, QColor(150, 190, 235));
    p.fillRect(img.rect(), fill);
    // The 64 pixel badge is centred: (150 - 64) / 2 = 43. It ends at y = 84, above the title that
    // starts at 95.
    p.drawImage(43, 20, Badge(64, QColor(30, 70, 140), "Q"));
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(15);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 95, 150, 24), Qt::AlignCenter, "QUOVAN");
    font.setBold(false);
    font.setPixelSize(11);
    // The painter holds its own copy of the font, so the changes take effect only when it is set
    // again.
    p.setFont(font);
    // The box leaves 6 pixels free on both sides and ends at y = 180, inside the image; a longer
    // text wraps but has only 60 pixels of height.
    p.drawText(QRect(6, 120, 138, 60), Qt::AlignHCenter | Qt::TextWordWrap,
               "Encrypt and protect your data and documents");
    return img;
}

// Fills a heap-allocated builder and leaves registering it to the caller. The pictures are painted
// during this call, so it is meant to run once. Its own address also tells LoadResourceLibrary
// which module is asking.
hv::ui::ResourceTableBuilder* BuildTable() {
    auto* t = new hv::ui::ResourceTableBuilder;
    auto add = [&](uint16_t type, uint32_t id, const void* data, uint32_t size) { t->Add(type, id, data, size); };
    auto add_image = [&](uint16_t type, uint32_t id, const QImage& image) { t->AddImage(type, id, image); };
    for (const Text& text : kTexts)
        add(RT_STRING, text.id, text.text, uint32_t(std::strlen(text.text)));
    // Only the small template structure is added; its items are reached through the pointer inside
    // it.
    add(RT_MENU, kTrayMenu, &kTrayMenuTemplate, sizeof kTrayMenuTemplate);
    add(RT_MENU, kTabColourMenu, &kColourMenuTemplate, sizeof kColourMenuTemplate);
    add(RT_MENU, kMenuBar, &kBarMenuTemplate, sizeof kBarMenuTemplate);
    add(RT_DIALOG, kMobileSetupTemplate, &kMobileDialog, sizeof kMobileDialog);
    // The disk space dialog is the components library's, on the layout HVRes ships.
    if (HINSTANCE hvres = hv::ui::LoadResourceLibrary("HVRes", reinterpret_cast<const void*>(&BuildTable))) {
        // The layout is filed again under this module's own number, where the dialog opened by
        // LibraryRoutes::ShowDiskSpace looks for it. If HVRes or the entry is missing, it is left
        // out and the rest is still registered.
        if (const HvResourceEntry* entry = hv::ui::FindResource(hvres, RT_DIALOG, 30067))
            add(RT_DIALOG, kDiskSpaceTemplate, entry->data, entry->size);
        // The hand over the control panel's buttons is the resource library's, clicking at
        // its fingertip as there.
        if (const HvResourceEntry* entry = hv::ui::FindResource(hvres, RT_CURSOR, kHandCursor))
            t->Add(RT_CURSOR, kHandCursor, entry->data, entry->size, entry->hot_x, entry->hot_y);
    }
    for (const IconDef& icon : kIcons)
        add_image(RT_ICON, icon.id, Badge(32, icon.colour, icon.letter));
    add_image(RT_BITMAP, kWelcomeButtonBitmap, WelcomePicture());
    add_image(RT_BITMAP, kToolbarBitmap, Strip(kToolbarImages, 16, Qt::transparent));
    // The same images are stored twice, on opaque green and on a transparent ground, so an index
    // means the same picture in both bitmaps.
    add_image(RT_BITMAP, kPanelBitmap, Strip(kPanelImages, 16, QColor(0, 255, 0)));
    add_image(RT_BITMAP, kPanelAlphaBitmap, Strip(kPanelImages, 16, Qt::transparent));
    return t;
}

} // namespace

HINSTANCE RegisterManagerResources() {
    // A local static is initialised once, even with several threads calling, so later calls return
    // the same handle without painting anything again.
    static const HINSTANCE module = BuildTable()->Register("Plinthar:resources");
    // This runs on each call, not just the first, so calling again makes this module current after
    // another one was set.
    AfxSetResourceHandle(module);
    return module;
}

} // namespace hv::manager
