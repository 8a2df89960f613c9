/*
 * Runs property sheets and wizards through modal loops and checks the forms registry, the provider
 * that creates forms by name, cancel questions, page keys, the header banner, help and page
 * locking. A typical test adds the pages by hand, registers a callback with WhenModal and then
 * calls DoModal. The callback must be registered first because DoModal blocks until the callback
 * has closed the dialog. Tests that change a create function or the shared resources put the old
 * value back, so the change does not reach later code.
 */
#include "platform/testing/screenshots.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/app/module_app.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/base_sheet.h"
#include "shared/tests/test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QWidget>
#include <stdexcept>

namespace {
// Counts help requests and answers them itself with TRUE, so the base class does not see them and
// a test can tell which page was asked.
class DemoPage : public CPropertyPage {
public:
    explicit DemoPage(UINT id) : CPropertyPage(id) {}
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == WM_COMMANDHELP) {
            ++help_requests;
            return TRUE;
        }
        return CPropertyPage::WindowProc(msg, wp, lp);
    }
    int help_requests = 0;
};

// A tabbed sheet of up to three pages, with or without the header banner. The pages are members,
// so the pointers given to AddPageInfo stay valid as long as the sheet does.
class DemoSheet : public CBaseSheet {
public:
    DemoSheet(bool banner, int pages = 3) : CBaseSheet("Demonstration Sheet"), pages_(pages) {
        ShowHeaderBanner(banner);
    }
    BOOL AddPages() override {
        m_imgSmall.Create(16, 16, ILC_COLOR32 | ILC_MASK, 0, 4);
        m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 4);
        const UINT icons[] = {IDI_HV_DISK, IDI_HV_KEY, IDI_HV_GEAR};
        const char* titles[] = {"General", "Options", "Details"};
        const char* descriptions[] = {"Name the disk and choose how it opens.", "Choose the cipher and the kind of volume.",
                                      "Size and format of the disk."};
        // pages_ must not exceed 3, the length of the page array and of the icon, title and
        // description tables.
        for (int i = 0; i < pages_; ++i) {
            indexes.push_back(AddPageInfo(&page[i], icons[i], titles[i], descriptions[i]));
            m_tabTitles.emplace_back(titles[i]);
        }
        return TRUE;
    }
    DemoPage page[3] = {DemoPage(IDD_HV_DEMO_GENERAL), DemoPage(IDD_HV_DEMO_OPTIONS), DemoPage(IDD_HV_DEMO_DETAILS)};
    std::vector<int> indexes;

private:
    int pages_;
};

// A two-page wizard set up in its constructor: wizard mode first, then the wizard-97 flag on top.
// The welcome page hides the header area, while the details page supplies the title and subtitle
// for it.
class DemoWizard : public CBaseSheet {
public:
    DemoWizard() : CBaseSheet("Demonstration Wizard") {
        SetWizardMode();
        m_psh.dwFlags |= PSH_WIZARD97;
        welcome.m_psp.dwFlags |= PSP_HIDEHEADER;
        details.m_strHeaderTitle = "Create a new disk";
        details.m_strHeaderSubTitle = "Choose the size of the new disk and how it is formatted.";
    }
    BOOL AddPages() override {
        AddSheetPage(&welcome);
        AddSheetPage(&details);
        return TRUE;
    }
    DemoPage welcome{IDD_HV_DEMO_WELCOME};
    DemoPage details{IDD_HV_DEMO_DETAILS};
};

// Replaces the registered create function in DemoWizardRunsToFinish; the sheet is allocated with
// new and handed to the caller.
CBaseSheet* CreateDemoWizard(CWnd*) { return new DemoWizard; }
// Throws so that the provider has a failing create function to turn into FALSE.
CBaseSheet* CreateFailing(CWnd*) { throw std::runtime_error("no sheet"); }

struct Geometry {
    RECT sheet, tab, page, ok;
};
// Needs an open sheet, since it reads live windows. The tab, page and OK rectangles are turned
// into the sheet's client coordinates, so two sheets can be compared wherever they stand; the
// sheet's own rectangle stays in screen coordinates, and only its height is used.
Geometry Measure(CBaseSheet& s) {
    Geometry g{};
    s.GetWindowRect(&g.sheet);
    s.GetTabControl()->GetWindowRect(&g.tab);
    s.GetPage(0)->GetWindowRect(&g.page);
    s.GetDlgItem(IDOK)->GetWindowRect(&g.ok);
    for (RECT* r : {&g.tab, &g.page, &g.ok}) s.ScreenToClient(r);
    return g;
}
} // namespace

