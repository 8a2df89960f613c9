/*
 * Shows the user's saved smartcard certificate on a property page, lets them pick or delete it,
 * and searches for one on an inserted card. The settings feed the page's members in OnInitDialog,
 * and OnSetActive then decides between importing the saved certificate, searching the card and
 * only drawing the list. The in-memory certificate list is the shared state: handlers change it,
 * FillProfileList redraws it, and OnApply writes its first entry back. Members and controls are
 * kept in step by UpdateData, so a member set in code must be pushed to the controls before a
 * handler that reads them back runs.
 */
#include "certificates/smartcard_pages.h"

#include "certificates/smartcard_settings.h"
#include "components/records/settings_records.h"
#include "shared/core/os_version.h"
#include "shared/core/security.h"
#include "shared/forms/forms_registry.h"

namespace {

// Notification codes are negative numbers held in an unsigned field, so this wraps to 4294966993,
// which is -303 as a signed value.
constexpr UINT kHeaderItemDoubleClick = 0u - 300u - 3u; // HDN_ITEMDBLCLICK
// The controls that smartcard use switches on and off (Delete stays as it is).
constexpr int kUseControls[] = {1033, 2003, 2009, 2014, 1043};

// Callers that save load a fresh copy first and change only their own fields, so the other stored
// values survive the save.
CSmartcardOptions LoadSmartcardOptions() {
    CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
    options.Load();
    return options;
}

} // namespace

namespace hv::certpages {

// The automation text of the date, which follows the user's LC_TIME (the library's own form
// under C and POSIX).
std::string DateText(const CDateTime& date) {
    return date.IsValid() ? date.FormatVariant() : std::string();
}

// Library errors while reading names or dates leave this function, and the caller decides what the
// row becomes. Only an error in the validity check is absorbed here, as an invalid row that keeps
// its texts.
CertificateRow DescribeRow(const CPkiCertificate& cert) {
    CertificateRow row;
    row.issuedTo = cert.GetInfo(hv::certstore::kInfoSubjectSimpleName).ToString();
    row.issuedBy = cert.GetInfo(hv::certstore::kInfoIssuerSimpleName).ToString();
    row.validTo = DateText(cert.GetValidToDate());
    row.validFrom = DateText(cert.GetValidFromDate());
    try {
        CPkiCertificateStatus status = cert.IsValid();
        // The check flags have to be set before GetResult is asked, because they choose what the
        // result covers: here the dates and the signature.
        status.SetCheckFlag(hv::certstore::kCheckTimeValidity | hv::certstore::kCheckSignatureValidity);
        row.valid = status.GetResult() ? TRUE : FALSE;
    } catch (const _com_error&) {
        row.valid = FALSE;
    }
    return row;
}

void FillCertificateRows(CKeyDataList& list, const std::vector<CertificateRow>& rows,
                         const int (&widths)[4]) {
    // The list takes its data by column, so the rows are turned round here. Each row adds one
    // entry to all four columns and one image, which keeps index i the same certificate
    // throughout.
    std::vector<std::string> columns[4];
    std::vector<UINT> images;
    for (const CertificateRow& row : rows) {
        columns[0].push_back(row.issuedTo);
        columns[1].push_back(row.issuedBy);
        columns[2].push_back(row.validTo);
        columns[3].push_back(row.validFrom);
        images.push_back(2);
    }
    list.SetHeadings({"Issued To", "Issued By", "Valid To", "Valid From"});
    for (int c = 0; c < 4; ++c)
        list.SetColumnData(c, columns[c]);
    list.SetRowImages(images);
    list.BuildList();
    for (int c = 0; c < 4; ++c)
        list.SetColumnWidth(c, widths[c]);
    // Marks address rows by index, so they follow BuildList and use the order of the rows vector.
    for (size_t i = 0; i < rows.size(); ++i)
        list.SetItemMark(static_cast<int>(i), rows[i].valid, FALSE, FALSE);
}

} // namespace hv::certpages

// ---- the Smartcards page ------------------------------------------------------------------

CSmartcardProfile::CSmartcardProfile(BOOL policyKeySelector)
    : CPropertyPage(IDD_SMARTCARD_PROFILE), m_bPolicyKeySelector(policyKeySelector) {
    OnCommandId(1053, [this] { OnDeleteProfile(); });
    OnCommandId(1043, [this] { OnSelectDigitalId(); });
    OnCommandId(2014, [this] { OnViewCertificate(); });
    OnCommandId(1109, [this] { OnUseSmartcard(); });
    // Both radio buttons share one handler, since it reads the chosen index back through
    // DoDataExchange and need not know which was clicked.
    OnCommandId(2003, [this] { OnPassphraseQuality(); });
    OnCommandId(2009, [this] { OnPassphraseQuality(); });
}

