/*
 * Reads and writes named values under a base key in the user or machine hive, and uses that to
 * load and save a fixed set of enrolment settings. The store object remembers only the base key
 * and the hive; the settings object is driven by a table that ties each stored value to a member
 * and a default. Load and Save walk the same table, so a row added there is covered in both
 * directions. Both work on the current user's hive.
 */
#include "certificates/profile_store.h"

#include "certificates/smartcard_settings.h"
#include "shared/core/settings_store.h"

// ---- profile store ------------------------------------------------------------------------
// Every call opens a settings store on the hive chosen at that moment, so nothing stays open.
namespace {
// The hive is looked up on each call, so UseCurrentUser or UseLocalMachine affects the reads and
// writes that follow, not earlier ones.
CSettingsStore StoreFor(const CProfileStore& profile) {
    return CSettingsStore(profile.IsLocalMachine() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                          profile.GetBaseKey().c_str());
}
} // namespace

CProfileStore::CProfileStore(const char* baseKey) : m_strBaseKey(baseKey) {}
CProfileStore::CProfileStore() : m_strBaseKey(kBrevoltKey) {}
CProfileStore::~CProfileStore() = default;

// Returns the object itself so that the choice of hive can be chained with the call that uses it.
CProfileStore& CProfileStore::UseCurrentUser() {
    m_bLocalMachine = FALSE;
    return *this;
}

CProfileStore& CProfileStore::UseLocalMachine() {
    m_bLocalMachine = TRUE;
    return *this;
}

BOOL CProfileStore::GetString(const char* section, const char* name, std::string& out,
                              const char* defaultText) {
    return StoreFor(*this).GetString(section, name, out, defaultText);
}

// Reads into a temporary std::string and assigns only on success, so out keeps its old text when
// the read returns FALSE.
BOOL CProfileStore::GetCString(const char* section, const char* name, CString& out,
                               const CString& defaultText) {
    std::string text;
    if (!GetString(section, name, text, defaultText.c_str())) return FALSE;
    out = text;
    return TRUE;
}

// Identifier 0 stands for no default resource and gives an empty default. The resource is loaded
// before the read, whether or not the stored value turns out to exist.
BOOL CProfileStore::GetCStringById(const char* section, const char* name, CString& out, UINT defaultId) {
    CString defaultText;
    if (defaultId != 0) defaultText.LoadString(defaultId);
    return GetCString(section, name, out, defaultText);
}

BOOL CProfileStore::GetInt(const char* section, const char* name, int& out, int defaultValue) {
    return StoreFor(*this).GetInt(section, name, &out, defaultValue);
}

// Accepts a null pointer, for which it returns FALSE without opening a store; otherwise it
// forwards to the reference overload.
BOOL CProfileStore::GetInt(const char* section, const char* name, int* out, int defaultValue) {
    return out ? GetInt(section, name, *out, defaultValue) : FALSE;
}

BOOL CProfileStore::GetBinary(const char* section, const char* name, CByteBuffer& out) {
    return StoreFor(*this).GetBinary(section, name, out);
}

BOOL CProfileStore::WriteString(const char* section, const char* name, const std::string& text) {
    return StoreFor(*this).WriteString(section, name, text);
}

BOOL CProfileStore::WriteInt(const char* section, const char* name, int value) {
    return StoreFor(*this).WriteInt(section, name, value);
}

// Like the other writers, hands back the settings store's own result, so a caller can see whether
// this value was written.
BOOL CProfileStore::WriteBinary(const char* section, const char* name, const CByteBuffer& bytes) {
    return StoreFor(*this).WriteBinary(section, name, bytes);
}

