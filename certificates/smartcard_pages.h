// The smartcard pages: the Smartcards page of the disk profile sheet (smartcard use, the one
// digital ID and the passphrase option, saved in the Smartcards settings), and the smartcard
// store sheet that lists the certificates whose keys are on inserted tokens and returns the
// one chosen. Only the user-interface thread calls in.
#pragma once

#include "certificates/cert_pki.h"
#include "certificates/smartcard_session.h"
#include "shared/controls/shade_button.h"
#include "shared/lists/key_data_list.h"
#include "shared/sheets/base_sheet.h"

#include <memory>
#include <string>
#include <vector>

// The Smartcards page (template 30037).
class CSmartcardProfile : public CPropertyPage {
public:
    // policyKeySelector: FALSE reads the office product's security policy key (the UI
    // extension library's page), TRUE the virtual-disk product's (the components library's).
    explicit CSmartcardProfile(BOOL policyKeySelector = FALSE);
    ~CSmartcardProfile() override;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    void OnItemChanged(NMHDR* header, LRESULT* result);
    void OnUseSmartcard();
    void OnDeleteProfile();
    void OnSelectDigitalId();
    void OnViewCertificate();
    void OnPassphraseQuality();
    void FillProfileList();
    void LoadCardCertificates();
    void DetectSmartcardProfileInMyStore();
    void DetectSmartcardProfileInTokenStore();

    int m_nSelectedRow = -1;
    BYTE m_bLoginFlag = FALSE;
    std::vector<CPkiCertificate> m_Certificates;
    CKeyDataList m_List;
    int m_bUseSmartcard = 0;
    int m_nPassphraseQuality = 0;
    CByteBuffer m_SavedCert{0, false};
    BOOL m_bPolicyKeySelector = FALSE;

private:
    // Appends the saved certificate when it imports.
    void ImportSavedCertificate();
    // Saves the first candidate of the store as the profile (shared by both searches).
    bool TakeDetectedCandidate(const CPkiCertificates& certs, bool needsRemovableKey, BOOL validate);
};

// The one page of the smartcard store sheet (template 30051).
class CSmartCertSorePage : public CPropertyPage {
public:
    CSmartCertSorePage();
    ~CSmartCertSorePage() override;

    BOOL DestroyWindow() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnDestroy() override;

    void OnViewCertificate();
    void OnItemChanged(NMHDR* header, LRESULT* result);
    void OnDoubleClick(NMHDR* header, LRESULT* result);
    void FillCertificateList();

    CShadeButton m_btnView;
    CKeyDataList m_List;
    int m_nSelectedRow = -1;
    std::unique_ptr<CSmartcardContext> m_pContext;
    int m_nCertCount = 0;
    std::vector<CPkiCertificate> m_Certificates;

private:
    void SelectRow(int row);
};

// "Select A Digital ID": lists the certificates whose private keys are on a token and, in
// select mode, returns the one chosen.
class CSmartCertSheet : public CBaseSheet {
public:
    CSmartCertSheet(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    ~CSmartCertSheet() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    static const FormEntry& FormEntryOf();

    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnInitDialog() override;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    // This platform sends no WM_CREATE: OnInitDialog runs it first, once the window exists.
    int OnCreate();
    void OnDestroy() override;

    CString m_strSubject;
    CString m_strIssuer;
    CString m_strValidTo;
    CPkiCertificate m_Certificate;
    BYTE m_bSelectMode = FALSE;
    BYTE m_bZoomAnimation = FALSE;
    RECT m_rcOrigin{0, 0, 0, 0};
    CSmartCertSorePage m_Page;

private:
    bool m_bPagesAdded = false;
};

namespace hv::certpages {
// The texts of a list row: Issued To, Issued By, Valid To, Valid From, and the validity
// mark (1: time and signature checks pass). A library error leaves as _com_error.
struct CertificateRow {
    std::string issuedTo, issuedBy, validTo, validFrom;
    BOOL valid = FALSE;
};
CertificateRow DescribeRow(const CPkiCertificate& cert);
// A date as the lists show it (the user's default locale); empty for an invalid date.
std::string DateText(const CDateTime& date);
// Builds the list from the rows: the four headings, the columns at these widths, row value
// 2 and each row's state image by its validity mark.
void FillCertificateRows(CKeyDataList& list, const std::vector<CertificateRow>& rows, const int (&widths)[4]);

// Installs the smartcard store sheet's create function in the forms registry in force.
void InstallSmartCertSheet();
// The Smartcards page the login check shows (the page's policy key chosen as above).
std::unique_ptr<CPropertyPage> MakeSmartcardsPage(BOOL loginFlag, BOOL policyKeySelector);
} // namespace hv::certpages
