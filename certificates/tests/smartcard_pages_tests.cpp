// The Smartcards page and the smartcard store sheet against a SoftHSM2 token made in the
// test's sandbox: what they list, what they save in the Smartcards settings (read back from
// the registry), the selection of a digital ID through the forms registry, and the login
// check showing the real page.
#include "certificates/tests/pages_test_support.h"

#include "platform/ui/gdi.h"
#include "shared/forms/forms_registry.h"

#include <QImage>
#include <QWidget>

#include <functional>

namespace {
using namespace hv::certpages::testing;
namespace uit = hv::ui::testing;

constexpr char kBrevoltPolicy[] = "SOFTWARE\\Pellory\\Brevolt\\SecurityPolicy";
constexpr char kHalvornPolicy[] = "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy";
// The controls that a policy disables. The tests below use 1109 as the box that turns smartcard
// use on, 1043 as Select, 1053 as Delete, 2009 for the passphrase quality and 2014 to view a
// certificate.
constexpr int kLockable[] = {1033, 1109, 2003, 2009, 1053, 1043, 2014};

// The disk profile sheet's stand-in: a plain sheet holding the page under test.
class HostSheet : public CBaseSheet {
public:
    HostSheet() : CBaseSheet("Disk Profile") {
        // Not embedded, so the sheet runs as a dialog of its own with its own buttons, which the
        // tests click.
        m_bEmbedded = FALSE;
        m_imgSmall.Create(16, 16, 0, 1, 1);
        m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    }
};

class ProfilePage : public PagesTest {
protected:
    // Runs the page in its sheet; `inside` acts while the sheet is open, then the sheet is
    // cancelled unless `inside` closed it. A non-empty screenshot name saves the sheet first.
    void Run(CSmartcardProfile& page, const std::string& screenshot,
             const std::function<void(CSmartcardProfile&, HostSheet&)>& inside) {
        // The page belongs to the caller and the sheet ends with this function, so the page
        // outlives the sheet that points to it.
        HostSheet sheet;
        sheet.AddPageInfo(&page, IDI_SMARTCARD, "Smartcards",
                          "Configure Smartcard and Tokens support within Halvorn");
        sheet.OnPagesAdded();
        // DoModal could return without a dialog having been shown, and then none of the checks in
        // `inside` would have run. The flag turns that into a failure.
        bool ran = false;
        // Registered before DoModal, which blocks until the sheet is closed.
        uit::WhenModal(screenshot.empty() ? "smartcards page" : screenshot, [&](QWidget* w) {
            ran = true;
            if (!screenshot.empty()) uit::SaveModalScreenshot(w);
            inside(page, sheet);
            // `inside` may already have closed the sheet, for example with OK; then it must not be
            // ended a second time.
            if (sheet.m_hWnd && w->isVisible()) sheet.EndDialog(IDCANCEL);
        });
        sheet.DoModal();
        EXPECT_TRUE(ran);
    }
    static void Click(CWnd& window, int id) {
        ASSERT_TRUE(uit::ClickControl(hv::ui::WidgetOf(window.m_hWnd), id)) << id;
    }
};

// ---- the Smartcards page --------------------------------------------------------------------

TEST_F(ProfilePage, ThePolicyOfTheLibraryInUseLocksThePage) {
    // A saved certificate gives the list a row, so the test also shows that a locked page still
    // lists what is saved.
    SaveProfile(ReadAll(card.certDer));
    struct Case {
        const char* key; // policy key written with HalvornProfile 0, or none
        BOOL selector;   // which library's page
        bool locked;
        const char* screenshot;
    };
    // The selector chooses which key is read: FALSE reads the Brevolt key and TRUE the Halvorn
    // one. In the third case the Halvorn key is set but the page has FALSE, so its controls stay
    // enabled.
    const Case cases[] = {
        {kBrevoltPolicy, FALSE, true, "locked"},
        {kHalvornPolicy, TRUE, true, ""},
        {kHalvornPolicy, FALSE, false, ""}, // the other product's key
        {nullptr, FALSE, false, ""},
    };
    for (const Case& c : cases) {
        // Both keys are removed at the start of each round, so the value written for one case
        // cannot lock the page of the next.
        RegDeleteTree(HKEY_LOCAL_MACHINE, kBrevoltPolicy);
        RegDeleteTree(HKEY_LOCAL_MACHINE, kHalvornPolicy);
        if (c.key) SetDword(HKEY_LOCAL_MACHINE, c.key, "HalvornProfile", 0);
        CSmartcardProfile page(c.selector);
        Run(page, c.screenshot, [&](CSmartcardProfile& p, HostSheet&) {
            for (int id : kLockable)
                EXPECT_EQ(Enabled(p, id), !c.locked) << (c.key ? c.key : "no key") << " control " << id;
            ASSERT_EQ(p.m_List.GetItemCount(), 1) << "the saved certificate is listed";
            EXPECT_EQ(p.m_List.GetItemText(0, 0), "Profile Holder");
        });
    }
}

TEST_F(ProfilePage, ListsTheSavedCertificateWithItsColumnsAndValidity) {
    SoftCertificate expired;
    // Valid from 30 days ago until yesterday, so it is expired on whatever day the test runs.
    ASSERT_TRUE(MakeCertificate(dir, "Expired Holder", -30, -1, {}, 77, expired));
    // Stored under its own id, so the fixture's certificate "01" stays on the token beside it.
    ASSERT_TRUE(token.Write(expired, "02", true));
    struct Case {
        const SoftCertificate* cert;
        UINT image;
        const char* screenshot;
    };
    for (const Case& c : {Case{&card, 2, "valid certificate"}, Case{&expired, 1, "expired certificate"}}) {
        SaveProfile(ReadAll(c.cert->certDer));
        CSmartcardProfile page;
        Run(page, c.screenshot, [&](CSmartcardProfile& p, HostSheet&) {
            ASSERT_EQ(p.m_List.GetItemCount(), 1);
            EXPECT_EQ(StateImage(p.m_List, 0), c.image) << c.screenshot;
            // The item image is the same for both certificates; only the state image tells valid
            // from invalid.
            EXPECT_EQ(p.m_List.GetItemImage(0), 2);
            const int widths[] = {110, 150, 100, 100};
            const char* headings[] = {"Issued To", "Issued By", "Valid To", "Valid From"};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(p.m_List.GetColumnWidth(i), widths[i]);
                EXPECT_EQ(p.m_List.GetHeadings()[static_cast<size_t>(i)], headings[i]);
            }
            // The expected dates come from importing the same DER bytes and using the same
            // DateText, so the check does not depend on the day or on the user's locale.
            CPkiCertificate cert;
            CByteBuffer der(0, false);
            const std::string bytes = ReadAll(c.cert->certDer);
            der.Write(static_cast<DWORD>(bytes.size()), bytes.data());
            ASSERT_TRUE(SUCCEEDED(cert.Import(der)));
            EXPECT_EQ(p.m_List.GetItemText(0, 2), hv::certpages::DateText(cert.GetValidToDate()));
            EXPECT_EQ(p.m_List.GetItemText(0, 3), hv::certpages::DateText(cert.GetValidFromDate()));
            // Without this, two empty texts would pass the comparisons above.
            EXPECT_FALSE(p.m_List.GetItemText(0, 2).empty());
        });
    }
}

