// The settings the smartcard code reads: the virtual-disk product's Smartcards record (in
// shared/core; its General record, GeneralSettings, is in components/records), the
// machine-wide smartcard configuration,
// and the certificate verification options of the office product's certificate manager.
#pragma once

#include "shared/core/option_record.h"

#include <string>

inline constexpr char kSmartcardsKey[] = "Software\\Pellory\\Halvorn\\1.0\\Smartcards";
inline constexpr char kGeneralKey[] = "Software\\Pellory\\Halvorn\\1.0\\General";
inline constexpr char kSmartcardMachineKey[] = "SOFTWARE\\Pellory\\Halvorn\\Smartcards";
inline constexpr char kBrevoltKey[] = "Software\\Pellory\\Brevolt";
inline constexpr char kCertificateManagerSection[] = "CertificateManager";

// The default text mixed into every volume password derived from a card. Volumes made with
// a derived password open only with the same text, so an installation changes it never or
// everywhere at once.
inline constexpr char kDefaultDerivationConstant[] = "Morwel40CBECA";

// HKEY_LOCAL_MACHINE "SOFTWARE\Pellory\Halvorn\Smartcards": how this machine reaches its
// tokens and the derivation text, the same for every user.
class CSmartcardMachineSettings : public COptionRecord {
public:
    CSmartcardMachineSettings();
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;
    // "DerivationConstant"
    std::string m_strDerivationConstant = kDefaultDerivationConstant;
    // "TokenModule": the PKCS #11 module; empty means every module registered with p11-kit.
    std::string m_strTokenModule;
};

// The store the card-store search opens: CertOpenStore's provider number and store name.
struct SmartcardStoreChoice {
    DWORD provider; // CERT_STORE_PROV_PHYSICAL_W (14) or CERT_STORE_PROV_SMART_CARD_W (15)
    const char* name;
};
inline constexpr DWORD CERT_STORE_PROV_PHYSICAL_W = 14;
inline constexpr DWORD CERT_STORE_PROV_SMART_CARD_W = 15;
// "eToken" in any case selects the physical store "MY\eToken", anything else the smart-card
// store "MY".
SmartcardStoreChoice ChooseSmartcardStore(const std::string& smartCardStore);

// Certificate verification options, section "CertificateManager" of the office product's
// profile store under HKEY_CURRENT_USER "Software\Pellory\Brevolt".
class CCertVerifyOptions {
public:
    CCertVerifyOptions() = default;
    virtual ~CCertVerifyOptions() = default;

    // Defaults first, then every value that is there. Always TRUE.
    BOOL Load();
    // Writes all thirteen values; reports nothing.
    void Save();
    void SetDefaults();

    int m_bEnableLdapSearch = 0;                           // ENABLE_LDAP_SEARCH
    int m_bSearchGlobalCatalog = 1;                        // SEARCH_GLOBAL_CATALOG
    int m_bNegotiateAuthoriseLdapServer = 1;               // NEGOTIATE_AUTHORISE_LDAP_SERVER
    std::string m_strLastLdapUrl;                          // LAST_LDAP_URL
    int m_bOfflineCrlVerify = 1;                           // OFFLINE_CRL_VERIFY
    int m_bOnlineCrlVerify = 0;                            // ONLINE_CRL_VERIFY
    int m_bSignatureVerify = 1;                            // SIGNATURE_VERIFY
    int m_bTimeVerify = 1;                                 // TIME_VERIFY
    int m_bTrustedRootVerify = 1;                          // TRUSTED_ROOT_VERIFY
    std::string m_strCrlDp;                                // CRLDP
    int m_nOnlineVerifyOption = 2;                         // ONLINE_VERIFY_OPTION
    std::string m_strOnlineVerifyOption = "Best Possible"; // CERT_VERIFY_ONLINE_OPTION
    int m_bEnableActiveDirectory = 1;                      // ENABLE_ACTIVE_DIRECTORY
};
