#include "platform/ui/splitter_layout.h"

#include <climits>

namespace hv::ui {

namespace {
constexpr int kBorders = 2; // one border pixel on each side of a pane
}

void LayoutRowCol(SplitterRowColInfo* info, int count, int size, int gap) {
    if (count <= 0) return;
    if (size < 0) size = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (info[i].nIdealSize < info[i].nMinSize) info[i].nIdealSize = 0; // too small to see
        info[i].nCurSize = info[i].nIdealSize;
    }
    info[count - 1].nCurSize = INT_MAX; // the last takes the rest
    for (int i = 0; i < count; ++i) {
        SplitterRowColInfo& cur = info[i];
        if (size == 0) {
            cur.nCurSize = 0; // no room: not shown, and no gap after it
            continue;
        }
        if (size < cur.nMinSize && i != 0) {
            // Below its minimum: hidden, its room to the previous one.
            cur.nCurSize = 0;
            info[i - 1].nCurSize += size + kBorders;
            size = 0;
        } else if (cur.nCurSize == 0) {
            // too small to see: takes nothing
        } else if (size < cur.nCurSize) {
            cur.nCurSize = size;
            size = 0;
        } else {
            size -= cur.nCurSize;
        }
        if (i != count - 1) {
            if (size > gap) {
                size -= gap;
            } else {
                cur.nCurSize += size;
                if (cur.nCurSize > gap - kBorders) cur.nCurSize -= gap - kBorders;
                size = 0;
            }
        }
    }
}

} // namespace hv::ui