CSmartcardProfile::~CSmartcardProfile() = default;

void CSmartcardProfile::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 1033, m_List);
    DDX_Check(dx, 1109, m_bUseSmartcard);
    // The value is the zero-based position of the checked button in the group that starts at 2003,
    // not a control ID.
    DDX_Radio(dx, 2003, m_nPassphraseQuality);
}

BOOL CSmartcardProfile::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_List.EnableFullRowDraw(TRUE);
    const CSmartcardOptions options = LoadSmartcardOptions();
    m_bUseSmartcard = static_cast<int>(options.m_bEnableSmartcard);
    m_nPassphraseQuality = static_cast<int>(options.m_PassphraseQuality);
    // Only the encoded bytes are kept here; they become a certificate object later, in
    // ImportSavedCertificate.
    m_SavedCert = options.m_SelectedSmartcardCert;
    UpdateData(FALSE);
    return TRUE;
}

// Appends without looking for duplicates, so callers first check that the list is empty. A failed
// import leaves it empty, which lets OnSetActive go on to search the card.
void CSmartcardProfile::ImportSavedCertificate() {
    try {
        CPkiCertificate saved;
        if (SUCCEEDED(saved.Import(m_SavedCert))) m_Certificates.push_back(saved);
    } catch (const _com_error&) {
    }
}

BOOL CSmartcardProfile::OnSetActive() {
    GeneralSettings general;
    general.Load();
    CSecurityPolicy policy = m_bPolicyKeySelector ? CSecurityPolicy(TRUE) : CSecurityPolicy();
    // A missing key keeps the right granted.
    if (policy.Read(FALSE)) EnablePageControls(this, policy.m_bHalvornProfile ? FALSE : TRUE);

    if (m_bLoginFlag || policy.m_bHalvornProfile) {
        if (m_SavedCert.GetLength() != 0 && m_Certificates.empty()) ImportSavedCertificate();
        // A search needs three things: no usable saved certificate, automatic detection switched
        // on, and smartcard use ticked.
        if (m_Certificates.empty() && general.m_bAutoDetectSmartCard && m_bUseSmartcard) {
            LoadCardCertificates();
            FillProfileList();
        } else if (!m_Certificates.empty()) {
            // The presence check runs in a temporary session that reads the saved settings, not
            // this page's list.
            if (IsProfileCardPresent()) {
                m_bUseSmartcard = 1;
                // Needed before OnUseSmartcard below, which reads the check box back and would
                // otherwise overwrite the 1 just set.
                UpdateData(FALSE);
            } else {
                AfxMessageBox(
                    "Halvorn has detected that selected smartcard profile contains a certificate which "
                    "is no longer loaded. This is normally when Smartcard or Token is not inserted. "
                    "Please make sure Smartcard or Token is inserted and selected certificate is "
                    "stored on it.",
                    MB_OK);
            }
            OnUseSmartcard();
            // OnUseSmartcard marks the page as modified; nothing was changed by the user here, so
            // the mark is taken back.
            SetModified(FALSE);
            CSmartcardOptions options = LoadSmartcardOptions();
            options.m_bEnableSmartcard = static_cast<DWORD>(m_bUseSmartcard);
            options.Save();
        } else {
            // Nothing to show: the empty list still gets its headings.
            FillProfileList();
        }
    } else {
        if (m_SavedCert.GetLength() != 0 && m_Certificates.empty()) ImportSavedCertificate();
        FillProfileList();
    }
    return CPropertyPage::OnSetActive();
}

BOOL CSmartcardProfile::OnKillActive() {
    return CPropertyPage::OnKillActive();
}

// Saves the page's state. An empty list forces smartcard use off, and a list still filled after
// OnUseSmartcard forces it on. Turning use off this way also keeps OnUseSmartcard from starting a
// card search, which would call back into this method.
BOOL CSmartcardProfile::OnApply() {
    if (m_Certificates.empty()) m_bUseSmartcard = 0;
    UpdateData(FALSE);
    OnUseSmartcard();
    if (!m_Certificates.empty()) {
        try {
            m_SavedCert = m_Certificates.front().Export(hv::certstore::kEncodeBinary);
        } catch (const _com_error&) {
            m_SavedCert.Free();
        }
        m_bUseSmartcard = 1;
    } else {
        m_SavedCert.Free();
    }
    CSmartcardOptions options = LoadSmartcardOptions();
    // With smartcard use off, only the enable flag changes; the stored certificate and passphrase
    // choice stay as they were.
    if (m_bUseSmartcard) {
        options.m_SelectedSmartcardCert = m_SavedCert;
        options.m_PassphraseQuality = static_cast<DWORD>(m_nPassphraseQuality);
    }
    options.m_bEnableSmartcard = static_cast<DWORD>(m_bUseSmartcard);
    options.Save();
    if (m_bLoginFlag) {
        // Opened by the login check: the sheet now closes with OK only.
        SetModified(FALSE);
        if (CPropertySheet* sheet = GetSheet(); sheet && sheet->m_hWnd)
            ::EnableWindow(::GetDlgItem(sheet->m_hWnd, IDCANCEL), FALSE);
    }
    return CPropertyPage::OnApply();
}