TEST_F(ProfilePage, LoginFlagApplyDisablesCancelAndLeavesThePageUnmodified) {
    SaveProfile(ReadAll(card.certDer));
    CSmartcardProfile page;
    page.m_bLoginFlag = TRUE;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet& sheet) {
        // Checked before OnApply as well, so the disabled button below is known to be the result
        // of applying.
        EXPECT_TRUE(Enabled(sheet, IDCANCEL));
        EXPECT_TRUE(p.OnApply());
        EXPECT_FALSE(Enabled(sheet, IDCANCEL));
        EXPECT_FALSE(p.IsModified());
    });
    // Run cancels the sheet afterwards, and what OnApply saved stays in the registry.
    EXPECT_EQ(SavedCertificate(), ReadAll(card.certDer));
    EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 1u);
}

TEST_F(ProfilePage, OneDigitalIdOnlyAndDeleteEmptiesTheList) {
    SaveProfile(ReadAll(card.certDer));
    uit::FakeMessageBoxes boxes;
    CSmartcardProfile page;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet&) {
        // A row is already listed, so Select refuses with a message instead of opening the store
        // sheet.
        Click(p, 1043);
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_EQ(boxes.requests[0].text, "You can only select one digital ID");
        // Sets the reply for the message boxes that follow. It has to come before the click,
        // because the box is answered while the click is still being handled.
        boxes.Answer(IDNO);
        Click(p, 1053);
        EXPECT_EQ(boxes.requests.back().text, "Do you wish to delete smartcard profile?");
        EXPECT_EQ(p.m_List.GetItemCount(), 1) << "answered No";
        boxes.Answer(IDYES);
        Click(p, 1053);
        EXPECT_EQ(p.m_List.GetItemCount(), 0);
        // The list rows and m_Certificates run in parallel by index, so a deletion has to empty
        // both.
        EXPECT_TRUE(p.m_Certificates.empty());
        // Select now opens the store sheet.
        bool opened = false;
        uit::WhenModal("store sheet from select", [&](QWidget* w) {
            opened = true;
            uit::ClickControl(w, IDCANCEL);
        });
        // The count is compared after the click to show that Select no longer brings up the one-ID
        // message once the list is empty.
        const size_t before = boxes.requests.size();
        Click(p, 1043);
        EXPECT_TRUE(opened);
        EXPECT_EQ(boxes.requests.size(), before);
    });
    // Delete changes only the page's list. Run cancels the sheet, so the registry still holds the
    // certificate.
    EXPECT_EQ(SavedCertificate(), ReadAll(card.certDer)) << "nothing saved without Apply";
}

