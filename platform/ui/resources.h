// Resource libraries and loading by number. A library loads its resource library when it
// initialises (LoadResourceLibrary) and frees it when it unloads. Calls that take no
// instance use the current module state's resource library.
#pragma once

#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <string>
#include <vector>

class QImage;
class QCursor;

namespace hv::ui {
// Loads lib<name>.so (name without "lib" and suffix; "HVRes.DLL" is accepted too), looked
// for beside `near_address`'s module, beside the program, then by the loader's search.
// Returns nullptr and sets the last error when it cannot be loaded or is no resource library.
HINSTANCE LoadResourceLibrary(const std::string& name, const void* near_address = nullptr);
// Registers an in-process table as a resource module (for tools and tests).
HINSTANCE RegisterResourceTable(const HvResourceTable* table, const std::string& path);
BOOL FreeResourceLibrary(HINSTANCE h);
// Full path of the module's file.
std::string ResourceLibraryPath(HINSTANCE h);
// Finds a resource by type and number (or name); nullptr when missing.
const HvResourceEntry* FindResource(HINSTANCE h, UINT type, UINT id);
const HvResourceEntry* FindResourceByName(HINSTANCE h, UINT type, const std::string& name);
// All numbers of a type in the module.
std::vector<UINT> ResourceIds(HINSTANCE h, UINT type);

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
int LoadString(HINSTANCE h, UINT id, LPSTR buffer, int size);
std::string LoadStringText(UINT id, HINSTANCE h = nullptr);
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

namespace hv::ui {
// The loaded resource module whose file is `path` (nullptr when none is).
HINSTANCE FindLoadedResourceLibrary(const std::string& path);
} // namespace hv::ui
