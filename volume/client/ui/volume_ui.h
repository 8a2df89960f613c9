// Binds the volume core's messages and cursors to the user interface: messages become
// the platform's message boxes (texts by number from the resource library, else the
// caller's own), cursors the application's override cursor; the random pool's input hooks
// become the application's event filter (the pool feeds on the user's mouse and keys).
//
// Each module (program or shared library) carries its own copy of the volume core, so each
// binds its own copy: a program in main, a library when it starts (and unbinds when it is
// unloaded). Binding nests: the copy is unbound when every Bind has had its Unbind.
#pragma once

void BindVolumeUserInterface();
void UnbindVolumeUserInterface();
