// The suite's prompt for a token's PIN or a key file's passphrase: what is asked for, a
// masked entry, OK and Cancel, and a warning line when the token's PIN count is low or one
// more wrong PIN locks it.
#pragma once

#include "platform/certstore/certstore.h"

#include <string>

// Shows the dialog modally; true with the typed text on OK, false on Cancel or without a
// QApplication. The text typed is wiped from the dialog before it closes.
bool AskForSecretInDialog(const hv::certstore::SecretRequest& request, std::string& secret);
// The texts the dialog shows for a request (the warning is empty when there is none).
std::string SecretPromptText(const hv::certstore::SecretRequest& request);
std::string SecretPromptWarning(const hv::certstore::SecretRequest& request);
