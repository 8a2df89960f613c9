// The pictures, menus and dialog templates of resource libraries, loaded by number (the
// libraries themselves and their texts: resource_modules.h, without Qt). Calls that take no
// instance use the current module state's resource library.
#pragma once

#include "platform/ui/resource_abi.h"
#include "platform/ui/resource_modules.h"
#include "platform/ui/win_types.h"

#include <string>
#include <vector>

class QImage;
class QCursor;

namespace hv::ui {
// Conversion of picture handles to images: the handle keeps the image.
HICON IconFromImage(const QImage& image);
HBITMAP BitmapFromImage(const QImage& image);
const QImage* ImageOfIcon(HICON h);
const QImage* ImageOfBitmap(HBITMAP h);
// The bitmap's pixels for drawing on them (a memory device context).
QImage* MutableImageOfBitmap(HBITMAP h);
HCURSOR CursorFromImage(const QImage& image, int hot_x, int hot_y);
// The Qt cursor of a cursor handle (nullptr for a null handle).
const QCursor* CursorOf(HCURSOR h);
} // namespace hv::ui

// Loading by number (nullptr instance: the current module's resource library).
HICON LoadIcon(HINSTANCE h, UINT id);
// An icon scaled to cx x cy (0: the size it has).
HICON LoadIconSized(HINSTANCE h, UINT id, int cx, int cy);
HBITMAP LoadBitmap(HINSTANCE h, UINT id);
// A cursor of the resource library, or with no instance one of the standard cursors
// (IDC_...); nullptr (ERROR_FILE_NOT_FOUND) for a number that names none.
HCURSOR LoadCursor(HINSTANCE h, UINT id);
HMENU LoadMenu(HINSTANCE h, UINT id);
const HvDialogTemplate* LoadDialogTemplate(HINSTANCE h, UINT id);
HICON CopyIcon(HICON h);
BOOL DestroyIcon(HICON h);
BOOL DestroyCursor(HCURSOR h);
// Bitmaps, fonts and palettes.
BOOL DeleteObject(void* object);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

