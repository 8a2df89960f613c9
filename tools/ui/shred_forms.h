// The shredding tools' forms and commands, for the UI extension library to wire into its
// start-up and exports.
#pragma once

#include "platform/ui/ui.h"

// Installs the create functions of "CShredWizard" and "CShredOptionSheet" into the forms
// registry (the library calls it when it starts, after choosing its sheet base).
void InstallShredderForms();

// Runs a form by name like the application's form runner: through the application object
// when it is the suite's, else directly through the forms registry.
void RunShredderForm(const char* name, BYTE wizard, BYTE showHelp, BYTE noSystemMenu);

// The unused-space command: the drive dialog, then the sibling shredder on the chosen drive
// ("Vornash" "-disk" <root>); Cancel starts nothing. Stores 0 through `out` (the export's
// out value is always 0). TRUE when the shredder was started.
BOOL ShredUnusedSpaceCommand(int* out);
