/*
 * Builds property sheets from their class names. A configuration is turned into a fixed array of
 * entries, the registry keeps pointers to those in use, and CreateForm looks a name up there and
 * lets the entry build its sheet. The array, the base entry and the registry are function-local
 * statics made on first use, so other static objects can call in during start-up. A configuration
 * has to be chosen before create functions are installed, because choosing one rewrites the whole
 * array.
 */
#include "shared/forms/forms_registry.h"

#include "resources/HVRes/hvres_ids.h"
#include "shared/sheets/base_sheet.h"

#include <array>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <utility>

namespace {
// What a form opens before its sheet class is built into the library.
class CPlaceholderPage : public CPropertyPage {
public:
    CPlaceholderPage() : CPropertyPage(IDD_HV_PLACEHOLDER_PAGE) {}
};

class CPlaceholderSheet : public CBaseSheet {
public:
    // The base class is constructed before entry_, so the caption comes from the parameter and not
    // from the member.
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

struct Forms {
    SheetBaseConfiguration configuration;
    FormEntry entries[kMaxForms];
    int count = 0;
};

Forms& TheForms();

// A create function receives only the parent, so the slot number is a template argument:
// CreatePlaceholder<3> opens whatever form sits in entries[3] at the time of the call.
template <int N> CBaseSheet* CreatePlaceholder(CWnd* parent) {
    return new CPlaceholderSheet(&TheForms().entries[N], parent);
}
template <int... N>
constexpr std::array<FormCreateFunction, kMaxForms> PlaceholderTable(std::integer_sequence<int, N...>) {
    return {&CreatePlaceholder<N>...};
}
constexpr std::array<FormCreateFunction, kMaxForms> kPlaceholders =
    PlaceholderTable(std::make_integer_sequence<int, kMaxForms>{});

FormEntry& BaseEntry() {
    static FormEntry entry("CBaseSheet", &CBaseSheet::CreateBaseSheet, nullptr, "Brevolt", FALSE, 0, 0);
    return entry;
}

// Names stay pointers to the configuration's strings, which must therefore outlive the entries;
// captions are copied into each entry.
void MakeEntries(Forms& f, const SheetBaseConfiguration& configuration) {
    f.configuration = configuration;
    // Only the copy is cut: of 12 forms given, the first 10 stay and count becomes 10.
    if (f.configuration.forms.size() > static_cast<size_t>(kMaxForms)) f.configuration.forms.resize(kMaxForms);
    f.count = static_cast<int>(f.configuration.forms.size());
    for (int i = 0; i < kMaxForms; ++i) {
        if (i < f.count) {
            const FormDefinition& d = f.configuration.forms[static_cast<size_t>(i)];
            f.entries[i] = FormEntry(d.name, f.configuration.placeholders ? kPlaceholders[static_cast<size_t>(i)] : nullptr,
                                     &BaseEntry(), d.caption, d.wizard, d.watermark_id, d.header_id);
        } else {
            // Clears what a longer configuration left in this slot. The name is now null, so
            // searches must stop at count.
            f.entries[i] = FormEntry();
        }
    }
}

Forms& TheForms() {
    // MakeEntries runs inside this initialiser, so it must not call TheForms itself; it takes the
    // array as a parameter for that reason.
    static Forms forms = [] {
        Forms f;
        MakeEntries(f, UiExtensionSheetBase());
        return f;
    }();
    return forms;
}

// The first filling happens once even when two threads look up at the same time.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

FormsRegistry& RegistryObject() {
    static FormsRegistry registry;
    return registry;
}
} // namespace

FormEntry::FormEntry() = default;

// The wizard flag is compared with 0 before it is narrowed to a BYTE; a plain cast would turn a
// BOOL of 256 into 0.
FormEntry::FormEntry(const char* name, FormCreateFunction create, const FormEntry* base, const char* caption,
                     BOOL wizard, UINT watermark_id, UINT header_id)
    : m_pszName(name), m_pfnCreate(create), m_pBaseEntry(base), m_nWatermarkId(watermark_id), m_nHeaderId(header_id),
      m_bWizard(static_cast<BYTE>(wizard != 0)) {
    SetCaption(caption);
}

FormEntry::~FormEntry() = default;

void FormEntry::SetCaption(const char* caption) {
    strncpy(m_szCaption, caption ? caption : "", sizeof m_szCaption - 1);
    // strncpy writes no terminator when the text fills the space, so at most 254 characters are
    // kept and the last byte is set here.
    m_szCaption[sizeof m_szCaption - 1] = 0;
}

CBaseSheet* FormEntry::CreateSheet(CWnd* parent) const {
    CBaseSheet* sheet = nullptr;
    // The sheet pointer is declared outside the try block so that the handler can delete a
    // half-prepared sheet; deleting nullptr does nothing.
    try {
        if (!m_pfnCreate) return nullptr;
        sheet = m_pfnCreate(parent);
        if (!sheet) return nullptr;
        if (!m_bWizard) {
            sheet->Construct(m_szCaption, parent, 0);
            return sheet;
        }
        // The bitmaps are loaded first because Construct takes their handles. An id of 0 means no
        // bitmap and is not an error.
        if ((m_nWatermarkId && !sheet->m_bmpWatermark.LoadBitmap(m_nWatermarkId)) ||
            (m_nHeaderId && !sheet->m_bmpHeader.LoadBitmap(m_nHeaderId))) {
            delete sheet;
            return nullptr;
        }
        sheet->Construct(m_szCaption, parent, 0, sheet->m_bmpWatermark.GetSafeHandle(), nullptr,
                         sheet->m_bmpHeader.GetSafeHandle());
        sheet->SetWizardMode();
        sheet->m_psh.dwFlags |= CurrentSheetBase().wizard_flags;
        sheet->m_psh.hInstance = AfxGetResourceHandle();
        // Points into this entry, not at a copy, so the entry must outlive the sheet.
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
    std::lock_guard<std::mutex> hold(RegistryLock());
    if (!r.m_bFilled) {
        Forms& f = TheForms();
        r.m_entries.clear();
        // The pointers stay valid when the configuration changes, since entries are rewritten in
        // place, but they then describe the new forms.
        for (int i = 0; i < f.count; ++i) r.m_entries.push_back(&f.entries[i]);
        r.m_bFilled = true;
    }
    return r;
}

// Leaves the entries alone, so create functions installed earlier survive a reset, unlike a call
// to ConfigureSheetBase.
void ResetFormsRegistry() {
    FormsRegistry& r = RegistryObject();
    std::lock_guard<std::mutex> hold(RegistryLock());
    r.m_entries.clear();
    r.m_entries.shrink_to_fit();
    r.m_entries.reserve(10);
    r.m_bFilled = false;
}

const FormEntry& BaseSheetFormEntry() { return BaseEntry(); }

FormEntry* FindFormEntry(const char* name) {
    if (!name) return nullptr;
    // Tested first, so a registered form of the same name would not be found.
    if (strcasecmp(name, BaseEntry().m_pszName) == 0) return &BaseEntry();
    Forms& f = TheForms();
    for (int i = 0; i < f.count; ++i)
        if (strcasecmp(name, f.entries[i].m_pszName) == 0) return &f.entries[i];
    return nullptr;
}

const SheetBaseConfiguration& UiExtensionSheetBase() {
    // The values are matched to the members by position, so a member added in the middle of the
    // structure shifts those after it.
    static const SheetBaseConfiguration configuration{
        {
            {"CDiskCreatorWizard", "Disk Creation Wizard", TRUE, IDB_WATERMARK_DISKCREATOR, IDB_WIZARD_HEADER},
            {"CInstallDriverWizard", "Driver Setup Wizard", TRUE, IDB_WATERMARK_DRIVER, IDB_WIZARD_HEADER},
            {"CDiskMountWizard", "Disk Mount Wizard", TRUE, IDB_WATERMARK_DISKMOUNT, IDB_WIZARD_HEADER},
            {"CDiskProfileSheet", "Halvorn Profile", FALSE, 0, 0},
            {"CShredOptionSheet", "Shredder Profile", FALSE, 0, 0},
            {"CCleanupSheet", "Internet Cleanup Manager", FALSE, 0, 0},
            {"CShredWizard", "Pentrel Shredder Wizard", TRUE, IDB_WATERMARK_SHREDDER, IDB_WIZARD_HEADER},
            {"CSmartCertSheet", "Certificate Manager", FALSE, 0, 0},
        },
        PSH_WIZARD97 | PSH_HASHELP,
        false,
        false,
        true,
        true,
    };
    return configuration;
}

const SheetBaseConfiguration& CurrentSheetBase() { return TheForms().configuration; }

void ConfigureSheetBase(const SheetBaseConfiguration& configuration) {
    {
        std::lock_guard<std::mutex> hold(RegistryLock());
        MakeEntries(TheForms(), configuration);
    }
    // Called after the block above has released the lock: it takes the same mutex, which one
    // thread cannot lock twice.
    ResetFormsRegistry();
}

FormCreateFunction InstallFormFactory(const char* name, FormCreateFunction create) {
    FormEntry* e = FindFormEntry(name);
    // The base entry keeps its own create function. A nullptr result can mean a refusal or simply
    // that no function was set before.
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
            // The first match ends the search even when its sheet could not be made.
            break;
        }
    }
    return *sheet != nullptr;
}
