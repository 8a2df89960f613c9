// Opens the user's mail program with a new message, empty or with files attached, and
// lets the user address and send it there. The application's windows are disabled and the
// wait cursor shows while the mail program starts; the event loop keeps running.
#pragma once

#include "platform/ui/cstring.h"

#include <string>
#include <vector>

struct MailAttachment {
    std::string path; // absolute
    CString name;     // the name the message would show
};

class CMailSender {
public:
    virtual ~CMailSender() = default;

    // TRUE when the mail program started (or is still starting at the limit).
    BOOL SendMail();
    // The file's name without its extension is the attachment's name.
    BOOL SendFile(LPCTSTR path);
    // Each file's name with its extension, in array order.
    BOOL SendFiles(const CStringArray& paths);

    // The attachment list of SendFile (with_extension false) or SendFiles (true); relative
    // paths are taken from the current folder.
    static std::vector<MailAttachment> BuildAttachments(const CStringArray& paths, bool with_extension);

private:
    BOOL Send(const std::vector<MailAttachment>& attachments);
};

// A message box with the warning icon showing LoadWarningText(id).
void ShowWarning(UINT id);
// No warning texts exist: always empty.
CString LoadWarningText(UINT id);

// A class kept for its place: it does nothing.
class CPlaceholder {
public:
    CPlaceholder() = default;
    explicit CPlaceholder(int) {}
    virtual ~CPlaceholder() = default;
    virtual void Take(int) {}
};
