// The smartcard session and enrolment settings a sheet owns: made and destroyed with the
// sheet once the certificates library has started, reached from the sheet and its pages.
#include "certificates/sheet_objects.h"

#include "shared/sheets/base_sheet.h"

#include <gtest/gtest.h>

namespace {

// The number of CountedObjects alive, raised and lowered by their constructor and destructor. It
// has to be 0 again when a test ends.
int g_alive = 0;

class CountedObjects : public CSheetCertificateObjects {
public:
    CountedObjects() { ++g_alive; }
    ~CountedObjects() override { --g_alive; }
};

std::unique_ptr<CSheetOwnedObjects> MakeCounted() {
    return std::make_unique<CountedObjects>();
}
// Stands for a maker that runs out of memory while a sheet is being built.
std::unique_ptr<CSheetOwnedObjects> MakeFailing() {
    throw std::bad_alloc();
}

class SheetObjects : public ::testing::Test {
protected:
    // The factory is shared by the whole process, so it is removed after each test and cannot give
    // objects to a later test's sheets.
    void TearDown() override { SetSheetOwnedObjectsFactory(nullptr); }
};

TEST_F(SheetObjects, ASheetBuiltBeforeStartUpOwnsNothing) {
    // Another test program part may have started the library already, so the state before start-up
    // is made explicitly.
    SetSheetOwnedObjectsFactory(nullptr);
    CBaseSheet sheet("Before");
    EXPECT_EQ(sheet.GetOwnedObjects(), nullptr);
    EXPECT_EQ(GetSheetSmartcardSession(&sheet), nullptr);
    EXPECT_EQ(GetSheetEnrolmentSettings(&sheet), nullptr);
    // A null window is answered with null as well, so callers need no check of their own.
    EXPECT_EQ(GetSheetSmartcardSession(nullptr), nullptr);
}

TEST_F(SheetObjects, StartUpLetsEverySheetOwnASessionAndSettings) {
    // Started twice to show that a repeated start still leaves each sheet with its own objects.
    InitCertificatesLibrary();
    InitCertificatesLibrary();
    CBaseSheet first("First"), second("Second");
    SmartcardSession* session = GetSheetSmartcardSession(&first);
    ASSERT_NE(session, nullptr);
    EXPECT_NE(session, GetSheetSmartcardSession(&second));
    // Making the session does not open a context; that is left to whoever first uses it.
    EXPECT_EQ(session->GetContext(), nullptr) << "the base does not use its session";
    CEnrolmentSettings* settings = GetSheetEnrolmentSettings(&first);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->m_nTransportPort, 8081);
    EXPECT_EQ(settings->m_strWsdlFile, "PentrelEnrolment.WSDL");
}

TEST_F(SheetObjects, APageReachesItsSheetsSession) {
    InitCertificatesLibrary();
    CBaseSheet sheet("Pages");
    // `loose` is never added to a sheet, so there is no owner through which a session could be
    // found.
    CPropertyPage page, loose;
    sheet.AddPage(&page);
    EXPECT_EQ(GetSheetSmartcardSession(&page), GetSheetSmartcardSession(&sheet));
    EXPECT_EQ(GetSheetEnrolmentSettings(&page), GetSheetEnrolmentSettings(&sheet));
    EXPECT_EQ(GetSheetSmartcardSession(&loose), nullptr);
}

TEST_F(SheetObjects, TheObjectsLiveExactlyAsLongAsTheSheet) {
    // The nested scopes trace the count: 1 with the first sheet, 2 with the second one beside it,
    // 1 when the inner scope ends and 0 after the outer one.
    SetSheetOwnedObjectsFactory(MakeCounted);
    {
        CBaseSheet sheet("Counted");
        EXPECT_EQ(g_alive, 1);
        EXPECT_NE(GetSheetSmartcardSession(&sheet), nullptr);
        {
            // Uses the other constructor, which has to make the owned objects too.
            CBaseSheet wizard(nullptr, 0, nullptr, nullptr, nullptr);
            EXPECT_EQ(g_alive, 2);
        }
        EXPECT_EQ(g_alive, 1);
    }
    EXPECT_EQ(g_alive, 0);
}

TEST_F(SheetObjects, AFailingMakerStillBuildsTheSheet) {
    // The exception must not leave the sheet's constructor: the sheet is built and simply owns
    // nothing.
    SetSheetOwnedObjectsFactory(MakeFailing);
    CBaseSheet sheet("Without");
    EXPECT_EQ(sheet.GetOwnedObjects(), nullptr);
}

} // namespace
