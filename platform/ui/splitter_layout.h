// The class library's splitter sizing rule for one axis, as a pure function: rows (or
// columns) but the last get their ideal size (0 when it is below the minimum), the last
// takes the rest; a gap follows each but the last. When the room runs out, a row below
// its minimum (other than the first) is hidden and its room plus the two border pixels
// go to the previous one; with no room left for a gap, the leftover goes to the current
// one less (gap - 2) pixels.
#pragma once

namespace hv::ui {

struct SplitterRowColInfo {
    int nMinSize = 0;   // below this a row is not shown
    int nIdealSize = 0; // what the user or the program asked for
    int nCurSize = 0;   // the result
};

// Pane ids: 0xE900 + row x 16 + column.
constexpr int kFirstPaneId = 0xE900;
constexpr int SplitterPaneId(int row, int column) { return kFirstPaneId + row * 16 + column; }

void LayoutRowCol(SplitterRowColInfo* info, int count, int size, int gap);

} // namespace hv::ui
