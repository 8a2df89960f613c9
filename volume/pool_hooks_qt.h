// The random pool's mouse and keyboard hooks on a Qt application: an application event
// filter that feeds every mouse and key event to the pool and never consumes one. A program
// (or library) registers it when it binds the volume core's user interface; the pool installs
// it only when a QCoreApplication exists.
#pragma once

// Registers the Qt hook installer (calling it again is harmless). Returns true when it is
// registered.
bool RegisterQtPoolHooks();