TEST_F(SharedUiTest, FormsRegistryHoldsTheEightFormsOnce) {
    ResetFormsRegistry();
    FormsRegistry& r = GetFormsRegistry();
    ASSERT_EQ(r.GetCount(), 8);
    EXPECT_STREQ(r.GetAt(0)->m_pszName, "CDiskCreatorWizard");
    EXPECT_STREQ(r.GetAt(6)->m_szCaption, "Pentrel Shredder Wizard");
    EXPECT_EQ(r.GetAt(6)->m_nWatermarkId, 8260u);
    EXPECT_EQ(r.GetAt(7)->m_pBaseEntry, &BaseSheetFormEntry());
    EXPECT_EQ(GetFormsRegistry().GetCount(), 8);
    ResetFormsRegistry();
    // The reference r is read without another GetFormsRegistry call, which would fill the registry
    // again, as the last line shows.
    EXPECT_FALSE(r.m_bFilled);
    EXPECT_EQ(r.GetCount(), 0);
    EXPECT_EQ(GetFormsRegistry().GetCount(), 8);
}

TEST_F(SharedUiTest, ProviderCreatesFormsByNameIgnoringCase) {
    CFormsObjectProvider provider;
    // A non-null start value shows that a failed CreateForm sets the pointer to null; it is not
    // dereferenced.
    CBaseSheet* sheet = reinterpret_cast<CBaseSheet*>(1);
    EXPECT_FALSE(provider.CreateForm("CBaseSheet", nullptr, &sheet));
    EXPECT_EQ(sheet, nullptr);
    EXPECT_FALSE(provider.CreateForm("NoSuchForm", nullptr, &sheet));

    // A wizard comes back with its pages, bitmaps and wizard-97 flags.
    ASSERT_TRUE(provider.CreateForm("cdiskmountwizard", nullptr, &sheet));
    EXPECT_GT(sheet->GetPageCount(), 0);
    EXPECT_EQ(sheet->m_psh.dwFlags & (PSH_WIZARD | PSH_WIZARD97 | PSH_HASHELP),
              static_cast<DWORD>(PSH_WIZARD | PSH_WIZARD97 | PSH_HASHELP));
    EXPECT_NE(sheet->m_bmpWatermark.GetSafeHandle(), nullptr);
    EXPECT_STREQ(sheet->GetFormEntry()->m_pszName, "CDiskMountWizard");
    EXPECT_EQ(sheet->GetTitle(), "Disk Mount Wizard");
    // The caller owns a sheet that CreateForm returns.
    delete sheet;

    // A tabbed sheet comes back without pages; its creator adds them.
    ASSERT_TRUE(provider.CreateForm("CDISKPROFILESHEET", nullptr, &sheet));
    EXPECT_EQ(sheet->GetPageCount(), 0);
    EXPECT_FALSE(sheet->IsWizard());
    delete sheet;

    // A failing create function, and a wizard whose bitmaps cannot be loaded, give FALSE.
    FormCreateFunction previous = InstallFormFactory("CShredWizard", &CreateFailing);
    EXPECT_FALSE(provider.CreateForm("CShredWizard", nullptr, &sheet));
    // The earlier create function goes back first, so that the next failure comes from the missing
    // resources and not from the exception.
    InstallFormFactory("CShredWizard", previous);
    state_.resources = nullptr;
    EXPECT_FALSE(provider.CreateForm("CShredWizard", nullptr, &sheet));
    EXPECT_EQ(sheet, nullptr);
    state_.resources = res_;
}

