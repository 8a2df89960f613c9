/*
 * Supplies the fixed table of forms and sheet behaviours that the application object passes to
 * ConfigureSheetBase while loading.
 */
#include "components/app/components_forms.h"

#include "resources/HVRes/hvres_ids.h"

namespace hv::components {

const SheetBaseConfiguration& ComponentsSheetBase() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Wizard rows carry TRUE with watermark and header bitmaps; the plain sheets carry
    // FALSE and zeros.
    static const SheetBaseConfiguration configuration{
        {
            {"CDiskCreatorWizard", "Disk Creation Wizard", TRUE, IDB_WATERMARK_DISKCREATOR, IDB_WIZARD_HEADER},
            {"CInstallDriverWizard", "Driver Setup Wizard", TRUE, IDB_WATERMARK_DRIVER, IDB_WIZARD_HEADER},
            {"CDiskMountWizard", "Disk Mount Wizard", TRUE, IDB_WATERMARK_DISKMOUNT, IDB_WIZARD_HEADER},
            {"CDiskProfileSheet", "Halvorn Profile", FALSE, 0, 0},
            {"CSmartCertSheet", "Certificate Manager", FALSE, 0, 0},
            {"CDriverConfigSheet", "Configuration Manager", FALSE, 0, 0},
        },
        PSH_WIZARD97 | PSH_WIZARD | PSH_HASHELP,
        /*page_up_honours_page_keys=*/true,
        /*tab_image_is_index=*/true,
        /*edition_members=*/false,
        /*placeholders=*/false,
    };
    return configuration;
}

} // namespace hv::components
