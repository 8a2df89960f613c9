/*
 * Lists the drive letters this user can look into and draws the chosen drive's used and free space
 * as a two-slice pie with its figures. The dialog fills the combo box when it opens; a selection
 * change cuts the root out of the entry's text and hands it to the chart. The chart queries the
 * counts at that moment, keeps them in its members and asks for a repaint, so painting works from
 * the stored counts and does not query the drive.
 */
#include "components/diskspace/disk_space_dlg.h"

#include "platform/files/drives.h"
#include "platform/ui/gdi_pie.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <cmath>
#include <cstdio>

#ifndef FF_ROMAN
#define FF_ROMAN 0x10
#endif

// ---- chart ---------------------------------------------------------------------------------------------

void CDiskSpaceChart::SetDrive(LPCTSTR root) {
    m_strRoot = root ? root : "";
    // The old counts are cleared first, so a failed query cannot leave the previous drive's
    // figures under the new root.
    m_nTotal = m_nUsed = m_nFree = 0;
    ULARGE_INTEGER available{}, total{}, total_free{};
    m_bNotAnswering = false;
    if (GetDiskFreeSpaceExA(m_strRoot.c_str(), &available, &total, &total_free)) {
        m_nTotal = total.QuadPart;
        // The drive's total free bytes are taken, not the amount available to this user, which a
        // quota can lower; that way used and free add up to the total.
        m_nFree = total_free.QuadPart;
        m_nUsed = m_nTotal - m_nFree;
    } else {
        // Other failures leave the flag false and the total at 0, and OnPaint then shows an empty
        // white field without the message.
        m_bNotAnswering = GetLastError() == ERROR_NOT_READY;
    }
    Invalidate();
}

// The limits are exclusive: exactly 1073741824 bytes reads "1024.00 MB", 1610612736 bytes reads
// "1.50 GB", and 0 reads "0.00 KB".
std::string CDiskSpaceChart::SizeText(const char* what, uint64_t bytes) {
    char text[64];
    if (bytes > 1073741824ull)
        snprintf(text, sizeof text, "%s: %2.2f GB", what, static_cast<double>(bytes) / 1073741824.0);
    else if (bytes > 1048576ull)
        snprintf(text, sizeof text, "%s: %2.2f MB", what, static_cast<double>(bytes) / 1048576.0);
    else
        snprintf(text, sizeof text, "%s: %2.2f KB", what, static_cast<double>(bytes) / 1024.0);
    return text;
}