BOOL CSmartcardProfile::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->idFrom == 1033 && header->code == LVN_ITEMCHANGED) {
        OnItemChanged(header, result);
        return TRUE;
    }
    // The list's heading control has ID 0; its double-click is swallowed here so that it does not
    // reach the base class.
    if (header && header->idFrom == 0 && header->code == kHeaderItemDoubleClick) {
        if (result) *result = 0;
        return TRUE;
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

void CSmartcardProfile::OnItemChanged(NMHDR* header, LRESULT* result) {
    m_nSelectedRow = reinterpret_cast<NMLISTVIEW*>(header)->iItem;
    if (result) *result = 0;
}

void CSmartcardProfile::OnPassphraseQuality() {
    UpdateData(TRUE);
    SetModified(TRUE);
}

void CSmartcardProfile::OnUseSmartcard() {
    UpdateData(TRUE);
    SetModified(TRUE);
    const BOOL on = m_bUseSmartcard ? TRUE : FALSE;
    // The list is emptied but m_SavedCert is kept, so ticking the box again imports that
    // certificate instead of searching the card.
    if (!on) m_Certificates.clear();
    for (int id : kUseControls)
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
    Invalidate();
    if (on) {
        if (m_Certificates.empty() && m_SavedCert.GetLength() == 0)
            LoadCardCertificates();
        else if (m_Certificates.empty())
            ImportSavedCertificate();
    }
    FillProfileList();
}

void CSmartcardProfile::OnDeleteProfile() {
    if (AfxMessageBox("Do you wish to delete smartcard profile?", MB_YESNO) != IDYES) return;
    // Only the page's list is emptied here. A following OnApply finds it empty and switches
    // smartcard use off.
    m_Certificates.clear();
    FillProfileList();
}

void CSmartcardProfile::OnSelectDigitalId() {
    UpdateData(TRUE);
    if (!m_Certificates.empty()) {
        AfxMessageBox("You can only select one digital ID", MB_OK);
        return;
    }
    CFormsObjectProvider provider;
    CBaseSheet* created = nullptr;
    provider.CreateForm("CSmartCertSheet", this, &created);
    // Takes ownership at once, so the sheet is freed even when the cast below fails and nothing is
    // shown.
    std::unique_ptr<CBaseSheet> owned(created);
    if (auto* sheet = dynamic_cast<CSmartCertSheet*>(created)) {
        sheet->SetTitle("Select A Digital ID");
        sheet->m_bEmbedded = FALSE;
        sheet->m_bSelectMode = TRUE;
        sheet->m_bZoomAnimation = TRUE;
        if (CWnd* select = GetDlgItem(1043); select && select->m_hWnd)
            select->GetWindowRect(&sheet->m_rcOrigin);
        if (sheet->DoModal() == IDOK) {
            m_Certificates.clear();
            m_Certificates.push_back(sheet->m_Certificate);
            UpdateData(FALSE);
            FillProfileList();
            SetModified(TRUE);
        }
    }
    // Destroys the sheet before the forms registry is reset, instead of at the end of the scope,
    // which would come after it.
    owned.reset();
    ResetFormsRegistry();
}

void CSmartcardProfile::OnViewCertificate() {
    // The remembered row can be stale after the list was emptied or refilled. With one certificate
    // only row 0 passes; -1 and 1 are turned away.
    if (m_nSelectedRow < 0 || m_nSelectedRow >= static_cast<int>(m_Certificates.size())) return;
    try {
        m_Certificates[static_cast<size_t>(m_nSelectedRow)].Display();
    } catch (const _com_error&) {
    }
}

void CSmartcardProfile::FillProfileList() {
    m_List.DeleteAllItems();
    std::vector<hv::certpages::CertificateRow> rows;
    for (const CPkiCertificate& cert : m_Certificates) {
        try {
            rows.push_back(hv::certpages::DescribeRow(cert));
        } catch (const _com_error&) {
            // The blank row keeps list rows and m_Certificates in step; skipping it would make
            // OnViewCertificate open the wrong certificate.
            rows.emplace_back(); // texts missing, counted invalid
        }
    }
    static const int widths[4] = {110, 150, 100, 100};
    hv::certpages::FillCertificateRows(m_List, rows, widths);
    m_List.SetFocus();
}

// This system never reports Windows NT 4, so the "My" search is the one that runs; the
// token-store search stays for callers that ask for it.
void CSmartcardProfile::LoadCardCertificates() {
    // Uses the same version test as SmartcardSession::CheckSmartcardReady, so the page searches
    // the kind of store the session later looks in.
    COsVersion os;
    OsVersionInfo info{};
    os.GetVersionInfo(info);
    if (COsVersion::IsWindowsNT4(info))
        DetectSmartcardProfileInTokenStore();
    else
        DetectSmartcardProfileInMyStore();
}

// Takes the first certificate that passes the tests, tells the user and saves it at once through
// OnApply. Returns false with the page unchanged when none passes.
bool CSmartcardProfile::TakeDetectedCandidate(const CPkiCertificates& certs, bool needsRemovableKey,
                                              BOOL validate) {
    const LONG count = certs.GetCount();
    // The collection counts from 1, so three certificates are items 1, 2 and 3.
    for (LONG i = 1; i <= count; ++i) {
        CPkiCertificate cert;
        try {
            cert = certs.GetItem(i);
            if (!cert.HasPrivateKey()) continue;
            if (needsRemovableKey && !cert.GetPrivateKey().IsRemovable()) continue;
            if (validate) {
                CPkiCertificateStatus status = cert.IsValid();
                status.SetCheckFlag(hv::certstore::kCheckTimeValidity |
                                    hv::certstore::kCheckSignatureValidity);
                if (!status.GetResult()) continue;
            }
        } catch (const _com_error&) {
            // An error rules out this certificate only; the search goes on with the next.
            continue;
        }
        // Must come before OnApply, which would see an empty list and switch smartcard use off.
        // Being filled, the list also stops OnApply from starting a second search.
        m_Certificates.push_back(cert);
        m_bUseSmartcard = 1;
        m_nPassphraseQuality = 1;
        AfxMessageBox(
            "Halvorn has detected Smartcard Profile for you.\n This profile will be saved by default.\n "
            "You can make and apply changes if you wish",
            MB_OK);
        UpdateData(FALSE);
        OnApply();
        return true;
    }
    return false;
}

void CSmartcardProfile::DetectSmartcardProfileInMyStore() {
    std::unique_ptr<CSmartcardContext> context;
    try {
        context = std::make_unique<CSmartcardContext>();
    } catch (const _com_error&) {
        return;
    }
    const CSmartcardOptions options = LoadSmartcardOptions();
    // Has to run before the store is opened, since it is what brings the inserted tokens into the
    // stores.
    ShowInsertedTokens();
    if (FAILED(context->m_store.Open(hv::certstore::kCurrentUserStore, "My", hv::certstore::kOpenReadOnly)))
        return;
    // The "My" store can also hold certificates whose keys are on disk, so a removable key is
    // demanded here.
    TakeDetectedCandidate(context->m_store.GetCertificates(), true, options.m_bValidateCert ? TRUE : FALSE);
}

void CSmartcardProfile::DetectSmartcardProfileInTokenStore() {
    std::unique_ptr<CSmartcardContext> context;
    try {
        context = std::make_unique<CSmartcardContext>();
    } catch (const _com_error&) {
        return;
    }
    const CSmartcardOptions options = LoadSmartcardOptions();
    // The same views of the inserted tokens as the session's card-store search opens.
    ShowInsertedTokens();
    const SmartcardStoreChoice choice = ChooseSmartcardStore(options.m_strSmartCardStore);
    const char* name = choice.provider == CERT_STORE_PROV_PHYSICAL_W ? "eToken" : "My";
    if (SUCCEEDED(
            context->m_store.Open(hv::certstore::kSmartCardUserStore, name, hv::certstore::kOpenReadOnly)))
        TakeDetectedCandidate(context->m_store.GetCertificates(), false,
                              options.m_bValidateCert ? TRUE : FALSE);
    // Reopening as a memory store lets go of the card store, whether or not a candidate was taken.
    context->m_store.Open(hv::certstore::kMemoryStore);
}

namespace hv::certpages {
std::unique_ptr<CPropertyPage> MakeSmartcardsPage(BOOL loginFlag, BOOL policyKeySelector) {
    auto page = std::make_unique<CSmartcardProfile>(policyKeySelector);
    // Set before the page is shown, because OnSetActive and OnApply both branch on it. The caller
    // owns the page and must keep it alive as long as the sheet that shows it.
    page->m_bLoginFlag = loginFlag ? TRUE : FALSE;
    return page;
}
} // namespace hv::certpages