TEST_F(SharedUiTest, NonEmbeddedWizardAsksBeforeCancelling) {
    UsePages({}); // the question falls back to the platform box, answered by the fake
    uit::FakeMessageBoxes boxes;
    // Answers are used in order: No keeps the wizard open after the first cancel, Yes lets the
    // second one close it.
    boxes.Answer(IDNO);
    boxes.Answer(IDYES);
    DemoWizard wizard;
    wizard.m_bEmbedded = FALSE;
    wizard.AddPages();
    bool stayed_open = false;
    uit::WhenModal("forms_wizard_non_embedded", [&](QWidget* w) {
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDCANCEL);
        uit::ProcessEvents();
        stayed_open = w->isVisible();
        uit::ClickControl(w, IDCANCEL);
    });
    EXPECT_EQ(wizard.DoModal(), IDCANCEL);
    EXPECT_TRUE(stayed_open);
    ASSERT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(boxes.requests[0].text, "Do you want to cancel the wizard?");

    DemoWizard embedded; // embedded (the default): no question
    embedded.AddPages();
    uit::WhenModal("forms_wizard_embedded", [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    EXPECT_EQ(embedded.DoModal(), IDCANCEL);
    EXPECT_EQ(boxes.requests.size(), 2u);
}

TEST_F(SharedUiTest, PageKeysWrapAndPageDownGoesBack) {
    DemoSheet sheet(false);
    sheet.m_bEmbedded = FALSE;
    sheet.AddPages();
    std::vector<int> seen;
    uit::WhenModal("forms_sheet_page_keys", [&](QWidget* w) {
        // Keys go to the widget with the focus, as a typed key would, or to the dialog when
        // nothing has it.
        QWidget* target = w->focusWidget() ? w->focusWidget() : w;
        QTest::keyClick(target, Qt::Key_PageDown);
        seen.push_back(sheet.GetActiveIndex()); // first -> last
        QTest::keyClick(target, Qt::Key_PageUp);
        seen.push_back(sheet.GetActiveIndex()); // last -> first
        QTest::keyClick(target, Qt::Key_PageUp);
        seen.push_back(sheet.GetActiveIndex()); // first -> second
        sheet.EnablePageKeys(FALSE);
        QTest::keyClick(target, Qt::Key_PageDown);
        seen.push_back(sheet.GetActiveIndex()); // switched off
        uit::ClickControl(w, IDCANCEL);
    });
    sheet.DoModal();
    // With pages 0 to 2, PageDown from 0 wraps back to 2, PageUp from 2 wraps to 0 and then steps
    // to 1; the last PageDown is ignored, so 1 stays.
    EXPECT_EQ(seen, (std::vector<int>{2, 0, 1, 1}));

    DemoSheet single(false, 1);
    single.AddPages();
    // Starts at a value the check below rejects, so the final 0 also proves that the callback ran.
    int index = -1;
    uit::WhenModal("forms_sheet_single_page_keys", [&](QWidget* w) {
        QTest::keyClick(w, Qt::Key_PageDown);
        QTest::keyClick(w, Qt::Key_PageUp);
        index = single.GetActiveIndex();
        uit::ClickControl(w, IDCANCEL);
    });
    single.DoModal();
    EXPECT_EQ(index, 0);
}

TEST_F(SharedUiTest, BannerMakesTheSheetTallerAndMovesItsParts) {
    Geometry plain{}, banner{};
    int banner_height = 0;
    {
        // The two sheets run one after the other in their own scopes and differ only in the
        // banner, so a change in geometry comes from it.
        DemoSheet sheet(false);
        sheet.m_bEmbedded = FALSE;
        sheet.AddPages();
        uit::WhenModal("forms_sheet_without_banner", [&](QWidget* w) {
            plain = Measure(sheet);
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        });
        sheet.DoModal();
    }
    {
        DemoSheet sheet(true);
        sheet.m_bEmbedded = FALSE;
        sheet.AddPages();
        EXPECT_EQ(sheet.indexes, (std::vector<int>{0, 1, 2}));
        uit::WhenModal("tabbed_sheet_with_banner", [&](QWidget* w) {
            banner = Measure(sheet);
            banner_height = sheet.m_banner.GetBannerHeight();
            EXPECT_EQ(sheet.m_banner.m_strTitle, "General");
            uit::SaveModalScreenshot(w);
            // A tab change updates the banner.
            sheet.GetTabControl()->widget()->findChild<QTabBar*>()->setCurrentIndex(1);
            EXPECT_EQ(sheet.m_banner.m_strTitle, "Options");
            EXPECT_EQ(sheet.GetActiveIndex(), 1);
            hv::testing::SaveScreenshot(w, "tabbed_sheet_options_page");
            uit::ClickControl(w, IDCANCEL);
        });
        sheet.DoModal();
    }
    EXPECT_EQ(banner_height, 60);
    // With a height of 60 the sheet must grow by 60, and the tab, page and OK button must move
    // down by 60, while the button keeps its left edge.
    EXPECT_EQ(banner.sheet.bottom - banner.sheet.top, plain.sheet.bottom - plain.sheet.top + banner_height);
    EXPECT_EQ(banner.tab.top, plain.tab.top + banner_height);
    EXPECT_EQ(banner.page.top, plain.page.top + banner_height);
    EXPECT_EQ(banner.ok.top, plain.ok.top + banner_height);
    EXPECT_EQ(banner.ok.left, plain.ok.left);
}

TEST_F(SharedUiTest, HelpGoesToTheActivePage) {
    DemoSheet sheet(false);
    sheet.m_bEmbedded = FALSE;
    sheet.SetHasHelp(TRUE);
    sheet.AddPages();
    uit::WhenModal("forms_sheet_help", [&](QWidget* w) {
        // Page 1 is made active before the click, so its counter and not that of page 0 must rise.
        sheet.SetActivePage(1);
        EXPECT_TRUE(uit::ClickControl(w, IDHELP));
        uit::ClickControl(w, IDCANCEL);
    });
    sheet.DoModal();
    EXPECT_EQ(sheet.page[0].help_requests, 0);
    EXPECT_EQ(sheet.page[1].help_requests, 1);
}

TEST_F(SharedUiTest, EnablePageControlsLocksAllButStatics) {
    DemoSheet sheet(false, 1);
    sheet.AddPages();
    uit::WhenModal("forms_sheet_page_controls_locked", [&](QWidget* w) {
        CWnd* page = sheet.GetPage(0);
        CWnd* label = page->GetDlgItem(IDC_HV_DEMO_LABEL);
        CWnd* edit = page->GetDlgItem(IDC_HV_DEMO_NAME);
        CWnd* button = page->GetDlgItem(IDC_HV_DEMO_BUTTON);
        // The label starts disabled so that the next call can be seen to enable statics even while
        // it locks the rest.
        label->EnableWindow(FALSE);
        EXPECT_TRUE(EnablePageControls(page, TRUE));
        EXPECT_TRUE(label->IsWindowEnabled());
        EXPECT_FALSE(edit->IsWindowEnabled());
        // A locked edit field is both disabled and read-only, and unlocking has to undo both.
        EXPECT_TRUE(qobject_cast<QLineEdit*>(edit->widget())->isReadOnly());
        EXPECT_FALSE(button->IsWindowEnabled());
        EXPECT_TRUE(EnablePageControls(page, FALSE));
        EXPECT_TRUE(edit->IsWindowEnabled());
        EXPECT_FALSE(qobject_cast<QLineEdit*>(edit->widget())->isReadOnly());
        EXPECT_TRUE(button->IsWindowEnabled());
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDCANCEL);
    });
    sheet.DoModal();
    EXPECT_FALSE(EnablePageControls(nullptr, TRUE));
}

