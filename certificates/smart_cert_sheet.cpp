/*
 * Runs the sheet in which a user picks a certificate whose private key sits on a token. Each
 * activation of the page rebuilds the list from the current user's "My" store, and row
 * notifications copy the chosen certificate into the page's context. On OK the sheet takes it from
 * there and fills its subject, issuer and expiry texts for the caller. A double-click goes through
 * the same OK command in select mode and otherwise displays the certificate.
 */
#include "certificates/smartcard_pages.h"

#include "certificates/smartcard_settings.h"
#include "shared/animation/window_animator.h"

namespace {

// A missing control is skipped, so callers need not know which buttons the sheet has.
void ShowIfPresent(CWnd* sheet, int id, int show) {
    if (HWND h = ::GetDlgItem(sheet->m_hWnd, id)) ::ShowWindow(h, show);
}

} // namespace

// ---- the store page -----------------------------------------------------------------------

CSmartCertSorePage::CSmartCertSorePage() : CPropertyPage(IDD_SMART_CERT_STORE) {
    OnCommandId(2014, [this] { OnViewCertificate(); });
}

CSmartCertSorePage::~CSmartCertSorePage() = default;

void CSmartCertSorePage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, 2014, m_btnView);
    DDX_Control(dx, 1033, m_List);
}

BOOL CSmartCertSorePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    if (!m_pContext) {
        try {
            // If this throws, the page still opens with a null context; the later steps test for
            // that and the list stays empty.
            m_pContext = std::make_unique<CSmartcardContext>();
        } catch (const _com_error&) {
        }
    }
    m_btnView.SetIcon(IDI_SMARTCARD_VIEW, 0);
    m_btnView.SetBtnCursor(IDC_SMARTCARD_VIEW_CURSOR, TRUE);
    m_btnView.SetShade(0, 8, 10, 0, 0);
    m_btnView.SetColor(1, RGB(0, 0, 255), TRUE);
    m_btnView.SetFlat(TRUE, TRUE);
    m_List.EnableFullRowDraw(TRUE);
    return TRUE;
}

BOOL CSmartCertSorePage::OnSetActive() {
    // Must come first: the count it sets decides below whether OK is enabled. With no token
    // certificates in select mode, OK is disabled.
    FillCertificateList();
    auto* sheet = dynamic_cast<CSmartCertSheet*>(GetSheet());
    if (sheet && sheet->m_bSelectMode && sheet->m_hWnd)
        ::EnableWindow(::GetDlgItem(sheet->m_hWnd, IDOK), m_nCertCount > 0 ? TRUE : FALSE);
    return CPropertyPage::OnSetActive();
}

void CSmartCertSorePage::FillCertificateList() {
    m_List.DeleteAllItems();
    // Cleared together with the list rows, because a row number is used directly as an index into
    // this vector.
    m_Certificates.clear();
    m_btnView.EnableWindow(FALSE);
    std::vector<hv::certpages::CertificateRow> rows;
    if (m_pContext) {
        // A failure here skips the remaining settings, but the certificates are still listed.
        try {
            m_pContext->m_settings.SetPromptForCertificateUI(true);
            CCertVerifyOptions verify;
            verify.Load();
            m_pContext->m_settings.SetDirectorySearchLocation(verify.m_bSearchGlobalCatalog ? 1 : 2);
        } catch (const _com_error&) {
        }
        m_nCertCount = 0;
        // The token layer publishes what is inserted now and drops what was taken out.
        ShowInsertedTokens();
        if (SUCCEEDED(m_pContext->m_store.Open(hv::certstore::kCurrentUserStore, "My",
                                               hv::certstore::kOpenReadOnly))) {
            const CPkiCertificates certs = m_pContext->m_store.GetCertificates();
            const LONG count = certs.GetCount();
            // The collection counts from 1, while list rows and the vector count from 0: item 1,
            // if kept, becomes row 0.
            for (LONG i = 1; i <= count; ++i) {
                // One try per certificate, so one that throws is left out and the loop goes on
                // with the next.
                try {
                    CPkiCertificate cert = certs.GetItem(i);
                    // The private key is asked for only after it is known to exist; certificates
                    // without one, or with a key that is not on a removable device, are passed
                    // over.
                    if (!cert.HasPrivateKey() || !cert.GetPrivateKey().IsRemovable()) continue;
                    // Describing comes before either vector is certain to grow: if it throws,
                    // neither gets an entry, and row n still matches certificate n.
                    rows.push_back(hv::certpages::DescribeRow(cert));
                    m_Certificates.push_back(cert);
                    ++m_nCertCount;
                } catch (const _com_error&) {
                }
            }
        }
        m_btnView.EnableWindow(TRUE);
    }
    static const int widths[4] = {110, 150, 150, 150};
    hv::certpages::FillCertificateRows(m_List, rows, widths);
    // Row 0 is set even for an empty list, so users of this index also check it against the
    // vector's size.
    m_nSelectedRow = 0;
    if (m_List.GetItemCount() > 0) m_List.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    m_List.SetFocus();
}