void CDiskSpaceChart::OnPaint() {
    CPaintDC dc(this);
    if (m_strRoot.empty()) return;
    RECT client;
    GetClientRect(&client);
    InflateRect(&client, -1, -1);
    dc.FillSolidRect(client, 0x00FFFFFF);
    if (m_bNotAnswering) {
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(0);
        dc.TextOut(client.left + 10, client.top + 10, kNotAnsweringText);
        return;
    }
    // The fractions below divide by the total, so a drive without counts has to stop here.
    if (m_nTotal == 0) return;

    // The pie sits in the lower three fifths.
    RECT area = client;
    // With a client height of 200 the pie's area starts 85 below the client's top and ends 5 above
    // its bottom. That leaves 110, so the radius is 55 if the width allows it.
    const int height = client.bottom - client.top;
    area.left += 5;
    area.right -= 5;
    area.bottom -= 5;
    area.top += height * 2 / 5 + 5;
    const int cx = (area.left + area.right) / 2, cy = (area.top + area.bottom) / 2;
    const int r = std::min(area.right - area.left, area.bottom - area.top) / 2;
    const RECT box{cx - r, cy - r, cx + r, cy + r};
    const double fractions[2] = {static_cast<double>(m_nUsed) / static_cast<double>(m_nTotal),
                                 static_cast<double>(m_nFree) / static_cast<double>(m_nTotal)};
    const COLORREF colours[2] = {kUsedColour, kFreeColour};
    // The first slice starts at the circle's rightmost point. Subtracting the sine from cy makes
    // the angles run counterclockwise, as y grows downwards.
    POINT start{cx + r, cy};
    double sum = 0;
    for (int i = 0; i < 2; ++i) {
        // The angle comes from the running sum, so a slice begins where the one before it ended.
        // With 75% used, the used slice ends near the bottom of the circle and the free one covers
        // the last quarter.
        sum += fractions[i];
        const double angle = 6.283184 * sum;
        const POINT end{cx + static_cast<int>(r * std::cos(angle)), cy - static_cast<int>(r * std::sin(angle))};
        // A slice of nothing draws nothing (the pie call would take it for the whole circle).
        if (fractions[i] > 0) hv::ui::DrawPie(&dc, box, start, end, colours[i]);
        start = end;
    }

    CFont font;
    font.CreateFont(15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, 0, 0,
                    DEFAULT_PITCH | FF_ROMAN, "Arial");
    CFont* old_font = dc.SelectObject(&font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(0);
    RECT text = client;
    text.top += 5;
    text.left += 5;
    text.right -= 5;
    // The figures take the upper part. With a client height of 200, 195 remain after the top
    // margin and 122 are cut off, which leaves 73 and makes d 24; the three texts then start 5, 24
    // and 44 below text.top.
    text.bottom -= (text.bottom - text.top) * 3 / 5 + 5;
    const int d = (text.bottom - text.top) / 3;
    const int width = text.right - text.left;
    dc.TextOut(text.left + 5, text.top + 5, SizeText("Capacity", m_nTotal));
    dc.TextOut(text.left + width / 5 + 5, text.top + d, SizeText("Used", m_nUsed));
    dc.TextOut(text.left + width / 5 + 5, text.bottom - d - 5, SizeText("Free", m_nFree));
    dc.FillSolidRect(text.left + 10, text.top + d, 13, 13, kUsedColour);
    dc.FillSolidRect(text.left + 10, text.bottom - d - 5, 13, 13, kFreeColour);
    // The font is destroyed before the device context when the function ends, so it must not still
    // be selected then.
    dc.SelectObject(old_font);
}

// ---- dialog --------------------------------------------------------------------------------------------

CDiskSpaceInfoDlg::CDiskSpaceInfoDlg(CWnd* parent, UINT template_id, UINT icon_id)
    : CDialog(template_id, parent), m_nIconId(icon_id) {}

BOOL CDiskSpaceInfoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(m_nIconId) : nullptr;
    SetIcon(m_hIcon, TRUE);
    m_Drives.SubclassDlgItem(1003, this);
    m_Chart.SubclassDlgItem(1000, this);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        char root[4] = {letter, ':', '\\', 0};
        // No drive, or the letter of another user's volume: nothing this user can look into.
        const UINT type = GetDriveTypeA(root);
        if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) continue;
        char label[200] = {}, fs[50] = {};
        // A drive that does not answer (within a bound) is listed as such.
        if (!GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, fs, sizeof fs) &&
            GetLastError() == ERROR_NOT_READY)
            snprintf(label, sizeof label, "not answering");
        // An entry has to begin with the three characters of the root, because OnSelectionChange
        // takes them back from the text.
        char entry[260];
        if (label[0]) snprintf(entry, sizeof entry, "%s (%s)", root, label);
        else snprintf(entry, sizeof entry, "%s", root);
        m_Drives.AddString(entry);
    }
    m_Drives.SetCurSel(1);
    // Selecting an entry from code sends no CBN_SELCHANGE, so the chart is filled by a direct
    // call.
    OnSelectionChange();
    m_Banner.SetHeader(AfxGetApp() ? AfxGetApp()->LoadIcon(131) : nullptr, "Disk Space Information",
                       "Please select a drive to view the space information.");
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);
    return TRUE;
}

void CDiskSpaceInfoDlg::OnSelectionChange() {
    const int index = m_Drives.GetCurSel();
    if (index < 0) return;
    CString text;
    m_Drives.GetLBText(index, text);
    m_Chart.SetDrive(text.substr(0, 3).c_str());
}

BOOL CDiskSpaceInfoDlg::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == 1003 && HIWORD(wp) == CBN_SELCHANGE) {
        OnSelectionChange();
        return TRUE;
    }
    return CDialog::OnCommand(wp, lp);
}
