/*
 * Holds the defaults, loading and saving of two groups of settings. The machine-wide pair of
 * smartcard strings moves through one Exchange routine, whose flags choose between defaults,
 * reading and writing. The certificate verification options live in a section of a CSettingsStore
 * under HKEY_CURRENT_USER, with separate routines for defaults, loading and saving that must agree
 * on the value names. A free function that keeps no state turns a store setting into the provider
 * and store name to open.
 */
#include "certificates/smartcard_settings.h"

#include "shared/core/settings_store.h"

#include <strings.h>

CSmartcardMachineSettings::CSmartcardMachineSettings() {
    SetKey(HKEY_LOCAL_MACHINE, kSmartcardMachineKey);
    // The null key is never touched, because Exchange returns from its defaults branch first. The
    // virtual call is fine here: during construction it runs this class's own version.
    Exchange(nullptr, FALSE, TRUE);
}

LONG CSmartcardMachineSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    if (defaultsOnly) {
        m_strDerivationConstant = kDefaultDerivationConstant;
        m_strTokenModule.clear();
        return ERROR_SUCCESS;
    }
    LONG rc = ExchangeString(key, "DerivationConstant", m_strDerivationConstant, save);
    // Reading and writing treat failure differently. A failed read falls back to the default and
    // goes on, so a load ends in ERROR_SUCCESS; a failed write returns at once, leaving
    // TokenModule unwritten.
    if (rc != ERROR_SUCCESS) {
        if (save) return rc;
        m_strDerivationConstant = kDefaultDerivationConstant;
    }
    // An empty value means the default, as a missing one does: mixing in nothing would
    // silently derive other passwords.
    if (!save && m_strDerivationConstant.empty()) m_strDerivationConstant = kDefaultDerivationConstant;
    const LONG module = ExchangeString(key, "TokenModule", m_strTokenModule, save);
    if (module != ERROR_SUCCESS) {
        if (save) return module;
        m_strTokenModule.clear();
    }
    return ERROR_SUCCESS;
}

SmartcardStoreChoice ChooseSmartcardStore(const std::string& smartCardStore) {
    // The whole text must match apart from case: "ETOKEN" selects the physical store, while
    // "eToken2" falls through to the smart-card store.
    if (strcasecmp(smartCardStore.c_str(), "eToken") == 0) return {CERT_STORE_PROV_PHYSICAL_W, "MY\\eToken"};
    return {CERT_STORE_PROV_SMART_CARD_W, "MY"};
}

void CCertVerifyOptions::SetDefaults() {
    m_bEnableLdapSearch = 0;
    m_bSearchGlobalCatalog = 1;
    m_bNegotiateAuthoriseLdapServer = 1;
    m_strLastLdapUrl.clear();
    m_bOfflineCrlVerify = 1;
    m_bOnlineCrlVerify = 0;
    m_bSignatureVerify = 1;
    m_bTimeVerify = 1;
    m_bTrustedRootVerify = 1;
    m_strCrlDp.clear();
    m_nOnlineVerifyOption = 2;
    m_strOnlineVerifyOption = "Best Possible";
    m_bEnableActiveDirectory = 1;
}

BOOL CCertVerifyOptions::Load() {
    // Must come first: the integer reads below pass each member's current value as the fallback,
    // so on a second Load a missing entry returns to its default instead of keeping an earlier
    // edit.
    SetDefaults();
    CSettingsStore store(HKEY_CURRENT_USER, kBrevoltKey);
    const char* section = kCertificateManagerSection;
    std::string text;
    store.GetString(section, "LAST_LDAP_URL", text, "");
    m_strLastLdapUrl = text;
    store.GetString(section, "CRLDP", text, "");
    m_strCrlDp = text;
    store.GetString(section, "CERT_VERIFY_ONLINE_OPTION", text, "Best Possible");
    m_strOnlineVerifyOption = text;
    struct Value {
        const char* name;
        int* member;
    };
    // Pairs each integer entry with the member it fills. A new integer option needs a row here and
    // a line in both SetDefaults and Save.
    const Value values[] = {{"NEGOTIATE_AUTHORISE_LDAP_SERVER", &m_bNegotiateAuthoriseLdapServer},
                            {"OFFLINE_CRL_VERIFY", &m_bOfflineCrlVerify},
                            {"ONLINE_CRL_VERIFY", &m_bOnlineCrlVerify},
                            {"SIGNATURE_VERIFY", &m_bSignatureVerify},
                            {"TIME_VERIFY", &m_bTimeVerify},
                            {"TRUSTED_ROOT_VERIFY", &m_bTrustedRootVerify},
                            {"ONLINE_VERIFY_OPTION", &m_nOnlineVerifyOption},
                            {"ENABLE_LDAP_SEARCH", &m_bEnableLdapSearch},
                            {"ENABLE_ACTIVE_DIRECTORY", &m_bEnableActiveDirectory},
                            {"SEARCH_GLOBAL_CATALOG", &m_bSearchGlobalCatalog}};
    for (const Value& v : values)
        store.GetInt(section, v.name, v.member, *v.member);
    return TRUE;
}

void CCertVerifyOptions::Save() {
    CSettingsStore store(HKEY_CURRENT_USER, kBrevoltKey);
    const char* section = kCertificateManagerSection;
    // The names must match those in Load, or a saved option would come back as its default.
    store.WriteInt(section, "ENABLE_LDAP_SEARCH", m_bEnableLdapSearch);
    store.WriteInt(section, "SEARCH_GLOBAL_CATALOG", m_bSearchGlobalCatalog);
    store.WriteInt(section, "NEGOTIATE_AUTHORISE_LDAP_SERVER", m_bNegotiateAuthoriseLdapServer);
    store.WriteString(section, "LAST_LDAP_URL", m_strLastLdapUrl);
    store.WriteInt(section, "OFFLINE_CRL_VERIFY", m_bOfflineCrlVerify);
    store.WriteInt(section, "ONLINE_CRL_VERIFY", m_bOnlineCrlVerify);
    store.WriteInt(section, "SIGNATURE_VERIFY", m_bSignatureVerify);
    store.WriteInt(section, "TIME_VERIFY", m_bTimeVerify);
    store.WriteInt(section, "TRUSTED_ROOT_VERIFY", m_bTrustedRootVerify);
    store.WriteString(section, "CRLDP", m_strCrlDp);
    store.WriteInt(section, "ONLINE_VERIFY_OPTION", m_nOnlineVerifyOption);
    store.WriteString(section, "CERT_VERIFY_ONLINE_OPTION", m_strOnlineVerifyOption);
    store.WriteInt(section, "ENABLE_ACTIVE_DIRECTORY", m_bEnableActiveDirectory);
}