// ---- enrolment settings -------------------------------------------------------------------
namespace {

using S = CEnrolmentSettings;

// One stored value: an integer (number set) or a text (text set), with the default a load
// uses when it is missing.
struct Value {
    // Section and name together identify a value: "AlgoIndex" occurs in both sections and belongs
    // to a different member in each.
    const char* section;
    const char* name;
    // Pointers to members, not to data, so one constant table serves every settings object; Load
    // and Save apply them to their own this. Exactly one of number and text is non-null, and both
    // loops tell the kind of row by testing number.
    int S::*number;
    CString S::*text;
    int numberWhenMissing;
    const char* textWhenMissing;
};

// Builds an integer row; the null text pointer marks its kind. The name is the one used in the
// settings store, so a change in its spelling would make values already saved under it invisible
// to Load.
constexpr Value Int(const char* section, const char* name, int S::*member, int whenMissing) {
    return {section, name, member, nullptr, whenMissing, nullptr};
}
// Builds a text row. The null number pointer is what sends Load and Save to their string branch,
// and the zero beside it is never used.
constexpr Value Text(const char* section, const char* name, CString S::*member, const char* whenMissing) {
    return {section, name, nullptr, member, 0, whenMissing};
}

constexpr const char* kSys = kSystemProfileSection;
constexpr const char* kEnrol = kEnrolmentSection;

// In the order a load reads them; a save writes them in the same order.
const Value kValues[] = {
    Int(kSys, "VerifyBeforeCosign", &S::m_nVerifyBeforeCosign, 1),
    Int(kSys, "EnableDirOperation", &S::m_nEnableDirOperation, 1),
    Int(kSys, "QuickEncrypt", &S::m_nQuickEncrypt, 1),
    Int(kSys, "VerifyHash", &S::m_nVerifyHash, 1),
    Int(kSys, "VerifyAllSig", &S::m_nVerifyAllSig, 1),
    Int(kSys, "VerifyCert", &S::m_nVerifyCert, 1),
    Int(kSys, "VerifyIndex", &S::m_nVerifyIndex, 0),
    Int(kSys, "KeyLenIndex", &S::m_nKeyLenIndex, 0),
    Int(kSys, "OutputOption", &S::m_nOutputOption, 0),
    Int(kSys, "AlgoIndex", &S::m_nAlgoIndex, 1),
    Int(kSys, "KeyLength", &S::m_nKeyLength, 3),
    Int(kSys, "Algorithm", &S::m_nAlgorithm, 3),
    Text(kSys, "OutputFolder", &S::m_strOutputFolder, ""),
    Text(kSys, "SignSettings", &S::m_strSignSettings, ""),
    Text(kSys, "EncryptSettings", &S::m_strEncryptSettings, ""),
    Text(kSys, "CountersignSettings", &S::m_strCountersignSettings, ""),
    Text(kSys, "SignEncSettings", &S::m_strSignEncSettings, ""),
    Int(kSys, "MemoryCache", &S::m_nMemoryCache, 2),
    Int(kEnrol, "Exchange_Using_PKCS7", &S::m_nExchangeUsingPkcs7, 1),
    Int(kEnrol, "Exchange_Using_SSL", &S::m_nExchangeUsingSsl, 1),
    Int(kEnrol, "AlgoIndex", &S::m_nEnrolAlgoIndex, 2),
    Int(kEnrol, "KeyLenIndex", &S::m_nEnrolKeyLenIndex, 2),
    Int(kEnrol, "KeyLength", &S::m_nEnrolKeyLength, 2),
    Int(kEnrol, "Algorithm", &S::m_nEnrolAlgorithm, 2),
    Int(kEnrol, "WSDL_Stnadard_Disco", &S::m_nWsdlStandardDisco, 0),
    Int(kEnrol, "Transport_Index", &S::m_nTransportIndex, 0),
    Int(kEnrol, "Transport_Address_Index", &S::m_nTransportAddressIndex, 0),
    Text(kEnrol, "Transport_Address_URL", &S::m_strTransportAddressUrl, ""),
    Int(kEnrol, "Validate_Headers", &S::m_nValidateHeaders, 1),
    Int(kEnrol, "SOAP_Authentication", &S::m_nSoapAuthentication, 1),
    Text(kEnrol, "Transport_Address_IP", &S::m_strTransportAddressIp, ""),
    Int(kEnrol, "Transport_Port", &S::m_nTransportPort, 8081),
    Int(kEnrol, "Issue_Cert_Disposition", &S::m_nIssueCertDisposition, 1),
    Int(kEnrol, "Full_Chain_PKCS7_Format", &S::m_nFullChainPkcs7Format, 1),
    Int(kEnrol, "Accept_PKCS10", &S::m_nAcceptPkcs10, 1),
    Text(kEnrol, "WSDL_File", &S::m_strWsdlFile, "PentrelEnrolment.WSDL"),
    Text(kEnrol, "WSDL_Port", &S::m_strWsdlPort, "PentrelEnrolSoapPort"),
    Text(kEnrol, "WSDL_Service", &S::m_strWsdlService, "PentrelEnrolment"),
};
// Stops the build when a row is added or removed without this count being changed too, which
// catches a row lost by accident.
static_assert(sizeof kValues / sizeof kValues[0] == 38);

} // namespace

