// Binds the volume core's messages and cursors to the user interface: messages become
// the platform's message boxes (texts by number from the resource library, else the
// caller's own), cursors the application's override cursor.
#pragma once

void BindVolumeUserInterface();
void UnbindVolumeUserInterface();