TEST_F(ProfilePage, ApplyingSavesAsTheCheckBoxAndListSay) {
    const std::string der = ReadAll(card.certDer);
    // Use cleared: smartcards off, the certificate and the quality as they were.
    SaveProfile(der, 1, 0);
    {
        CSmartcardProfile page;
        Run(page, "", [&](CSmartcardProfile& p, HostSheet& sheet) {
            EXPECT_EQ(p.IsDlgButtonChecked(1109), BST_CHECKED);
            // The quality is switched before use is turned off. The saved quality is still 0
            // below, so a page applied with use off does not store the new choice.
            Click(p, 2009);
            Click(p, 1109);
            EXPECT_FALSE(Enabled(p, 1043));
            EXPECT_TRUE(Enabled(p, 1053)) << "Delete is not locked by smartcard use";
            Click(sheet, ID_APPLY_NOW);
        });
        const CSmartcardOptions saved = SavedOptions();
        EXPECT_EQ(saved.m_bEnableSmartcard, 0u);
        EXPECT_EQ(saved.m_PassphraseQuality, 0u);
        EXPECT_EQ(SavedCertificate(), der);
    }
    // An empty list: smartcards off. Deleting changes nothing until the page applies (OK).
    SaveProfile(der, 1, 0);
    {
        uit::FakeMessageBoxes boxes;
        // Answered in advance, since Delete asks for confirmation.
        boxes.Answer(IDYES);
        CSmartcardProfile page;
        Run(page, "", [&](CSmartcardProfile& p, HostSheet& sheet) {
            Click(p, 1053);
            EXPECT_EQ(SavedCertificate(), der);
            // OK applies the page too, so the empty list turns smartcard use off without a click
            // on Apply.
            Click(sheet, IDOK);
        });
        EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 0u);
    }
    // The token's certificate and the other quality.
    SaveProfile(der, 1, 0);
    {
        CSmartcardProfile page;
        Run(page, "", [&](CSmartcardProfile& p, HostSheet& sheet) {
            // The starting quality is 0, so one click on the other choice must be saved as 1 while
            // use stays at 1.
            Click(p, 2009);
            Click(sheet, ID_APPLY_NOW);
        });
        EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 1u);
        EXPECT_EQ(SavedOptions().m_PassphraseQuality, 1u);
    }
    // The expected bytes are made by the openssl tool from the PEM file, so they do not depend on
    // the DER file the rest of the test uses.
    ASSERT_EQ(hv::testing::RunCommand(
                  {"openssl", "x509", "-in", card.certPem, "-outform", "DER", "-out", dir + "/oracle.der"}),
              0);
    EXPECT_EQ(SavedCertificate(), ReadAll(dir + "/oracle.der"));
}

TEST_F(ProfilePage, AProfileWhoseTokenIsAbsentIsKept) {
    const std::string der = ReadAll(card.certDer);
    SaveProfile(der, 1, 0);
    // The saved profile still names this certificate when the page opens, but the token no longer
    // holds it.
    ASSERT_TRUE(token.Delete("01"));
    uit::FakeMessageBoxes boxes;
    CSmartcardProfile page;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet&) {
        // The message is already there before anything is clicked, so it comes from opening the
        // page. The row is listed all the same.
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_NE(boxes.requests[0].text.find("no longer loaded"), std::string::npos);
        EXPECT_EQ(p.m_List.GetItemCount(), 1);
    });
    EXPECT_EQ(SavedCertificate(), der);
    EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 1u) << "as the check box said";
    // With use off the check box says 0, and that is saved.
    SaveProfile(der, 0, 0);
    // The fake boxes from above are still in place and catch any message this page raises.
    CSmartcardProfile off;
    Run(off, "", [&](CSmartcardProfile&, HostSheet&) {});
    EXPECT_EQ(SavedCertificate(), der);
    EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 0u);
}