// A new object is usable without Load: it holds the defaults below and has not touched the
// settings store.
CEnrolmentSettings::CEnrolmentSettings() {
    SetDefaults();
}
CEnrolmentSettings::~CEnrolmentSettings() = default;

// These are the values of an object that has not been loaded. They are not the same as the
// defaults in the table, which Load uses for missing values, so a change here does not change what
// Load gives for an empty store.
void CEnrolmentSettings::SetDefaults() {
    m_nVerifyBeforeCosign = 1;
    m_nEnableDirOperation = 1;
    m_nQuickEncrypt = 1;
    m_nVerifyHash = 1;
    m_nVerifyAllSig = 1;
    m_nVerifyCert = 1;
    m_nVerifyIndex = 0;
    m_nMemoryCache = 2;
    m_nOutputOption = 0;
    m_nAlgoIndex = 1;
    // An example of the difference: 2 here, but 0 in the table.
    m_nKeyLenIndex = 2;
    m_strOutputFolder.Empty();
    m_strSignSettings.Empty();
    m_strEncryptSettings.Empty();
    m_strCountersignSettings.Empty();
    m_strSignEncSettings.Empty();
    m_nKeyLength = 3;
    m_nAlgorithm = 3;
    // Here the enrolment key length and algorithm start at 3, while their table rows give 2 for a
    // missing value.
    m_nEnrolKeyLength = 3;
    m_nEnrolAlgorithm = 3;
    m_nEnrolAlgoIndex = 2;
    m_nEnrolKeyLenIndex = 2;
    m_nExchangeUsingPkcs7 = 1;
    // Off until loaded; the table turns it on when nothing is stored. The discovery setting on the
    // next line is the reverse, 1 here and 0 in the table.
    m_nExchangeUsingSsl = 0;
    m_nWsdlStandardDisco = 1;
    m_nTransportIndex = 0;
    m_nTransportAddressIndex = 0;
    // The enrolment service's address is configuration; there is no service to point at.
    m_strTransportAddressUrl.Empty();
    m_nValidateHeaders = 1;
    m_nSoapAuthentication = 1;
    m_strTransportAddressIp.Empty();
    m_nTransportPort = 8081;
    m_nFullChainPkcs7Format = 1;
    m_nAcceptPkcs10 = 1;
    m_nIssueCertDisposition = 1;
    m_strWsdlFile = "PentrelEnrolment.WSDL";
    m_strWsdlPort = "PentrelEnrolSoapPort";
    m_strWsdlService = "PentrelEnrolment";
}

// Starts from the defaults, so nothing from an earlier load or edit is carried over, then reads
// the table row by row. The result is TRUE whatever the single reads return, so it does not tell
// whether stored values were found.
BOOL CEnrolmentSettings::Load() {
    SetDefaults();
    // This and the next line replace two of the defaults just set, 2 and 2, by 0 and 1. The loop
    // then reads both members with the table's own defaults, 0 and 2, so these values last only
    // where a read leaves its member alone.
    m_nKeyLenIndex = 0;
    m_nMemoryCache = 1;
    CProfileStore store;
    store.UseCurrentUser();
    for (const Value& v : kValues) {
        // The number pointer decides the kind of row: an integer is read straight into the member,
        // a text through GetCString. With nothing stored, "Transport_Port" takes 8081 from its row
        // and "WSDL_File" takes its file name.
        if (v.number)
            store.GetInt(v.section, v.name, this->*v.number, v.numberWhenMissing);
        else
            store.GetCString(v.section, v.name, this->*v.text, v.textWhenMissing);
    }
    return TRUE;
}

// Writes every row, including members still at their defaults. After a save, those values are
// stored explicitly, and later changes to the table's defaults no longer reach this user.
BOOL CEnrolmentSettings::Save() {
    CProfileStore store;
    store.UseCurrentUser();
    for (const Value& v : kValues) {
        // Must make the same choice as Load, so that a value is written back in the kind it is
        // read as.
        if (v.number)
            store.WriteInt(v.section, v.name, this->*v.number);
        else
            store.WriteString(v.section, v.name, this->*v.text);
    }
    // The results of the single writes are not collected, so TRUE means that the table was walked
    // to its end, not that each value was stored.
    return TRUE;
}
