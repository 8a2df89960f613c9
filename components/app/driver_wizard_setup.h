// The driver setup wizard's own settings, which the exports InstallNewDriverWizard and
// UninstallNewDriverWizard hand over before it runs: the mode (0 install, 1 uninstall) and
// the end-process flag. The wizard's class knows where they go in it and installs the
// function that puts them there (its sheet is made by the form "CInstallDriverWizard").
#pragma once

class CBaseSheet;

using DriverWizardSetup = void (*)(CBaseSheet* wizard, int mode, bool endProcess);
// Installs the function (nullptr: none); returns the previous one.
DriverWizardSetup SetDriverWizardSetup(DriverWizardSetup setup);
// Hands the settings to the installed function (nothing without one).
void ApplyDriverWizardSetup(CBaseSheet* wizard, int mode, bool endProcess);
