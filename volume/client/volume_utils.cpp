/*
 * Sends messages, cursor changes and Caps Lock queries to functions bound at run time, and works
 * out device paths, raw device links and the hidden-header position. The bindings and the
 * remembered cursor are file-level atomics, so one thread may rebind while another calls. With
 * nothing bound, a message falls to UnroutedMessage, a cursor change is only remembered, and the
 * Caps Lock state is read from the LEDs. A link made by DefineRawDeviceName is taken away by
 * RemoveRawDeviceName, given the same target.
 */
#include "volume/client/volume_utils.h"

#include "volume/client/driver_client.h"

#include "platform/files/changes.h"
#include "platform/files/dos_devices.h"
#include "platform/files/locations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::atomic<VolumeMessageFunction> g_message{nullptr};
std::atomic<VolumeCursorFunction> g_cursor{nullptr};
std::atomic<CapsLockQuery> g_capsLock{nullptr};
std::atomic<VolumeCursor> g_remembered{VolumeCursor::None};

int MessageToStderr(HWND, unsigned textId, const char* text, const char* caption, unsigned style) {
    if (text && *text)
        fprintf(stderr, "%s%s%s\n", caption ? caption : "", caption ? ": " : "", text);
    else
        fprintf(stderr, "%s%smessage %u\n", caption ? caption : "", caption ? ": " : "", textId);
    // The low four bits of style hold the button set, the higher ones icon and default button. A
    // yes/no warning with the second button as default is 0x4 + 0x30 + 0x100 = 0x134; masked it
    // gives 4, so the answer is VOLUME_IDNO.
    return (style & 0xF) == VOLUME_MB_YESNO ? VOLUME_IDNO : VOLUME_IDOK;
}

// A message of a module that bound neither a window nor the console: the user never sees
// it and a question answers itself. Under the test suite that ends the process, so the
// module that forgot its binding is found; elsewhere the text is at least kept on stderr.
int UnroutedMessage(HWND owner, unsigned textId, const char* text, const char* caption, unsigned style) {
    const char* strict = getenv(kUnroutedMessagesVariable);
    if (strict && strcmp(strict, "abort") == 0) {
        fprintf(stderr, "a message had nowhere to go (no window or console bound in this module):\n");
        MessageToStderr(owner, textId, text, caption, style);
        // abort need not flush the stdio streams, so the text is pushed out first.
        fflush(stderr);
        abort();
    }
    return MessageToStderr(owner, textId, text, caption, style);
}

// Any keyboard LED named for Caps Lock that is lit.
bool CapsLockFromLeds() {
    DIR* dir = opendir("/sys/class/leds");
    if (!dir) return false;
    bool on = false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find("capslock") == std::string::npos) continue;
        std::ifstream in("/sys/class/leds/" + name + "/brightness");
        int value = 0;
        // A brightness file that cannot be opened or parsed counts as unlit, and the search goes
        // on to the next LED.
        if (in >> value && value > 0) {
            on = true;
            break;
        }
    }
    closedir(dir);
    return on;
}

void CopyBounded(char* out, const std::string& text) {
    // Keeps at most MAX_PATH - 1 bytes, which leaves room for the terminating zero; out must hold
    // that many plus one unless the text is known to be shorter.
    const size_t n = text.size() < MAX_PATH - 1 ? text.size() : MAX_PATH - 1;
    memcpy(out, text.data(), n);
    out[n] = 0;
}

std::string RawDeviceFolder() {
    return hv::locations::RunDir() + "/dosdevices";
}

} // namespace

VolumeMessageFunction SetVolumeMessageFunction(VolumeMessageFunction function) {
    return g_message.exchange(function);
}

int ShowVolumeMessage(HWND owner, unsigned textId, const char* text, const char* caption, unsigned style) {
    // A message the caller gives only by number still reads as words where the client's own
    // table has them (a text loader's, where a test sets one, wins in the window).
    if (!text && textId) text = DriverClientMessageText(textId);
    // Loaded once into a local, so a concurrent unbinding cannot put a null between the test and
    // the call.
    VolumeMessageFunction f = g_message.load();
    return (f ? f : &UnroutedMessage)(owner, textId, text, caption, style);
}

void BindVolumeConsole() { SetVolumeMessageFunction(&MessageToStderr); }

VolumeCursorFunction SetVolumeCursorFunction(VolumeCursorFunction function) {
    return g_cursor.exchange(function);
}

static void ShowCursor(VolumeCursor cursor) {
    if (VolumeCursorFunction f = g_cursor.load()) f(cursor);
}

void SetBusyCursor() {
    g_remembered = VolumeCursor::Busy;
    ShowCursor(VolumeCursor::Busy);
}

