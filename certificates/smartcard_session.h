// The smartcard profile at work: finding the card's copy of the saved profile certificate,
// proving that the card holds its private key, deriving the volume password from it, and
// the login check that leads the user to the Smartcards page when the profile is not
// complete. Only the user-interface thread calls in.
#pragma once

#include "certificates/cert_pki.h"
#include "certificates/engine_protected_data.h"
#include "platform/ui/ui.h"

#include <memory>
#include <vector>

// The certificate-library objects the smartcard code and pages work with, built in this
// order and destroyed in reverse.
class CSmartcardContext {
public:
    // Each wrapper creates its library object; a failure leaves as _com_error.
    CSmartcardContext();
    virtual ~CSmartcardContext();
    CSmartcardContext(const CSmartcardContext&) = delete;
    CSmartcardContext& operator=(const CSmartcardContext&) = delete;

    CPkiSettings m_settings;
    CPkiCertificate m_certificate; // the store page's current certificate
    CPkiStore m_store;
    CProtectedData m_protectedData;
    CPkiEnvelopedData m_envelopedData;
    CPkiSignedData m_signedData;
    CPkiSignedCode m_signedCode;
};

class SmartcardSession {
public:
    SmartcardSession();
    virtual ~SmartcardSession();
    SmartcardSession(const SmartcardSession&) = delete;
    SmartcardSession& operator=(const SmartcardSession&) = delete;

    // TRUE when the card's copy of the saved profile certificate was found; that copy
    // becomes the profile certificate.
    BOOL CheckSmartcardReady();
    BOOL IsSmartcardEnabled();
    // TRUE when the card opens a message enveloped to the profile certificate.
    BOOL VerifySmartcardProfile();
    // TRUE and the 10-character volume password, which needs the card's private key (it
    // signs); the argument is unchanged on FALSE.
    BOOL DeriveSmartcardVolumePassword(CString& password);
    // TRUE unless automatic detection and smartcard use are on and a profile is saved.
    BOOL NeedsSmartcardSetup();
    // Fills the certificates with those whose key is on a removable device and whose time
    // and signature checks pass.
    void EnumerateRemovableCertificates();

    // The two searches CheckSmartcardReady chooses between by the system version.
    BOOL FindProfileCertificateInMyStore();
    BOOL FindProfileCertificateInCardStore();

    const CPkiCertificate& GetProfileCertificate() const { return m_ProfileCert; }
    const std::vector<CPkiCertificate>& GetCertificates() const { return m_Certificates; }
    int GetCertificateCount() const { return m_nCertCount; }
    CSmartcardContext* GetContext() const { return m_pContext.get(); }

protected:
    bool EnsureContext();
    void HoldProfileKey();

    std::unique_ptr<CSmartcardContext> m_pContext;
    int m_nCertCount = 0;
    CPkiCertificate m_ProfileCert;
    std::vector<CPkiCertificate> m_Certificates;
};

// The 8 bytes VerifySmartcardProfile envelopes to the card and expects back.
inline constexpr char kSmartcardTestText[8] = {'H', 'V', '-', 'C', 'A', 'R', 'D', '1'};

// Brings the inserted tokens into the certificate stores (the machine's token module, see
// CSmartcardMachineSettings) so that a card counts as present when the stores show it.
void ShowInsertedTokens();

// Whether the login check first asks the security policy (the UI extension library's does;
// the components library's does not).
enum class SmartcardLoginGate { Policy, None };
void CheckSmartcardLogin(SmartcardLoginGate gate = SmartcardLoginGate::Policy);
// TRUE when a temporary session finds the profile card.
BOOL IsProfileCardPresent();

// The Smartcards page that the login check shows in the disk profile sheet; the page's code
// installs its maker (login flag: the page was opened by the login check). Returns the
// previous maker.
using SmartcardsPageFactory = std::unique_ptr<CPropertyPage> (*)(BOOL loginFlag);
SmartcardsPageFactory SetSmartcardsPageFactory(SmartcardsPageFactory factory);
