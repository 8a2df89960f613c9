// Procedural volume utilities that need no driver: device paths and temporary raw device
// names, the hidden-header position, the cursor helpers and the Caps Lock warning. The
// driver connection's functions live beside these in their own file.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>
#include <string>

// ---- message boxes and cursors (bound by the user interface) -----------------------------
// Styles and answers as the message boxes of the platform know them.
enum : unsigned {
    VOLUME_MB_OK = 0x0,
    VOLUME_MB_YESNO = 0x4,
    VOLUME_MB_ICONERROR = 0x10,
    VOLUME_MB_ICONWARNING = 0x30,
    VOLUME_MB_ICONINFORMATION = 0x40,
    VOLUME_MB_DEFBUTTON2 = 0x100,
};
enum : int { VOLUME_IDOK = 1, VOLUME_IDYES = 6, VOLUME_IDNO = 7 };

// Shows a message: a text of the resource library by id (0: use `text`), with an optional
// caption; answers VOLUME_IDOK, VOLUME_IDYES or VOLUME_IDNO. Every module that carries this
// code binds where its messages go: a window (BindVolumeUserInterface) or, in a console
// program, standard error (BindVolumeConsole, where every question is answered "no").
// A message of an unbound module is a fault: it goes to standard error, and when the
// environment variable below is "abort" (the test suite sets it) the process ends there.
typedef int (*VolumeMessageFunction)(HWND owner, unsigned textId, const char* text, const char* caption,
                                     unsigned style);
VolumeMessageFunction SetVolumeMessageFunction(VolumeMessageFunction function);
int ShowVolumeMessage(HWND owner, unsigned textId, const char* text, const char* caption, unsigned style);
void BindVolumeConsole();
inline constexpr char kUnroutedMessagesVariable[] = "HV_UNROUTED_MESSAGES";

enum class VolumeCursor { None, Arrow, Busy, Starting };
typedef void (*VolumeCursorFunction)(VolumeCursor cursor);
VolumeCursorFunction SetVolumeCursorFunction(VolumeCursorFunction function);
// Set the cursor and remember it for the dialogs that show it; the arrow forgets it.
void SetBusyCursor();
void SetStartingCursor();
void SetArrowCursor();
VolumeCursor RememberedCursor();

// Caps Lock state: the UI may bind the keyboard's own; by default the keyboard LEDs in
// /sys/class/leds tell. Returns the previous query.
typedef bool (*CapsLockQuery)();
CapsLockQuery SetCapsLockQuery(CapsLockQuery query);
// 0 when Caps Lock is off; when it is on, warns with text 25062 unless quiet and gives 1.
int WarnCapsLock(HWND window, BOOL quiet);

// ---- paths -----------------------------------------------------------------------------------
// Each character converted to upper case on its own; the terminating zero is kept.
void CopyUpperCase(char* out, const char* in);
// Replaces "Floppy (A:)" and "Floppy (B:)" by "\Device\Floppy0" and "\Device\Floppy1",
// copies the path into out (MAX_PATH bytes, truncated) and sets *isDevice when it names a
// device: a path beginning "\Device" (any case) or a block device node.
void ResolveDevicePath(char* out, const char* path, BOOL* isDevice);
// The same resolution, never cut.
std::string ResolvedDevicePath(const std::string& path, BOOL* isDevice);

// A temporary name through which a device is opened: "marrowin" and the process id,
// a link in the run directory's "dosdevices" folder to the target; devicePath (MAX_PATH)
// receives the path to open. Unless alreadyDefined, the link is made (failure: 1, last
// error set). Returns 0.
int DefineRawDeviceName(const char* targetPath, char* nameOut, char* devicePathOut, BOOL alreadyDefined);
// Removes exactly that definition (the name must still lead to targetPath); 1 on failure.
int RemoveRawDeviceName(const char* targetPath, const char* name);

// Moves the file position to the hidden header: 1536 bytes before the end, or with
// useSize to size - 1536 from the start (checking that exactly that was reached). 1 on
// success.
int SeekHiddenHeader(int file, int64_t size, BOOL useSize);