void SetStartingCursor() {
    g_remembered = VolumeCursor::Starting;
    ShowCursor(VolumeCursor::Starting);
}

void SetArrowCursor() {
    // The arrow is stored as None, so RememberedCursor never returns Arrow and a dialog can take
    // None as nothing to show.
    g_remembered = VolumeCursor::None;
    ShowCursor(VolumeCursor::Arrow);
}

VolumeCursor RememberedCursor() {
    return g_remembered.load();
}

CapsLockQuery SetCapsLockQuery(CapsLockQuery query) {
    return g_capsLock.exchange(query);
}

int WarnCapsLock(HWND window, BOOL quiet) {
    CapsLockQuery query = g_capsLock.load();
    if (!(query ? query() : CapsLockFromLeds())) return 0;
    // No text is passed, so ShowVolumeMessage looks the words up by number. Quiet drops only the
    // message; the result is still 1.
    if (!quiet) ShowVolumeMessage(window, 25062, nullptr, nullptr, VOLUME_MB_ICONWARNING);
    return 1;
}

void CopyUpperCase(char* out, const char* in) {
    size_t i = 0;
    // out needs room for the whole of in plus its zero, as nothing is cut here. The cast to
    // unsigned char matters because toupper is undefined for negative values other than EOF.
    for (; in[i]; ++i)
        out[i] = static_cast<char>(toupper(static_cast<unsigned char>(in[i])));
    out[i] = 0;
}

std::string ResolvedDevicePath(const std::string& path, BOOL* isDevice) {
    std::string resolved = path;
    if (resolved == "Floppy (A:)")
        resolved = "\\Device\\Floppy0";
    else if (resolved == "Floppy (B:)")
        resolved = "\\Device\\Floppy1";
    // Seven characters and a zero fill this buffer exactly, which is why the path is cut to 7
    // before the unbounded copy. "\Device\Floppy0" becomes "\DEVICE" and matches.
    char upper[8];
    CopyUpperCase(upper, resolved.substr(0, 7).c_str());
    bool device = strcmp(upper, "\\DEVICE") == 0;
    struct stat st {};
    // stat follows links, so a link to a block device node counts as a device too. A path that
    // cannot be examined, the empty one included, is simply no device.
    if (!device && stat(resolved.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) device = true;
    if (isDevice) *isDevice = device ? TRUE : FALSE;
    return resolved;
}

void ResolveDevicePath(char* out, const char* path, BOOL* isDevice) {
    CopyBounded(out, ResolvedDevicePath(path ? path : "", isDevice));
}

int DefineRawDeviceName(const char* targetPath, char* nameOut, char* devicePathOut, BOOL alreadyDefined) {
    const std::string name = "marrowin" + std::to_string(static_cast<long>(getpid()));
    // Both outputs are filled before the alreadyDefined check, so a caller whose link exists still
    // learns its name and path. Process 4321 gets "marrowin4321".
    CopyBounded(nameOut, name);
    CopyBounded(devicePathOut, RawDeviceFolder() + "/" + name);
    if (alreadyDefined) return 0;
    char resolved[PATH_MAX];
    // The link is made to the path with its symbolic links resolved; when realpath fails, the
    // target is used as given.
    const char* target = realpath(targetPath, resolved) ? resolved : targetPath;
    return DefineDosDevice(DDD_RAW_TARGET_PATH, name.c_str(), target) ? 0 : 1;
}

int RemoveRawDeviceName(const char* targetPath, const char* name) {
    char resolved[PATH_MAX];
    // Resolved the same way as in DefineRawDeviceName, because the removal asks for an exact match
    // with the target that was stored.
    const char* target = realpath(targetPath, resolved) ? resolved : targetPath;
    return DefineDosDevice(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name, target) ? 0
                                                                                                                 : 1;
}

int SeekHiddenHeader(int file, int64_t size, BOOL useSize) {
    off_t position;
    if (useSize) {
        // A size of exactly 1536 is the smallest accepted and gives position 0; a size of 1048576
        // gives 1047040.
        if (size < 1536) {
            SetLastError(ERROR_NEGATIVE_SEEK);
            return 0;
        }
        position = lseek(file, static_cast<off_t>(size - 1536), SEEK_SET);
        if (position != static_cast<off_t>(size - 1536)) {
            if (position < 0) SetLastError(win32::ErrorFromErrno(errno));
            return 0;
        }
        return 1;
    }
    // Counted from the end the file itself reports. With fewer than 1536 bytes the position would
    // be negative, so lseek fails and its errno becomes the last error.
    position = lseek(file, -1536, SEEK_END);
    if (position < 0) {
        SetLastError(win32::ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}
