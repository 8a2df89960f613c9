// Forms created by name: one static entry per sheet class, the registry of the forms that
// can be opened by name, and the provider that builds a sheet from its name.
//
// Each library that carries this code chooses, when it starts, its sheet-base
// configuration: its forms (names, order, captions, bitmaps) and the few behaviours in
// which its sheet base differs. Without a choice the registry holds the UI extension
// library's eight forms.
#pragma once

#include "platform/ui/ui.h"

#include <vector>

class CBaseSheet;
typedef CBaseSheet* (*FormCreateFunction)(CWnd* parent);

class FormEntry {
public:
    FormEntry();
    FormEntry(const char* name, FormCreateFunction create, const FormEntry* base, const char* caption, BOOL wizard,
              UINT watermark_id, UINT header_id);
    virtual ~FormEntry();

    CString GetCaption() const { return m_szCaption; }
    void SetCaption(const char* caption);
    // Creates the sheet: for a wizard with its bitmaps and pages; nullptr on failure.
    CBaseSheet* CreateSheet(CWnd* parent) const;

    const char* m_pszName = nullptr;
    FormCreateFunction m_pfnCreate = nullptr;
    const FormEntry* m_pBaseEntry = nullptr;
    char m_szCaption[255] = {};
    UINT m_nWatermarkId = 0;
    UINT m_nHeaderId = 0;
    BYTE m_bWizard = FALSE;
};

// One form of a library's registry.
struct FormDefinition {
    const char* name;
    const char* caption;
    BOOL wizard;
    UINT watermark_id;
    UINT header_id;
};

struct SheetBaseConfiguration {
    std::vector<FormDefinition> forms; // in registry order, at most kMaxForms
    DWORD wizard_flags = 0;            // added to a wizard form's sheet flags
    bool page_up_honours_page_keys = false;
    bool tab_image_is_index = false;   // UpdateTabTitles: image i on tab i, always
    bool edition_members = true;       // the sheet carries the edition texts
    bool placeholders = true;          // a form whose class is not installed opens a placeholder
};
inline constexpr int kMaxForms = 10;

// The UI extension library's configuration (the default) and the one in force.
const SheetBaseConfiguration& UiExtensionSheetBase();
const SheetBaseConfiguration& CurrentSheetBase();
// Chooses the configuration: the entries are made anew from it (create functions installed
// before are dropped) and the registry is filled again at the next lookup. A library calls
// it once, when it starts, before any form is looked up.
void ConfigureSheetBase(const SheetBaseConfiguration& configuration);

class FormsRegistry {
public:
    FormsRegistry() { m_entries.reserve(10); }
    int GetCount() const { return static_cast<int>(m_entries.size()); }
    const FormEntry* GetAt(int index) const;
    std::vector<const FormEntry*> m_entries;
    bool m_bFilled = false;
};

// Fills the registry on first use (and after a reset) and returns it.
FormsRegistry& GetFormsRegistry();
// Empties the registry and clears its filled flag; the next lookup fills it again.
void ResetFormsRegistry();
// The "CBaseSheet" entry: the base of every form, not in the registry.
const FormEntry& BaseSheetFormEntry();
// A registered form's entry by name (ignoring case), also "CBaseSheet"; nullptr if none.
FormEntry* FindFormEntry(const char* name);
// The sheet classes install their create functions here when their library starts;
// until then a form opens a placeholder sheet, or makes nothing where the configuration
// has no placeholders. Returns the previous function.
FormCreateFunction InstallFormFactory(const char* name, FormCreateFunction create);

class CFormsObjectProvider : public CCmdTarget {
public:
    ~CFormsObjectProvider() override = default;
    // *sheet is set to the new sheet (the caller owns it) or nullptr; TRUE when one was made.
    virtual BOOL CreateForm(LPCTSTR name, CWnd* parent, CBaseSheet** sheet);
};