TEST_F(SharedUiTest, HtmlMessageBoxOfTheSheet) {
    DemoSheet sheet(false);
    uit::BeepCounter beeps;
    // Other buttons than the pages have: the platform's box asks, and its answer is the
    // button pressed (a question never answers itself).
    uit::FakeMessageBoxes boxes;
    boxes.Answer(IDCANCEL);
    boxes.Answer(IDOK);
    EXPECT_EQ(sheet.HtmlMessageBox("Sure?", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(sheet.HtmlMessageBox("Sure?", MB_OKCANCEL), IDOK);
    ASSERT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(boxes.requests[0].type, static_cast<UINT>(MB_OKCANCEL));
    EXPECT_EQ(boxes.requests[0].text, "Sure?");
    EXPECT_EQ(beeps.beeps.size(), 2u);
}

TEST_F(SharedUiTest, DemoWizardRunsToFinish) {
    CModuleApp app("Test");
    app.SetModuleFolder(state_.module_folder);
    // The create function is swapped before RunForm asks for the form by name, and put back at the
    // end because the registration outlives this test.
    FormCreateFunction previous = InstallFormFactory("CDiskCreatorWizard", &CreateDemoWizard);
    int finished = 0;
    uit::WhenModal("demo_wizard_welcome", [&](QWidget* w) {
        HWND back = ::GetDlgItem(hv::ui::HwndOf(w), ID_WIZBACK);
        EXPECT_FALSE(::IsWindowEnabled(back)); // only Next at first
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, ID_WIZNEXT);
        auto* sheet = static_cast<CPropertySheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        EXPECT_EQ(sheet->GetActiveIndex(), 1);
        // Finish is switched on here, and Next left out, so that the ID_WIZFINISH click below can
        // end the wizard.
        sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        uit::ProcessEvents();
        hv::testing::SaveScreenshot(w, "demo_wizard_details");
        ++finished;
        uit::ClickControl(w, ID_WIZFINISH);
    });
    app.RunForm("CDiskCreatorWizard", TRUE, TRUE, FALSE, nullptr, FALSE);
    EXPECT_EQ(finished, 1);
    InstallFormFactory("CDiskCreatorWizard", previous);
}
