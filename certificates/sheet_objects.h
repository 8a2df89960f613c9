// The smartcard session and enrolment settings every sheet owns, and the start-up of the
// certificates library that lets sheets make them.
#pragma once

#include "certificates/profile_store.h"
#include "certificates/smartcard_session.h"
#include "shared/sheets/sheet_owned.h"

class CWnd;

class CSheetCertificateObjects : public CSheetOwnedObjects {
public:
    SmartcardSession m_session;
    CEnrolmentSettings m_enrolment;
};

// The session and settings of a sheet, or of the sheet a page belongs to; null for a window
// that is neither, or a sheet built before the library started.
SmartcardSession* GetSheetSmartcardSession(CWnd* sheetOrPage);
CEnrolmentSettings* GetSheetEnrolmentSettings(CWnd* sheetOrPage);

// Called once by each library that uses this one when it initialises (with its
// QApplication, when it has one), after it chose its sheet base: sheets built afterwards
// own a session and enrolment settings; token PINs and key passphrases are asked for with
// the suite's dialog; the "CSmartCertSheet" form opens the smartcard store sheet; the login
// check shows the Smartcards page, whose security policy key is the office product's
// (FALSE, the UI extension library) or the virtual-disk product's (TRUE, the components
// library); and certificates are shown in the suite's viewer. Calling it again installs
// the same again.
void InitCertificatesLibrary(BOOL policyKeySelector = FALSE);
