/*
 * One process-wide function pointer carries the wizard settings; applying them does nothing while
 * it or the wizard is null.
 */
#include "components/app/driver_wizard_setup.h"

namespace {
DriverWizardSetup g_setup = nullptr;
} // namespace

DriverWizardSetup SetDriverWizardSetup(DriverWizardSetup setup) {
    DriverWizardSetup previous = g_setup;
    g_setup = setup;
    return previous;
}

void ApplyDriverWizardSetup(CBaseSheet* wizard, int mode, bool endProcess) {
    if (g_setup && wizard) g_setup(wizard, mode, endProcess);
}
