// The profile store: named values in sections (subkeys) of one base key, in the machine's
// or the current user's hive; and the office product's security settings record kept in it.
#pragma once

#include "platform/ui/cstring.h"
#include "shared/core/byte_buffer.h"

#include <string>

class CProfileStore {
public:
    // The machine's hive until switched.
    explicit CProfileStore(const char* baseKey);
    // The office product's store, "Software\Pellory\Brevolt", machine hive until switched.
    CProfileStore();
    virtual ~CProfileStore();
    CProfileStore(const CProfileStore&) = delete;
    CProfileStore& operator=(const CProfileStore&) = delete;

    CProfileStore& UseCurrentUser();
    CProfileStore& UseLocalMachine();
    BOOL IsLocalMachine() const { return m_bLocalMachine; }
    const CString& GetBaseKey() const { return m_strBaseKey; }

    // The value, or the default when it is missing or empty; TRUE only for a non-empty result
    // (the out text is then empty on FALSE).
    BOOL GetString(const char* section, const char* name, std::string& out, const char* defaultText);
    // As GetString, but the out text changes only on TRUE.
    BOOL GetCString(const char* section, const char* name, CString& out, const CString& defaultText);
    // The default is the text of a string resource; id 0 means no default.
    BOOL GetCStringById(const char* section, const char* name, CString& out, UINT defaultId);
    BOOL GetInt(const char* section, const char* name, int& out, int defaultValue);
    BOOL GetInt(const char* section, const char* name, int* out, int defaultValue);
    BOOL GetBinary(const char* section, const char* name, CByteBuffer& out);
    // Writes create the section when it is missing.
    BOOL WriteString(const char* section, const char* name, const std::string& text);
    BOOL WriteInt(const char* section, const char* name, int value);
    BOOL WriteBinary(const char* section, const char* name, const CByteBuffer& bytes);

    // The names the document library and the UI extension application use.
    BOOL GetValue(const char* section, const char* name, std::string& out, const char* defaultText) {
        return GetString(section, name, out, defaultText);
    }
    BOOL SetValue(const char* section, const char* name, const std::string& text) {
        return WriteString(section, name, text);
    }

private:
    CString m_strBaseKey;
    BOOL m_bLocalMachine = TRUE;
};

inline constexpr char kSystemProfileSection[] = "System_Profile";
inline constexpr char kEnrolmentSection[] = "Pentrel Intelligence";

// The office product's signing, encryption and enrolment-service settings, sections
// "System_Profile" and "Pentrel Intelligence" of the current user's office product store.
// Every sheet owns one with its defaults; nothing in the suite loads or saves it.
class CEnrolmentSettings {
public:
    CEnrolmentSettings();
    virtual ~CEnrolmentSettings();

    // Defaults first, then every value that is there. Always TRUE.
    BOOL Load();
    // Writes every value; write failures are not reported. Always TRUE.
    BOOL Save();

    // System_Profile
    int m_nVerifyBeforeCosign;
    int m_nEnableDirOperation;
    int m_nQuickEncrypt;
    int m_nVerifyHash;
    int m_nVerifyAllSig;
    int m_nVerifyCert;
    int m_nVerifyIndex;
    int m_nMemoryCache;
    int m_nOutputOption;
    int m_nAlgoIndex;
    int m_nKeyLenIndex;
    CString m_strOutputFolder;
    CString m_strSignSettings;
    CString m_strEncryptSettings;
    CString m_strCountersignSettings;
    CString m_strSignEncSettings;
    int m_nKeyLength;
    int m_nAlgorithm;
    // Pentrel Intelligence
    int m_nEnrolKeyLength;
    int m_nEnrolAlgorithm;
    int m_nEnrolAlgoIndex;
    int m_nEnrolKeyLenIndex;
    int m_nExchangeUsingPkcs7;
    int m_nExchangeUsingSsl;
    int m_nWsdlStandardDisco;
    int m_nTransportIndex;
    int m_nTransportAddressIndex;
    CString m_strTransportAddressUrl;
    int m_nValidateHeaders;
    int m_nSoapAuthentication;
    CString m_strTransportAddressIp;
    int m_nTransportPort;
    int m_nFullChainPkcs7Format;
    int m_nAcceptPkcs10;
    int m_nIssueCertDisposition;
    CString m_strWsdlFile;
    CString m_strWsdlPort;
    CString m_strWsdlService;

private:
    void SetDefaults();
};