TEST_F(ProfilePage, AutomaticDetectionSavesTheTokensCertificateAtOnce) {
    SetDword(HKEY_CURRENT_USER, kGeneralKey, "m_bAutoDetectSmartCard", 1);
    // A software key and a certificate without a key are never detected.
    SoftCertificate software, keyless;
    // The software certificate gets a key file in the key folder, while the keyless one below gets
    // no key, so each is left out for a different reason.
    ASSERT_TRUE(MakeCertificate(dir, "Software Holder", -1, 30, {}, 90, software));
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    ASSERT_TRUE(MakeCertificate(dir, "Keyless Holder", -1, 30, {}, 91, keyless));
    WriteAll(hv::certstore::StoreFolder(hv::certstore::kCurrentUserStore, "My") + "/keyless.cer",
             ReadAll(keyless.certDer));
    // With the token's own certificate gone, the store holds nothing but the two that must not be
    // detected.
    ASSERT_TRUE(token.Delete("01"));
    {
        // This scope ends the first fake, so the box counted in the second half cannot be one from
        // the first.
        uit::FakeMessageBoxes boxes;
        CSmartcardProfile page;
        Run(page, "empty", [&](CSmartcardProfile& p, HostSheet&) { EXPECT_EQ(p.m_List.GetItemCount(), 0); });
        EXPECT_TRUE(boxes.requests.empty());
        EXPECT_EQ(SavedCertificate(), "");
    }
    // The same certificate and key go back on the token, so the saved bytes can be compared with
    // card.certDer.
    ASSERT_TRUE(token.Write(card, "01", true));
    uit::FakeMessageBoxes boxes;
    CSmartcardProfile page;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet&) {
        // The one message was raised while the page opened, before the test touched a control.
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_EQ(boxes.requests[0].text,
                  "Halvorn has detected Smartcard Profile for you.\n This profile will be "
                  "saved by default.\n You can make and apply changes if you wish");
        // Saved before anything else is done.
        EXPECT_EQ(SavedCertificate(), ReadAll(card.certDer));
        // Nothing was saved before, so this 1 was set by the detection; the check box 2009 below
        // shows the same choice.
        EXPECT_EQ(SavedOptions().m_PassphraseQuality, 1u);
        EXPECT_EQ(SavedOptions().m_bEnableSmartcard, 1u);
        EXPECT_EQ(p.m_List.GetItemCount(), 1);
        EXPECT_EQ(p.IsDlgButtonChecked(2009), BST_CHECKED);
    });
}

TEST_F(ProfilePage, TheTokenStoreSearchFindsWhatTheSessionsCardStoreSearchFinds) {
    // Automatic detection is off, so the page opens with an empty list and the certificate found
    // below can come only from the direct call.
    SetDword(HKEY_CURRENT_USER, kGeneralKey, "m_bAutoDetectSmartCard", 0);
    uit::FakeMessageBoxes boxes;
    CSmartcardProfile page;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet&) {
        ASSERT_TRUE(p.m_Certificates.empty());
        p.DetectSmartcardProfileInTokenStore();
        ASSERT_EQ(p.m_Certificates.size(), 1u);
        EXPECT_EQ(p.m_Certificates[0].GetThumbprint().ToString(), card.thumbprint);
    });
    // The search saved what it found by itself: the sheet was cancelled and Apply never clicked.
    EXPECT_EQ(SavedCertificate(), ReadAll(card.certDer));
    // A separate session searching the card store must also succeed, so the two ways of searching
    // agree.
    SmartcardSession session;
    EXPECT_TRUE(session.FindProfileCertificateInCardStore());
}

// Select opens "CSmartCertSheet" by name; a double-click on a row chooses it.
TEST_F(ProfilePage, SelectingADigitalIdEndToEnd) {
    SoftCertificate second;
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", true, second));
    // Use is on but no certificate is saved: the list starts empty, so Select opens the store
    // sheet instead of refusing.
    SaveProfile("", 1, 0);
    FormsRegistry& registry = GetFormsRegistry();
    CSmartcardProfile page;
    Run(page, "", [&](CSmartcardProfile& p, HostSheet&) {
        RECT select{};
        // The button's rectangle is taken before the click, because the store sheet gets it as
        // m_rcOrigin, the place its zoom starts from.
        p.GetDlgItem(1043)->GetWindowRect(&select);
        std::string chosen;
        bool seen = false;
        uit::WhenModal("select a digital id", [&](QWidget* w) {
            // The window is looked up by its handle and the cast proves that the sheet made by
            // name really is this class.
            auto* sheet = dynamic_cast<CSmartCertSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(sheet, nullptr);
            // Set after the ASSERT, which leaves just this lambda. If the cast fails, `seen` stays
            // false and the outer check fails too.
            seen = true;
            EXPECT_EQ(w->windowTitle().toStdString(), "Select A Digital ID");
            EXPECT_FALSE(sheet->m_bEmbedded);
            EXPECT_TRUE(sheet->m_bSelectMode);
            EXPECT_TRUE(sheet->m_bZoomAnimation);
            EXPECT_EQ(sheet->m_rcOrigin.left, select.left);
            EXPECT_EQ(sheet->m_rcOrigin.bottom, select.bottom);
            ASSERT_EQ(sheet->m_Page.m_List.GetItemCount(), 2);
            // Copied out before the double-click, which closes the sheet. Row 1 is used so that
            // the preselected row 0 cannot pass for the choice.
            chosen = sheet->m_Page.m_Certificates[1].GetThumbprint().ToString();
            DoubleClickRow(sheet->m_Page.m_List, 1);
        });
        Click(p, 1043);
        EXPECT_TRUE(seen);
        ASSERT_EQ(p.m_Certificates.size(), 1u);
        EXPECT_EQ(p.m_Certificates[0].GetThumbprint().ToString(), chosen);
        EXPECT_TRUE(p.IsModified());
        // These two checks must come before FindFormEntry, since the lookup fills the registry
        // again.
        EXPECT_FALSE(registry.m_bFilled) << "the forms registry was reset";
        EXPECT_EQ(registry.GetCount(), 0);
        EXPECT_NE(FindFormEntry("CSmartCertSheet"), nullptr);
        EXPECT_GT(GetFormsRegistry().GetCount(), 0) << "the next lookup fills it again";
    });
}

