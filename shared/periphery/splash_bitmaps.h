// The splash screen's two bitmap utilities: a blit that leaves one colour of the picture
// transparent, and a loader that builds a palette from a bitmap's colour table.
#pragma once

#include "platform/ui/gdi.h"

#include <vector>

// Draws the bitmap at (x, y) (16-bit signed coordinates) leaving pixels of `transparent`
// out; the bitmap itself is never changed, so drawing twice gives the same picture.
void DrawTransparentBitmap(CDC* dc, CBitmap* bitmap, int x, int y, COLORREF transparent);

// Loads bitmap `id` of the current resource library into `bitmap`; `palette` gets the colour
// table of an indexed bitmap (at most 256 colours), else stays empty. Palettes select
// nothing here: no display works through one. FALSE when the bitmap is missing.
BOOL LoadBitmapWithPalette(UINT id, CBitmap& bitmap, std::vector<COLORREF>& palette);
