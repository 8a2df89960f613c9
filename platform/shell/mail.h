// A new message in the user's mail program, with files attached, through xdg-email (started
// with an argument vector, never through a shell). The program is looked up once and kept;
// a failed look-up is tried again on the next call.
#pragma once

#include "platform/win32/win32.h"

#include <string>
#include <vector>

namespace hv::shell {

// How long a composer may run before it counts as started (a mail program that stays open).
constexpr DWORD kMailComposerWaitMs = 5000;

// The arguments xdg-email gets: "--attach" and the path for each file, in order; none for
// an empty message.
std::vector<std::string> MailComposerArguments(const std::vector<std::string>& attachments);

// Opens the composer. TRUE when xdg-email ended with status 0 or was still running at the
// limit; FALSE for any other status or when there is no xdg-email. Blocks the caller.
BOOL ComposeMail(const std::vector<std::string>& attachments, DWORD wait_ms = kMailComposerWaitMs);

// Forgets the program found, so the next call looks again (tests change PATH).
void ForgetMailComposer();

} // namespace hv::shell