// Records any row number, but changes the context's certificate only for a valid one. With 3
// certificates, rows 0 to 2 replace it, while -1 or 3 leave the previous choice in place.
void CSmartCertSorePage::SelectRow(int row) {
    m_nSelectedRow = row;
    if (m_pContext && row >= 0 && row < static_cast<int>(m_Certificates.size()))
        m_pContext->m_certificate = m_Certificates[static_cast<size_t>(row)];
}

BOOL CSmartCertSorePage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    // Only notifications from the certificate list are handled here; the rest go to the base page.
    if (header && header->idFrom == 1033) {
        if (header->code == LVN_ITEMCHANGED) {
            OnItemChanged(header, result);
            return TRUE;
        }
        if (header->code == NM_DBLCLK) {
            OnDoubleClick(header, result);
            return TRUE;
        }
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

void CSmartCertSorePage::OnItemChanged(NMHDR* header, LRESULT* result) {
    // Every notification counts, also the one that clears a row: the list tells of the row
    // losing the selection before the one gaining it.
    SelectRow(reinterpret_cast<NMLISTVIEW*>(header)->iItem);
    if (result) *result = 0;
}

void CSmartCertSorePage::OnDoubleClick(NMHDR* header, LRESULT* result) {
    const int item = reinterpret_cast<NMITEMACTIVATE*>(header)->iItem;
    if (item != m_nSelectedRow) SelectRow(item);
    if (result) *result = 0;
    // A double-click outside the rows carries item -1, which SelectRow has just stored, so nothing
    // is opened or confirmed.
    if (m_nSelectedRow < 0) return;
    auto* sheet = dynamic_cast<CSmartCertSheet*>(GetSheet());
    if (sheet && sheet->m_bSelectMode) {
        // Sent as if OK had been clicked, so the sheet's OnCommand collects the certificate in one
        // place for both ways of choosing.
        sheet->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else if (m_nSelectedRow < static_cast<int>(m_Certificates.size())) {
        try {
            m_Certificates[static_cast<size_t>(m_nSelectedRow)].Display();
        } catch (const _com_error&) {
        }
    }
}

void CSmartCertSorePage::OnViewCertificate() {
    // Guards the empty list, where the selected row is 0 but there is no certificate 0.
    if (m_nSelectedRow < 0 || m_nSelectedRow >= static_cast<int>(m_Certificates.size())) return;
    try {
        m_Certificates[static_cast<size_t>(m_nSelectedRow)].Display();
    } catch (const _com_error&) {
    }
}

void CSmartCertSorePage::OnDestroy() {
    m_pContext.reset();
    CPropertyPage::OnDestroy();
}

BOOL CSmartCertSorePage::DestroyWindow() {
    // Resetting an already empty pointer does nothing, so this and OnDestroy may run in either
    // order.
    m_pContext.reset();
    m_Certificates.clear();
    return CPropertyPage::DestroyWindow();
}

// ---- the sheet ----------------------------------------------------------------------------

CSmartCertSheet::CSmartCertSheet(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CBaseSheet(caption, parent, select_page) {
    ShowHeaderBanner(TRUE);
    AddPages();
    m_bShowHelp = TRUE;
    SetHasHelp(TRUE); // the sheet shows Help, so it has the button
    // Overrides the member's FALSE default: a new sheet returns a choice unless its creator clears
    // this.
    m_bSelectMode = TRUE;
}

CSmartCertSheet::~CSmartCertSheet() = default;

const FormEntry& CSmartCertSheet::FormEntryOf() {
    // Looked up by the same name the create function is installed under; without an entry the
    // generic base sheet's one is used, so the reference is valid either way.
    const FormEntry* entry = FindFormEntry("CSmartCertSheet");
    return entry ? *entry : BaseSheetFormEntry();
}

CBaseSheet* CSmartCertSheet::Create(CWnd* parent) {
    return new CSmartCertSheet(FormEntryOf().m_szCaption, parent, 0);
}

const FormEntry* CSmartCertSheet::GetFormEntry() const {
    return &FormEntryOf();
}

BOOL CSmartCertSheet::AddPages() {
    // The constructor adds the page; the form runner asks again for every plain sheet.
    if (m_bPagesAdded) return TRUE;
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_Page, IDI_SMARTCARD, "Smartcard Store",
                "Browse Certificates in all Smartcards, Tokens and PKCS#11 devices");
    m_bPagesAdded = true;
    return TRUE;
}

BOOL CSmartCertSheet::OnInitDialog() {
    const BOOL result = CBaseSheet::OnInitDialog();
    ModifyStyleEx(0, WS_EX_CONTROLPARENT);
    // An embedded sheet keeps its buttons as they are and, through the same flag in OnCreate and
    // OnDestroy, is not animated.
    if (!m_bEmbedded) {
        ShowIfPresent(this, IDOK, SW_SHOW);
        ShowIfPresent(this, ID_APPLY_NOW, SW_HIDE);
        ShowIfPresent(this, IDCANCEL, SW_SHOW);
        ShowIfPresent(this, IDHELP, SW_SHOW);
    }
    // The window now has its place and size: it grows out of the origin into them.
    OnCreate();
    return result;
}

int CSmartCertSheet::OnCreate() {
    if (!m_bEmbedded) AnimateFromOrigin(m_hWnd, m_rcOrigin, m_bZoomAnimation);
    return 0;
}

void CSmartCertSheet::OnDestroy() {
    CBaseSheet::OnDestroy();
    if (m_bEmbedded) return;
    RECT window{};
    GetWindowRect(&window);
    AnimateToOrigin(m_hWnd, window, m_rcOrigin, m_bZoomAnimation);
}

// Fills the result members before passing OK to the base class, so they are set by the time it
// acts on the command.
BOOL CSmartCertSheet::OnCommand(WPARAM wp, LPARAM lp) {
    if (m_bSelectMode && LOWORD(wp) == IDOK && HIWORD(wp) == BN_CLICKED) {
        // Without a context the sheet's earlier certificate stays and is described instead.
        if (GetActiveIndex() == 0 && m_Page.m_pContext) m_Certificate = m_Page.m_pContext->m_certificate;
        try {
            m_strSubject = m_Certificate.GetInfo(hv::certstore::kInfoSubjectSimpleName).ToString();
            m_strIssuer = m_Certificate.GetInfo(hv::certstore::kInfoIssuerSimpleName).ToString();
            m_strValidTo = hv::certpages::DateText(m_Certificate.GetValidToDate());
        } catch (const _com_error&) {
            // The texts are read in order, so those read before the failure keep their new values.
            // The command still goes on to the base class.
            AfxMessageBox("PKI Certificate Selection Exception", MB_OK);
        }
    }
    return CBaseSheet::OnCommand(wp, lp);
}

namespace hv::certpages {
// InitCertificatesLibrary calls this at start-up; the form can be opened by name from then on.
void InstallSmartCertSheet() {
    InstallFormFactory("CSmartCertSheet", &CSmartCertSheet::Create);
}
} // namespace hv::certpages