// ---- the login check --------------------------------------------------------------------------

TEST_F(ProfilePage, TheLoginCheckShowsTheRealSmartcardsPage) {
    // The factory table is shared, so the previous entry is kept and put back at the end for later
    // tests.
    const FormCreateFunction previous =
        InstallFormFactory("CDiskProfileSheet", [](CWnd*) -> CBaseSheet* { return new HostSheet; });
    uit::FakeMessageBoxes boxes;
    bool seen = false;
    uit::WhenModal("login check sheet", [&](QWidget* w) {
        auto* sheet = dynamic_cast<CBaseSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(sheet, nullptr);
        auto* page = dynamic_cast<CSmartcardProfile*>(sheet->GetPage(0));
        ASSERT_NE(page, nullptr);
        seen = true;
        EXPECT_TRUE(page->m_bLoginFlag);
        // FALSE means the page follows the Brevolt policy key, as the first test of this class
        // shows.
        EXPECT_FALSE(page->m_bPolicyKeySelector);
        // Changes a setting on the page, because Apply is enabled only once something was
        // modified.
        uit::ClickControl(hv::ui::WidgetOf(page->m_hWnd), 2009);
        ASSERT_TRUE(Enabled(*sheet, ID_APPLY_NOW));
        uit::ClickControl(w, ID_APPLY_NOW);
        // The login flag turns Cancel off after Apply, so the sheet has to be closed with OK.
        EXPECT_FALSE(Enabled(*sheet, IDCANCEL));
        uit::ClickControl(w, IDOK);
    });
    CheckSmartcardLogin(SmartcardLoginGate::None);
    EXPECT_TRUE(seen);
    InstallFormFactory("CDiskProfileSheet", previous);
}

// ---- the store sheet ---------------------------------------------------------------------------

class StoreSheet : public PagesTest {
protected:
    // Opens the sheet by name as the profile page does and runs it; `inside` acts while it is
    // open and closes it (or the sheet is cancelled). Returns DoModal's result.
    INT_PTR Run(const std::string& screenshot, const std::function<void(CSmartCertSheet&, QWidget*)>& inside,
                const std::function<void(CSmartCertSheet&)>& before = nullptr) {
        // The form is made by its class name, so this also covers the registry entry and not just
        // the class itself.
        CFormsObjectProvider provider;
        CBaseSheet* made = nullptr;
        EXPECT_TRUE(provider.CreateForm("CSmartCertSheet", nullptr, &made));
        // The previous sheet is destroyed here, so results have to be read before the next Run.
        // Keeping the new one in a member lets tests read the choice after DoModal has returned.
        sheet.reset(dynamic_cast<CSmartCertSheet*>(made));
        // -1 is neither IDOK nor IDCANCEL, so a test that checks the result fails when the sheet
        // could not be made.
        if (!sheet) return -1;
        sheet->m_bEmbedded = FALSE;
        // Runs before the window exists, which is where the select mode and the zoom settings have
        // to be changed to affect the opening.
        if (before) before(*sheet);
        uit::WhenModal(screenshot.empty() ? "store sheet" : screenshot, [&](QWidget* w) {
            if (!screenshot.empty()) uit::SaveModalScreenshot(w);
            inside(*sheet, w);
            // A test that closed the sheet itself, with OK or a double-click, keeps its own
            // result; otherwise the sheet ends with IDCANCEL.
            if (sheet->m_hWnd && w->isVisible()) sheet->EndDialog(IDCANCEL);
        });
        return sheet->DoModal();
    }
    std::unique_ptr<CSmartCertSheet> sheet;
};

