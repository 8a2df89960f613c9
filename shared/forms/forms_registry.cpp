#include "shared/forms/forms_registry.h"

#include "resources/HVRes/hvres_ids.h"
#include "shared/sheets/base_sheet.h"

#include <cstring>
#include <strings.h>

namespace {
// What a form opens before its sheet class is built into the library.
class CPlaceholderPage : public CPropertyPage {
public:
    CPlaceholderPage() : CPropertyPage(IDD_HV_PLACEHOLDER_PAGE) {}
};

class CPlaceholderSheet : public CBaseSheet {
public:
    CPlaceholderSheet(const FormEntry* entry, CWnd* parent) : CBaseSheet(entry->m_szCaption, parent, 0), entry_(entry) {}
    const FormEntry* GetFormEntry() const override { return entry_; }
    BOOL AddPages() override {
        AddSheetPage(&page_);
        return TRUE;
    }

private:
    const FormEntry* entry_;
    CPlaceholderPage page_;
};

template <int N> CBaseSheet* CreatePlaceholder(CWnd* parent);

struct FormRow {
    const char* name;
    const char* caption;
    BOOL wizard;
    UINT watermark;
    UINT header;
};
constexpr FormRow kForms[8] = {
    {"CDiskCreatorWizard", "Disk Creation Wizard", TRUE, IDB_WATERMARK_DISKCREATOR, IDB_WIZARD_HEADER},
    {"CInstallDriverWizard", "Driver Setup Wizard", TRUE, IDB_WATERMARK_DRIVER, IDB_WIZARD_HEADER},
    {"CDiskMountWizard", "Disk Mount Wizard", TRUE, IDB_WATERMARK_DISKMOUNT, IDB_WIZARD_HEADER},
    {"CDiskProfileSheet", "Halvorn Profile", FALSE, 0, 0},
    {"CShredOptionSheet", "Shredder Profile", FALSE, 0, 0},
    {"CCleanupSheet", "Internet Cleanup Manager", FALSE, 0, 0},
    {"CShredWizard", "Pentrel Shredder Wizard", TRUE, IDB_WATERMARK_SHREDDER, IDB_WIZARD_HEADER},
    {"CSmartCertSheet", "Certificate Manager", FALSE, 0, 0},
};

FormEntry& BaseEntry() {
    static FormEntry entry("CBaseSheet", &CBaseSheet::CreateBaseSheet, nullptr, "Brevolt", FALSE, 0, 0);
    return entry;
}

FormEntry* Entries() {
    static FormEntry entries[8] = {
        {kForms[0].name, &CreatePlaceholder<0>, &BaseEntry(), kForms[0].caption, kForms[0].wizard, kForms[0].watermark, kForms[0].header},
        {kForms[1].name, &CreatePlaceholder<1>, &BaseEntry(), kForms[1].caption, kForms[1].wizard, kForms[1].watermark, kForms[1].header},
        {kForms[2].name, &CreatePlaceholder<2>, &BaseEntry(), kForms[2].caption, kForms[2].wizard, kForms[2].watermark, kForms[2].header},
        {kForms[3].name, &CreatePlaceholder<3>, &BaseEntry(), kForms[3].caption, kForms[3].wizard, kForms[3].watermark, kForms[3].header},
        {kForms[4].name, &CreatePlaceholder<4>, &BaseEntry(), kForms[4].caption, kForms[4].wizard, kForms[4].watermark, kForms[4].header},
        {kForms[5].name, &CreatePlaceholder<5>, &BaseEntry(), kForms[5].caption, kForms[5].wizard, kForms[5].watermark, kForms[5].header},
        {kForms[6].name, &CreatePlaceholder<6>, &BaseEntry(), kForms[6].caption, kForms[6].wizard, kForms[6].watermark, kForms[6].header},
        {kForms[7].name, &CreatePlaceholder<7>, &BaseEntry(), kForms[7].caption, kForms[7].wizard, kForms[7].watermark, kForms[7].header},
    };
    return entries;
}

template <int N> CBaseSheet* CreatePlaceholder(CWnd* parent) { return new CPlaceholderSheet(&Entries()[N], parent); }

FormsRegistry& RegistryObject() {
    static FormsRegistry registry;
    return registry;
}
} // namespace

