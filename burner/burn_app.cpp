/*
 * Turns the command line into toolkit settings and runs the main dialog as the whole program.
 * ApplyArguments only touches the toolkit's list of pseudo drives and its scan setting, which the
 * dialog later sees through the device list. InitInstance blocks in the dialog until it is closed.
 */
#include "burner/burn_app.h"

#include "burner/burn_dlg.h"
#include "burner/burner_resources.h"
#include "platform/burn/burn_toolkit.h"

#include <filesystem>

BOOL CBurnApp::InitInstance() {
    hv::burner::RegisterBurnerResources();
    {
        // The inner scope destroys the dialog before ResetToolkit runs, because its destructor
        // still unregisters callbacks with the toolkit.
        CBurnDlg dlg(nullptr);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }
    hv::burn::ResetToolkit();
    // FALSE tells the framework not to start a message loop.
    return FALSE;
}

namespace hv::burner {

bool ApplyArguments(const std::vector<std::string>& args, std::string* error) {
    bool scan = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-scan") {
            scan = false;
        } else if (a == "--drive" || a == "--cd-drive") {
            if (i + 1 >= args.size()) {
                *error = a + " needs an image file";
                return false;
            }
            std::error_code ec;
            std::string path = std::filesystem::absolute(args[++i], ec).lexically_normal().string();
            uint32_t caps =
                a == "--cd-drive" ? uint32_t(hv::burn::BS_CAP_WRITE_CDR | hv::burn::BS_CAP_WRITE_CDRW) : 0;
            if (ec || hv::burn::AddPseudoDrive(path, caps) != 0) {
                *error = "not a usable image file: " + args[i];
                return false;
            }
        } else {
            *error = "unknown argument: " + a;
            return false;
        }
    }
    hv::burn::SetScanRealDrives(scan);
    return true;
}

} // namespace hv::burner