TEST_F(StoreSheet, ListsOnlyCertificatesWithKeysOnATokenAndFollowsTheToken) {
    SoftCertificate second, software, keyless;
    // With this one there are four candidates: two with keys on the token, one with a key in a
    // file and one without a key. Two rows must remain.
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", true, second));
    ASSERT_TRUE(MakeCertificate(dir, "Software Holder", -1, 30, {}, 92, software));
    PlaceSoftwareCertificate(software, hv::certstore::kCurrentUserStore, "My");
    ASSERT_TRUE(MakeCertificate(dir, "Keyless Holder", -1, 30, {}, 93, keyless));
    WriteAll(hv::certstore::StoreFolder(hv::certstore::kCurrentUserStore, "My") + "/keyless.cer",
             ReadAll(keyless.certDer));
    Run("with rows", [&](CSmartCertSheet& s, QWidget*) {
        CKeyDataList& list = s.m_Page.m_List;
        ASSERT_EQ(list.GetItemCount(), 2);
        EXPECT_EQ(s.m_Page.m_nCertCount, 2);
        std::vector<std::string> names{list.GetItemText(0, 0), list.GetItemText(1, 0)};
        // The order in which the token lists its certificates is not fixed, so the names are
        // sorted before comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Profile Holder", "Second Holder"}));
        // The design widths, or wider where the desktop's font needs it for a cell.
        const int widths[] = {110, 150, 150, 150};
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(list.GetColumnWidth(i), widths[i]);
            EXPECT_LE(list.GetColumnWidth(i), widths[i] + 40);
        }
        EXPECT_EQ(list.GetItemText(0, 1), list.GetItemText(0, 0)) << "self-signed";
        // The first row is selected when the sheet opens, so OK and the view button are enabled
        // without a click.
        EXPECT_EQ(list.GetFirstSelected(), 0);
        EXPECT_EQ(s.m_Page.m_nSelectedRow, 0);
        EXPECT_TRUE(Enabled(s, IDOK));
        EXPECT_TRUE(Enabled(s.m_Page, 2014));
        // Not embedded: OK, Cancel and Help, no Apply.
        for (int id : {IDOK, IDCANCEL, IDHELP})
            EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(s.m_hWnd, id))) << id;
        EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(s.m_hWnd, ID_APPLY_NOW)));
    });
    // The second token certificate taken out while the sheet is closed.
    ASSERT_TRUE(token.Delete("02"));
    Run("", [&](CSmartCertSheet& s, QWidget*) {
        // A new sheet reads the token again, so the removed certificate must not linger from the
        // earlier run.
        ASSERT_EQ(s.m_Page.m_List.GetItemCount(), 1);
        EXPECT_EQ(s.m_Page.m_List.GetItemText(0, 0), "Profile Holder");
    });
    // None left: in select mode OK stays disabled.
    ASSERT_TRUE(token.Delete("01"));
    Run("empty", [&](CSmartCertSheet& s, QWidget*) {
        EXPECT_EQ(s.m_Page.m_List.GetItemCount(), 0);
        EXPECT_FALSE(Enabled(s, IDOK));
    });
}

TEST_F(StoreSheet, AnExpiredCertificateIsMarkedInvalid) {
    SoftCertificate expired;
    // It is on the token with its key like the valid one, so the validity dates are what set the
    // two rows apart.
    ASSERT_TRUE(MakeCertificate(dir, "Expired Holder", -30, -1, {}, 78, expired));
    ASSERT_TRUE(token.Write(expired, "02", true));
    Run("", [&](CSmartCertSheet& s, QWidget*) {
        CKeyDataList& list = s.m_Page.m_List;
        ASSERT_EQ(list.GetItemCount(), 2);
        // The row order is not known, so the expected image is chosen by the name found in each
        // row.
        for (int row = 0; row < 2; ++row)
            EXPECT_EQ(StateImage(list, row), list.GetItemText(row, 0) == "Expired Holder" ? 1u : 2u);
    });
}