FormEntry::FormEntry() = default;

FormEntry::FormEntry(const char* name, FormCreateFunction create, const FormEntry* base, const char* caption,
                     BOOL wizard, UINT watermark_id, UINT header_id)
    : m_pszName(name), m_pfnCreate(create), m_pBaseEntry(base), m_nWatermarkId(watermark_id), m_nHeaderId(header_id),
      m_bWizard(static_cast<BYTE>(wizard != 0)) {
    SetCaption(caption);
}

FormEntry::~FormEntry() = default;

void FormEntry::SetCaption(const char* caption) {
    strncpy(m_szCaption, caption ? caption : "", sizeof m_szCaption - 1);
    m_szCaption[sizeof m_szCaption - 1] = 0;
}

CBaseSheet* FormEntry::CreateSheet(CWnd* parent) const {
    CBaseSheet* sheet = nullptr;
    try {
        if (!m_pfnCreate) return nullptr;
        sheet = m_pfnCreate(parent);
        if (!sheet) return nullptr;
        if (!m_bWizard) {
            sheet->Construct(m_szCaption, parent, 0);
            return sheet;
        }
        if ((m_nWatermarkId && !sheet->m_bmpWatermark.LoadBitmap(m_nWatermarkId)) ||
            (m_nHeaderId && !sheet->m_bmpHeader.LoadBitmap(m_nHeaderId))) {
            delete sheet;
            return nullptr;
        }
        sheet->Construct(m_szCaption, parent, 0, sheet->m_bmpWatermark.GetSafeHandle(), nullptr,
                         sheet->m_bmpHeader.GetSafeHandle());
        sheet->SetWizardMode();
        sheet->m_psh.dwFlags |= PSH_WIZARD97 | PSH_HASHELP;
        sheet->m_psh.hInstance = AfxGetResourceHandle();
        sheet->m_psh.pszCaption = m_szCaption;
        sheet->AddPages();
        sheet->OnPagesAdded();
        return sheet;
    } catch (...) {
        delete sheet;
        return nullptr;
    }
}

const FormEntry* FormsRegistry::GetAt(int index) const {
    return index >= 0 && index < GetCount() ? m_entries[static_cast<size_t>(index)] : nullptr;
}

FormsRegistry& GetFormsRegistry() {
    FormsRegistry& r = RegistryObject();
    if (!r.m_bFilled) {
        r.m_entries.clear();
        for (int i = 0; i < 8; ++i) r.m_entries.push_back(&Entries()[i]);
        r.m_bFilled = true;
    }
    return r;
}

void ResetFormsRegistry() {
    FormsRegistry& r = RegistryObject();
    r.m_entries.clear();
    r.m_entries.shrink_to_fit();
    r.m_entries.reserve(10);
    r.m_bFilled = false;
}

const FormEntry& BaseSheetFormEntry() { return BaseEntry(); }

FormEntry* FindFormEntry(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, BaseEntry().m_pszName) == 0) return &BaseEntry();
    for (int i = 0; i < 8; ++i)
        if (strcasecmp(name, Entries()[i].m_pszName) == 0) return &Entries()[i];
    return nullptr;
}

FormCreateFunction InstallFormFactory(const char* name, FormCreateFunction create) {
    FormEntry* e = FindFormEntry(name);
    if (!e || e == &BaseEntry()) return nullptr;
    FormCreateFunction old = e->m_pfnCreate;
    e->m_pfnCreate = create;
    return old;
}

BOOL CFormsObjectProvider::CreateForm(LPCTSTR name, CWnd* parent, CBaseSheet** sheet) {
    if (!sheet) return FALSE;
    *sheet = nullptr;
    if (!name) return FALSE;
    const FormsRegistry& r = GetFormsRegistry();
    for (int i = 0; i < r.GetCount(); ++i) {
        if (strcasecmp(r.GetAt(i)->m_pszName, name) == 0) {
            *sheet = r.GetAt(i)->CreateSheet(parent);
            break;
        }
    }
    return *sheet != nullptr;
}
