// The components library's texts of the messages its driver clients (ours and the legacy
// driver's) show: the texts these messages speak with in every shipped module.
#include "volume/client/driver_client.h"

namespace {
// One row of the table: a message id and the text that goes with it. The id is the number that
// callers also pass to ShowVolumeMessage, so changing it here cuts the text off from the places
// that ask for it.
struct Text {
    unsigned id;
    // Points to a string literal, so it stays valid for the whole run and nobody frees it. Two of
    // the texts, 25027 with %d and 25056 with %s, are patterns that ShowMountErrorMessage fills in
    // through FormatMessageText before they are shown; the others hold no placeholder.
    const char* text;
};
// The rows need no order, and they are not strictly sorted (25064 stands after 25068), because the
// lookup goes through them one by one. An id should appear once: of two rows with the same id the
// second would never be found. The rows for 25027 and 25056 have to stay, since
// ShowMountErrorMessage turns this table's answer into a std::string when the resource text is
// empty, and a null pointer cannot be turned into one.
constexpr Text kTexts[] = {
    {8, "Some volumes contain files or folders being\nused by applications or system.\n\nForce dismount?"},
    {25007, "Out of memory."},
    {25008, "The program's window classes could not be registered."},
    {25014, "No partition or floppy drive was found."},
    {25015, "The Halvorn service is not installed, and you have no right to install it."},
    {25016, "The Halvorn service is stopped, and you have no right to start it."},
    {25017, "The program's instance lock could not be created."},
    {25018, "Halvorn is already running."},
    {25021, "The device/partition is in use by another program.\n\nMount it without exclusive access?"},
    {25022, "The container's file times could not be restored."},
    {25023, "Formatting the new volume with NTFS failed."},
    {25024, "Incorrect password or not a Halvorn volume."},
    {25025, "The volume contains files or folders that are being used by applications or the system."},
    {25026, "Invalid drive letter."},
    {25027, "Unknown error (%d)."},
    {25028, "No volume is mounted on this drive."},
    {25029, "The container is too small, or the hidden volume does not fit in it."},
    {25030, "The container file is compressed by the file system; volumes cannot be mounted from compressed "
            "files."},
    {25032, "The volume could not be locked for dismounting: files or folders on it are still in use."},
    {25042, "The container could not be written."},
    {25043, "The container could not be read."},
    {25044, "A position in the container could not be reached."},
    {25045, "The new volume header could not be written completely."},
    {25047, "The version of the operating system could not be determined."},
    {25048, "The volume header is damaged."},
    {25049, "No free drive letter is available for formatting the new volume."},
    {25050, "The volume uses an encryption algorithm that the driver does not support."},
    {25051, "The new volume could not be mounted for formatting."},
    {25052, "The device is not ready."},
    {25053, "The volume is read-only."},
    {25054, "The driver refused the request."},
    {25055, "The driver does not support this operation."},
    {25056, "Incompatible driver version (this program needs %s)."},
    {25062, "Caps Lock is on. Passwords are case-sensitive."},
    {25063, "Volume is already mounted."},
    {25066, "The container's file times could not be read; they will not be restored afterwards."},
    {25067, "The host file's times could not be read; they will not be restored after the hidden volume is "
            "created."},
    {25068, "The host file's times could not be restored."},
    {25064, "Error: Cannot mount volume. Device/partition is already in use.\nAttempt to mount without exclusive "
            "access failed as well."},
    {25069, "WARNING: Device/partition is already in use!\n\nIgnoring this can cause undesired results including "
            "system instability.\nAll applications that might be using the device/partition should be closed\n"
            "before mounting the volume.\n\nContinue with mounting?"},
    {25071, "Error: Cannot mount volume. The host file is in use by another program."},
    {25072, "The volume could not be dismounted: files or folders on it are still in use.\n\nForce dismount?"},
    {25073, "The host file is in use by another program.\n\nMount it without exclusive access?"},
    {25074, "The volume could not be dismounted."},
    {25080, "The device is in use by another program. Writing the new volume to it can damage that "
            "program's data.\n\nContinue?"},
    {25081, "The driver file \"marrowin.sys\" is not in the program's folder: the Halvorn service cannot be "
            "installed."},
    {25082, "The Halvorn service is not running, and you have no right to install it.\n\nStart the driver "
            "service as an administrator (sudo hv-driver-service start), then try again."},
    {25111, "The new volume could not be mounted for formatting.\n\nNote: Caps Lock is on. Passwords are "
            "case-sensitive."},
    {25118, "Incorrect password or not a Halvorn volume.\n\nNote: Caps Lock is on. Passwords are case-sensitive."},
    {25119, "Error: Cannot mount volume. The host file is already in use.\nAttempt to mount without exclusive "
            "access failed as well."},
    {25121, "WARNING: The host file is already in use!\n\nIgnoring this can cause undesired results including "
            "system instability.\nAll applications that might be using the host file should be closed\nbefore "
            "mounting the volume.\n\nContinue with mounting?"},
    {25122, "Disk Dismount Failed"},
    {25126, "The file system on the volume is damaged and was not mounted. This happens when the volume was "
            "not dismounted cleanly, for example when the computer stopped while it was being written to.\n\n"
            "Repair the file system now and mount the volume?"},
};
} // namespace

// Finds the text of a message id for the driver client, whose Message helper hands the result to
// ShowVolumeMessage together with the id. The pointer is to static storage: the caller may keep it
// but must not free or change it.
const char* DriverClientMessageText(unsigned id) {
    // The first row with the id ends the scan. For 25064 it passes 25068 and stops at the row
    // after it.
    for (const Text& t : kTexts)
        if (t.id == id) return t.text;
    // An id with no row, 0 among them, gives null rather than an empty string, so a caller has to
    // test the result before using it as text, unless the id is known to be in the table.
    return nullptr;
}