TEST_F(StoreSheet, TheLastRowClickedIsTheOneReturned) {
    SoftCertificate second, third;
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", true, second));
    ASSERT_TRUE(token.AddCertificate("Third Holder", "03", true, third));
    std::string expected, subject;
    CPkiCertificate row1;
    const INT_PTR result = Run("", [&](CSmartCertSheet& s, QWidget* w) {
        CKeyDataList& list = s.m_Page.m_List;
        ASSERT_EQ(list.GetItemCount(), 3);
        // Row 1 is clicked last because it is neither the preselected row 0 nor the highest index,
        // so neither of those can pass for the right answer.
        for (int row : {0, 2, 1})
            ClickRow(list, row);
        EXPECT_EQ(s.m_Page.m_nSelectedRow, 1);
        // Copied while the sheet is open, when the page's m_Certificates still matches the rows on
        // screen.
        row1 = s.m_Page.m_Certificates[1];
        subject = list.GetItemText(1, 0);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(sheet->m_Certificate.IsEqual(row1));
    EXPECT_EQ(sheet->m_strSubject, subject);
    // The token's certificates are self-signed, so the issuer text must equal the subject.
    EXPECT_EQ(sheet->m_strIssuer, subject);
    EXPECT_EQ(sheet->m_strValidTo, hv::certpages::DateText(row1.GetValidToDate()));
    EXPECT_FALSE(sheet->m_strValidTo.empty());
}

TEST_F(StoreSheet, ADoubleClickChoosesInSelectModeAndViewsOtherwise) {
    SoftCertificate second;
    ASSERT_TRUE(token.AddCertificate("Second Holder", "02", true, second));
    CPkiCertificate row1;
    // In select mode, which is how the sheet is made, the double-click closes it with IDOK and no
    // further button.
    EXPECT_EQ(Run("",
                  [&](CSmartCertSheet& s, QWidget*) {
                      row1 = s.m_Page.m_Certificates[1];
                      DoubleClickRow(s.m_Page.m_List, 1);
                  }),
              IDOK);
    EXPECT_TRUE(sheet->m_Certificate.IsEqual(row1));

    // The handler below captures nothing, so it can reach this list only because it is static. It
    // is cleared in case the test runs more than once in a process.
    static std::vector<std::string> shown;
    shown.clear();
    hv::certstore::SetDisplayHandler([](X509* cert) -> HRESULT {
        // Builds the same upper-case hex text as GetThumbprint().ToString(), so the two can be
        // compared directly.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert, EVP_sha1(), md, &n);
        char hex[3];
        std::string text;
        for (unsigned int i = 0; i < n; ++i) {
            snprintf(hex, sizeof hex, "%02X", md[i]);
            text += hex;
        }
        shown.push_back(text);
        return S_OK;
    });
    std::string viewed, doubled;
    EXPECT_EQ(Run(
                  "",
                  [&](CSmartCertSheet& s, QWidget*) {
                      // Two different rows are used, row 1 through the view button and row 0
                      // through a double-click, so the recorded list shows both which certificate
                      // was displayed and in what order.
                      ClickRow(s.m_Page.m_List, 1);
                      uit::ClickControl(hv::ui::WidgetOf(s.m_Page.m_hWnd), 2014);
                      viewed = s.m_Page.m_Certificates[1].GetThumbprint().ToString();
                      DoubleClickRow(s.m_Page.m_List, 0);
                      doubled = s.m_Page.m_Certificates[0].GetThumbprint().ToString();
                      EXPECT_TRUE(s.m_hWnd != nullptr) << "not in select mode: the sheet stays open";
                  },
                  [](CSmartCertSheet& s) { s.m_bSelectMode = FALSE; }),
              IDCANCEL);
    EXPECT_EQ(shown, (std::vector<std::string>{viewed, doubled}));
}

TEST_F(StoreSheet, AnimationsFollowTheOriginAndTheChoice) {
    // Counts flushes instead of passing them on. The drawing itself still goes to the image.
    struct FlushCounter : hv::ui::ImageSurface {
        explicit FlushCounter(QImage* image) : ImageSurface(image) {}
        void Flush() override { ++flushes; }
        int flushes = 0;
    };
    QImage screen(1600, 1200, QImage::Format_ARGB32);
    screen.fill(Qt::white);
    FlushCounter surface(&screen);
    // The surface is global and this one lives on the stack, so the previous one has to be put
    // back before the test ends.
    hv::ui::ScreenSurface* previous = hv::ui::SetScreenSurface(&surface);
    // The record of calls is shared, so earlier entries are removed before counting.
    hv::ui::AnimatedRectsCalls().clear();

    Run("", [&](CSmartCertSheet&, QWidget*) { EXPECT_EQ(surface.flushes, 0); });
    EXPECT_EQ(surface.flushes, 0) << "an empty origin: no animation";
    EXPECT_TRUE(hv::ui::AnimatedRectsCalls().empty());

    const RECT origin{10, 10, 60, 30};
    int opened = 0;
    // The count is read while the sheet is open, which separates the flushes of opening from those
    // of closing.
    Run(
        "", [&](CSmartCertSheet&, QWidget*) { opened = surface.flushes; },
        [&](CSmartCertSheet& s) {
            s.m_rcOrigin = origin;
            s.m_bZoomAnimation = TRUE;
        });
    // Ten outlines drawn and erased on open and again on close (DrawZoomRects flushes 22 times).
    EXPECT_EQ(opened, 22);
    // 22 flushes for opening and another 22 for closing. The total includes both because it is
    // read after Run has returned.
    EXPECT_EQ(surface.flushes, 44);
    EXPECT_TRUE(hv::ui::AnimatedRectsCalls().empty());

    // Taken while the sheet is open, since the window no longer exists after Run.
    RECT window{};
    Run(
        "", [&](CSmartCertSheet& s, QWidget*) { s.GetWindowRect(&window); },
        [&](CSmartCertSheet& s) {
            s.m_rcOrigin = origin;
            s.m_bZoomAnimation = FALSE;
        });
    // Unchanged from the zoom run: with m_bZoomAnimation off the sheet draws no outlines and calls
    // the caption animation instead.
    EXPECT_EQ(surface.flushes, 44);
    const auto& calls = hv::ui::AnimatedRectsCalls();
    // One call for opening, from the origin to the window, and one for closing, with the two
    // rectangles exchanged.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].animation, IDANI_CAPTION);
    EXPECT_EQ(calls[0].from.left, origin.left);
    EXPECT_EQ(calls[0].to.top, window.top) << "to the new window";
    EXPECT_EQ(calls[1].from.right, window.right) << "back from the window as it was closed";
    EXPECT_EQ(calls[1].to.bottom, origin.bottom);
    hv::ui::SetScreenSurface(previous);
}

TEST_F(StoreSheet, AddPagesTwiceLeavesOnePage) {
    CSmartCertSheet s("Certificate Manager");
    // The constructor has added the page already, so both AddPages calls below are repeats. They
    // must succeed without adding a second page or title.
    EXPECT_EQ(s.GetPageCount(), 1);
    EXPECT_TRUE(s.AddPages());
    EXPECT_TRUE(s.AddPages());
    EXPECT_EQ(s.GetPageCount(), 1);
    EXPECT_EQ(s.m_pageTitles.size(), 1u);
    EXPECT_TRUE(s.m_bSelectMode);
    EXPECT_TRUE(s.m_bShowHelp);
    EXPECT_TRUE(s.m_bBanner);
    EXPECT_STREQ(FindFormEntry("CSmartCertSheet")->m_szCaption, "Certificate Manager");
}

} // namespace

namespace {
// The lists' dates follow LC_TIME (as `date +"%x %X"` prints them); without a locale they
// are the library's own text.
TEST(ListDates, FollowTheUsersTimeLocale) {
    const CDateTime when(2027, 12, 14, 18, 9, 35);
    struct Saved {
        std::string name;
        bool had;
    };
    std::vector<std::pair<const char*, Saved>> saved;
    // LC_ALL overrides LC_TIME, and LANG is used when neither is set, so all three have to be
    // cleared for the test to control the date format.
    for (const char* v : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = getenv(v);
        // The text is copied before unsetenv, after which the pointer may no longer be used. `had`
        // tells a variable that was unset from one set to an empty text.
        saved.push_back({v, {value ? value : "", value != nullptr}});
        unsetenv(v);
    }
    EXPECT_EQ(hv::certpages::DateText(when), when.FormatVariant());
    // A date that was never set gives an empty text, not a formatted zero date.
    EXPECT_EQ(hv::certpages::DateText(CDateTime()), "");
    std::string locales;
    hv::testing::RunCommand({"locale", "-a"}, &locales);
    // The German locale may not be installed, in which case this part is left out and the test
    // still passes.
    if (locales.find("de_DE.utf8") != std::string::npos) {
        setenv("LC_TIME", "de_DE.utf8", 1);
        std::string oracle;
        // The date tool inherits LC_TIME from this process, so it prints the same moment under the
        // same locale.
        ASSERT_EQ(hv::testing::RunCommand({"date", "-d", "2027-12-14 18:09:35", "+%x %X"}, &oracle), 0);
        while (!oracle.empty() && oracle.back() == '\n')
            oracle.pop_back();
        EXPECT_EQ(hv::certpages::DateText(when), oracle);
        // A fixed text confirms that the German format was in effect; otherwise both sides could
        // agree on the plain C format.
        EXPECT_EQ(oracle, "14.12.2027 18:09:35");
    }
    // The environment belongs to the whole process, so each variable is put back or removed again
    // for the tests that follow.
    for (const auto& [v, s] : saved) {
        if (s.had)
            setenv(v, s.name.c_str(), 1);
        else
            unsetenv(v);
    }
}
} // namespace
