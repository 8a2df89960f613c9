// Wrappers over the certificate library's objects, one class per library object. Each
// holds one shared library object (or none: "empty"), forwards to it, converts values into
// our own (CPkiString, CDateTime, CByteBuffer, flags, numbers, other wrappers) and turns
// library failures into _com_error with the library's code.
#pragma once

#include "certificates/cert_datetime.h"
#include "certificates/cert_object.h"
#include "certificates/cert_safearray.h"

// A declaration may name these classes by value as parameter or result while they are still
// incomplete; only code that calls or defines such a member needs the full class.
class CPkiCertificate;
class CPkiCertificates;
class CPkiEku;
class CPkiOid;
class CPkiChain;
class CPkiSigner;
class CPkiAttributes;

// ---- details ---------------------------------------------------------------------------

class CPkiAlgorithm : public CPkiObject {
    // The macro supplies copying, `IsEmpty`, `GetInterface`, `Attach` and the shared `m_p`, and
    // ends with public access, so the members after it are public. It only declares the destructor
    // and `Assign`; a class using it also needs their definitions, which HV_PKI_DEFINE_COMMON and
    // HV_PKI_DEFINE_ASSIGN can provide.
    HV_PKI_WRAPPER(CPkiAlgorithm, Algorithm)
    CPkiAlgorithm() = default;
    // A default-built algorithm is empty, so the setters have nothing to act on until `Create` or
    // `Attach` has filled the wrapper.
    HRESULT Create() override;
    LONG GetName() const;
    void SetName(LONG name);
    LONG GetKeyLength() const;
    void SetKeyLength(LONG length);
};

// The constructor runs `Create`, so a failure raised there means no wrapper comes into being.
// Called from the constructor, it is this class's own `Create` that runs even if a subclass
// overrides it, because the subclass part does not exist yet. The copy constructor does not run
// it; it only shares the other wrapper's object.
class CPkiAttribute : public CPkiObject {
    HV_PKI_WRAPPER(CPkiAttribute, Attribute)
    CPkiAttribute() { Create(); }
    HRESULT Create() override;
    LONG GetName() const;
    void SetName(LONG name);
    // Copying the returned VARIANT copies its pointers, not what they point to, so just one of the
    // copies may be cleared.
    hv::com::VARIANT GetValue() const; // the caller clears it
    bool GetValueText(CPkiString& text) const;
    bool GetValueDate(CDateTime& date) const;
    void SetValue(const hv::com::VARIANT& value);
    void SetValueText(const char* text);
    void SetValueDate(const CDateTime& date);
};

// Unlike `CPkiAttribute`, this starts empty: call `Create` for a new list, or attach an existing
// one, before adding to it.
class CPkiAttributes : public CPkiObject {
    HV_PKI_WRAPPER(CPkiAttributes, Attributes)
    CPkiAttributes() = default;
    HRESULT Create() override;
    // When pki::ItemAt has nothing to ask (empty collection or negative position) it returns a
    // default-built item. For `CPkiAttribute` that item has already been through `Create`, so
    // `IsEmpty` on it is no test for a missing entry.
    CPkiAttribute GetItem(LONG position) const;
    LONG GetCount() const;
    // Members built on pki::Code return E_FAIL for an empty wrapper but raise the library's
    // failures. A caller that only catches _com_error therefore misses the empty case and has to
    // look at the result as well.
    HRESULT Add(const CPkiAttribute& attribute);
    HRESULT Remove(LONG position);
    HRESULT Clear();
};

class CPkiBasicConstraints : public CPkiObject {
    HV_PKI_WRAPPER(CPkiBasicConstraints, BasicConstraints)
    CPkiBasicConstraints() = default;
    HRESULT Create() override;
    bool IsPresent() const;
    bool IsCritical() const;
    bool IsCertificateAuthority() const;
    bool IsPathLenConstraintPresent() const;
    // Zero is a real limit in X.509, meaning that no further intermediate CA may follow, and it is
    // also the number an empty wrapper answers. Test `IsPathLenConstraintPresent` first to tell
    // the two apart.
    LONG GetPathLenConstraint() const;
};

// A false flag can mean that the bit is clear or that the wrapper is empty. X.509 places no
// restriction on a certificate without this extension, so check `IsPresent` before reading false
// as a prohibition.
class CPkiKeyUsage : public CPkiObject {
    HV_PKI_WRAPPER(CPkiKeyUsage, KeyUsage)
    CPkiKeyUsage() = default;
    HRESULT Create() override;
    bool IsPresent() const;
    bool IsCritical() const;
    bool IsDigitalSignatureEnabled() const;
    bool IsNonRepudiationEnabled() const;
    bool IsKeyEnciphermentEnabled() const;
    bool IsDataEnciphermentEnabled() const;
    bool IsKeyAgreementEnabled() const;
    bool IsKeyCertSignEnabled() const;
    bool IsCrlSignEnabled() const;
    // X.509 gives this flag and the next one a meaning only when key agreement is set as well.
    bool IsEncipherOnlyEnabled() const;
    bool IsDecipherOnlyEnabled() const;
};

class CPkiEku : public CPkiObject {
    HV_PKI_WRAPPER(CPkiEku, Eku)
    CPkiEku() { Create(); }
    HRESULT Create() override;
    LONG GetName() const;
    void SetName(LONG name);
    bool GetOid(CPkiString& oid) const;
    void SetOid(const char* oid);
};

// pki::Object default-builds its result before attaching what the library returns. A getter made
// with it therefore hands back a list that has been through `Create`, not an empty wrapper, when
// there was no object to ask.
class CPkiEkus : public CPkiObject {
    HV_PKI_WRAPPER(CPkiEkus, Ekus)
    CPkiEkus() { Create(); }
    HRESULT Create() override;
    CPkiEku GetItem(LONG position) const;
    LONG GetCount() const;
};

// The usages are one level down: `GetEkus` gives the list and its items are `CPkiEku` wrappers. As
// with key usage, an absent extension restricts nothing, so a list without items has to be read
// together with `IsPresent`.
class CPkiExtendedKeyUsage : public CPkiObject {
    HV_PKI_WRAPPER(CPkiExtendedKeyUsage, ExtendedKeyUsage)
    CPkiExtendedKeyUsage() = default;
    HRESULT Create() override;
    bool IsPresent() const;
    bool IsCritical() const;
    CPkiEkus GetEkus() const;
};

class CPkiSettings : public CPkiObject {
    HV_PKI_WRAPPER(CPkiSettings, Settings)
    CPkiSettings() { Create(); }
    HRESULT Create() override;
    bool IsPromptForCertificateUIEnabled() const;
    void SetPromptForCertificateUI(bool enable);
    LONG GetDirectorySearchLocation() const;
    void SetDirectorySearchLocation(LONG location);
};

class CPkiOid : public CPkiObject {
    HV_PKI_WRAPPER(CPkiOid, Oid)
    CPkiOid() = default;
    HRESULT Create() override;
    LONG GetName() const;
    void SetName(LONG name);
    CPkiString GetFriendlyName() const;
    void SetFriendlyName(const char* name);
    CPkiString GetValue() const;
    void SetValue(const char* value);
};

// Both this list and `CPkiOid` start empty, so each needs its own `Create` before a new identifier
// can be filled in and added.
class CPkiOids : public CPkiObject {
    HV_PKI_WRAPPER(CPkiOids, Oids)
    CPkiOids() = default;
    HRESULT Create() override;
    CPkiOid GetItem(LONG position) const;
    LONG GetCount() const;
    HRESULT Add(const CPkiOid& oid);
    HRESULT Remove(LONG position);
    HRESULT Clear();
};

// ---- certificate parts ------------------------------------------------------------------

class CPkiTemplate : public CPkiObject {
    // With no `Create` override here, the inherited one returns 0 and makes nothing, so its
    // success does not mean an object is held. `Attach` is what fills the wrapper. The same holds
    // for the later classes that declare no `Create`.
    HV_PKI_WRAPPER(CPkiTemplate, Template)
    CPkiTemplate() = default;
    bool IsPresent() const;
    bool IsCritical() const;
    CPkiString GetName() const;
    CPkiOid GetOid() const;
    LONG GetMajorVersion() const;
    LONG GetMinorVersion() const;
};

class CPkiEncodedData : public CPkiObject {
    HV_PKI_WRAPPER(CPkiEncodedData, EncodedData)
    CPkiEncodedData() = default;
    CPkiString GetValue(LONG encoding) const;
    // Takes the library's own boolean, whose true value is VARIANT_TRUE (-1). A C++ `true`
    // converts to 1, which a strict comparison such as the `trueOnly` one in pki::Flag does not
    // count as true, so pass VARIANT_TRUE or VARIANT_FALSE.
    CPkiString Format(VARIANT_BOOL multiLine) const;
};

class CPkiPublicKey : public CPkiObject {
    HV_PKI_WRAPPER(CPkiPublicKey, PublicKey)
    CPkiPublicKey() = default;
    CPkiOid GetAlgorithm() const;
    LONG GetLength() const;
    CPkiEncodedData GetEncodedKey() const;
    CPkiEncodedData GetEncodedParameters() const;
};

// One extension of a certificate; made only by the extensions collection.
class CPkiExtension : public CPkiObject {
    HV_PKI_WRAPPER(CPkiExtension, Extension)
    CPkiExtension() = default;
    CPkiOid GetOid() const;
    bool IsCritical() const;
    // The DER the extension's octet string holds; false when there is none.
    bool GetEncodedData(CByteBuffer& out) const;
};

class CPkiExtensions : public CPkiObject {
    HV_PKI_WRAPPER(CPkiExtensions, Extensions)
    CPkiExtensions() = default;
    // An empty wrapper answers 0, so a loop from 1 up to and including `GetCount()` needs no
    // separate test for emptiness.
    LONG GetCount() const;
    // Counted from 1, in the certificate's order.
    CPkiExtension GetItem(LONG position) const;
};

// The library's conversions; made (and raising the library's failure) on construction.
class CPkiUtilities : public CPkiObject {
    HV_PKI_WRAPPER(CPkiUtilities, Utilities)
    CPkiUtilities() { Create(); }
    HRESULT Create() override;
    // The bytes a byte-length string holds, through the library's byte array; raises the
    // library's failures. An empty wrapper gives no bytes.
    CByteBuffer BinaryStringToByteArray(BSTR binary) const;
};

// Adds no members of its own: it can be held, copied and tested for emptiness, and anything
// further goes through `GetInterface`.
class CPkiExtendedProperties : public CPkiObject {
    HV_PKI_WRAPPER(CPkiExtendedProperties, ExtendedProperties)
    CPkiExtendedProperties() = default;
};

// ---- certificates -----------------------------------------------------------------------

class CPkiCertificateStatus : public CPkiObject {
    HV_PKI_WRAPPER(CPkiCertificateStatus, CertificateStatus)
    CPkiCertificateStatus() = default;
    HRESULT Create() override;
    // An empty status also answers false, so test `IsEmpty` where a negative verdict must be told
    // apart from having no status at all.
    bool GetResult() const;
    LONG GetCheckFlag() const;
    void SetCheckFlag(LONG flags);
    CPkiEku GetEku() const;
    CDateTime GetVerificationTime() const;
    void SetVerificationTime(const CDateTime& time);
    LONG GetUrlRetrievalTimeout() const;
    void SetUrlRetrievalTimeout(LONG seconds);
};

class CPkiPrivateKey : public CPkiObject {
    HV_PKI_WRAPPER(CPkiPrivateKey, PrivateKey)
    CPkiPrivateKey() = default;
    CPkiString GetContainerName() const;
    CPkiString GetUniqueContainerName() const;
    CPkiString GetProviderName() const;
    LONG GetProviderType() const;
    LONG GetKeySpec() const;
    bool IsAccessible() const;
    bool IsProtected() const;
    bool IsExportable() const;
    // As a failure cannot leave here as an exception, the returned bool alone does not separate it
    // from a real answer.
    bool IsRemovable() const; // never raises
    bool IsMachineKeyset() const;
    bool IsHardwareDevice() const;
    HRESULT Open(const char* container, const char* provider, LONG providerType, LONG keySpec,
                 LONG storeLocation, bool checkExistence);
    HRESULT Delete();
};

// Copies share one library object, so an import, `SetArchived` or `SetPrivateKey` through one
// wrapper also shows through its copies. A second, independent certificate needs its own
// separately created object.
class CPkiCertificate : public CPkiObject {
    HV_PKI_WRAPPER(CPkiCertificate, Certificate)
    CPkiCertificate();
    HRESULT Create() override;

    bool IsEqual(const CPkiCertificate& other) const; // never raises
    LONG GetVersion() const;
    CPkiString GetSerialNumber() const;
    CPkiString GetSubjectName() const;
    CPkiString GetIssuerName() const;
    CDateTime GetValidFromDate() const;
    CDateTime GetValidToDate() const;
    CPkiString GetThumbprint() const;
    bool HasPrivateKey() const;
    CPkiString GetInfo(LONG type) const;
    // Returns a status object, not the verdict itself; call `GetResult` on it for the answer.
    CPkiCertificateStatus IsValid() const;
    CPkiKeyUsage GetKeyUsage() const;
    CPkiExtendedKeyUsage GetExtendedKeyUsage() const;
    CPkiBasicConstraints GetBasicConstraints() const;
    // Meant for encodings that yield text. `CPkiString::Narrow` converts its content as UTF-16, so
    // binary bytes packed into a string would not come through intact; use the buffer form for
    // those.
    CPkiString ExportText(LONG encoding) const;
    HRESULT ImportText(const char* text);
    CByteBuffer Export(LONG encoding) const;
    HRESULT Import(const CByteBuffer& encoded);
    hv::com::VARIANT ExportToVariant(LONG encoding) const; // the caller clears it
    HRESULT ImportFromVariant(const hv::com::VARIANT& value);
    HRESULT Display();
    bool IsArchived() const;
    void SetArchived(bool archived);
    CPkiTemplate GetTemplate() const;
    CPkiPublicKey GetPublicKey() const;
    // A default-built `CPkiPrivateKey` holds nothing and no failure is raised here, so test the
    // result with `IsEmpty` before relying on its flags, which answer false for an empty wrapper
    // too.
    CPkiPrivateKey GetPrivateKey() const; // never raises
    void SetPrivateKey(const CPkiPrivateKey& key);
    CPkiExtensions GetExtensions() const;
    CPkiExtendedProperties GetExtendedProperties() const;
    HRESULT Load(const char* fileName, const char* password, LONG keyStorageFlag, LONG keyLocation);
    HRESULT Save(const char* fileName, const char* password, LONG saveAs, LONG includeOption);
    // The platform's context of the certificate, which the caller frees
    // (CertFreeCertificateContext); null when there is none. Never raises.
    hv::certstore::PCCERT_CONTEXT GetCertContext() const;

private:
    LONG m_nIndex = -1; // carried with the object; nothing reads it
};

// Offers reading only; certificates are added and removed through `CPkiStore`.
class CPkiCertificates : public CPkiObject {
    HV_PKI_WRAPPER(CPkiCertificates, Certificates)
    CPkiCertificates() { Create(); }
    HRESULT Create() override;
    CPkiCertificate GetItem(LONG position) const;
    LONG GetCount() const;
};

// ---- store ---------------------------------------------------------------------------------

class CPkiStore : public CPkiObject {
    // Construction makes the library object but opens no store; that is the separate `Open` call.
    // The two also report differently: `Create` may raise, while a failed `Open` shows only in its
    // returned code, which must be checked.
    HV_PKI_WRAPPER(CPkiStore, Store)
    CPkiStore() { Create(); }
    HRESULT Create() override;
    // The library's result code; never raises. A null name opens "MY".
    HRESULT Open(LONG location, const char* name = nullptr, LONG mode = 0);
    // Since nothing is raised, a missing list is not announced; judge whether the store is usable
    // by the code `Open` returned.
    CPkiCertificates GetCertificates() const; // never raises
    HRESULT Add(const CPkiCertificate& certificate);
    HRESULT Remove(const CPkiCertificate& certificate);
    bool Export(LONG saveAs, LONG encoding, CByteBuffer& out) const;
    HRESULT Import(const CByteBuffer& encoded);
    HRESULT Load(const char* fileName, const char* password, LONG keyStorageFlag);
    // The platform's handle of the opened store, which the caller closes (CertCloseStore);
    // null when there is none. Never raises.
    hv::certstore::HCERTSTORE GetStoreHandle() const;
};

// ---- enveloped data -----------------------------------------------------------------------

class CPkiRecipients : public CPkiObject {
    HV_PKI_WRAPPER(CPkiRecipients, Recipients)
    CPkiRecipients() { Create(); }
    // Because of this, construction can succeed without an object behind it. Test `IsEmpty` before
    // adding recipients, as an empty wrapper does not call the library.
    HRESULT Create() override; // never raises: a failure leaves the wrapper empty
    CPkiCertificate GetItem(LONG position) const;
    LONG GetCount() const;
    HRESULT Add(const CPkiCertificate& certificate);
    HRESULT Remove(LONG position);
    HRESULT Clear();
};

// To encrypt, set the content and the recipients first, since the encrypting members take neither
// as an argument. `Decrypt` returns only a result code; the recovered content is then read with
// `GetContent` or `GetContentText`.
class CPkiEnvelopedData : public CPkiObject {
    HV_PKI_WRAPPER(CPkiEnvelopedData, EnvelopedData)
    CPkiEnvelopedData() { Create(); }
    HRESULT Create() override;
    void SetContentString(BSTR content);
    void SetContent(const CByteBuffer& content);
    bool GetContent(CByteBuffer& content) const;
    CPkiString GetContentText() const;
    CPkiAlgorithm GetAlgorithm() const;
    CPkiRecipients GetRecipients() const;
    CPkiString EncryptText(LONG encoding) const;
    bool Encrypt(LONG encoding, CByteBuffer& out, bool setAlgorithm);
    HRESULT Decrypt(BSTR message);
};

// ---- signing ---------------------------------------------------------------------------------

class CPkiChain : public CPkiObject {
    HV_PKI_WRAPPER(CPkiChain, Chain)
    CPkiChain() { Create(); }
    HRESULT Create() override;
    CPkiCertificates GetCertificates() const;
    LONG GetStatus(LONG index) const;
    // Const only for the wrapper, whose pointer stays the same. `GetStatus` and `GetCertificates`
    // take no certificate, so they depend on what the shared library object holds, and copies of
    // this wrapper see the same chain.
    bool Build(const CPkiCertificate& certificate) const;
    CPkiString GetExtendedErrorInfo(LONG index) const;
};

class CPkiSigner : public CPkiObject {
    HV_PKI_WRAPPER(CPkiSigner, Signer)
    CPkiSigner() { Create(); }
    HRESULT Create() override;
    CPkiCertificate GetCertificate() const;
    void SetCertificate(const CPkiCertificate& certificate);
    CPkiAttributes GetAuthenticatedAttributes() const;
    CPkiChain GetChain() const;
    LONG GetOptions() const;
    void SetOptions(LONG options);
    HRESULT Load(const char* fileName, const char* password);
};

class CPkiSigners : public CPkiObject {
    HV_PKI_WRAPPER(CPkiSigners, Signers)
    CPkiSigners() = default;
    HRESULT Create() override;
    CPkiSigner GetItem(LONG index) const;
    LONG GetCount() const;
};

// Content goes in through a setter before signing, as no signing member takes it. pki::Check drops
// the library's error description and raises just the code, so a caller that needs the description
// must use `SignToBuffer`.
class CPkiSignedData : public CPkiObject {
    HV_PKI_WRAPPER(CPkiSignedData, SignedData)
    CPkiSignedData() { Create(); }
    HRESULT Create() override;
    void SetContent(BSTR content);
    void SetContentFromBuffer(const CByteBuffer& content);
    bool GetContent(CByteBuffer& content) const;
    CPkiString GetContentText() const;
    CPkiSigners GetSigners() const;
    CPkiCertificates GetCertificates() const;
    // The one member that reports a library failure through its arguments.
    bool SignToBuffer(const CPkiSigner& signer, bool detached, LONG encoding, CByteBuffer& out,
                      HRESULT& result, std::string& errorText);
    bool Sign(bool detached, LONG encoding, CByteBuffer& out);
    bool CoSign(const CPkiSigner& signer, LONG encoding, CByteBuffer& out);
    // A detached signature does not carry the content it covers, and there is no parameter for it
    // here, so set the content before verifying with `detached` true.
    HRESULT Verify(const CByteBuffer& message, bool detached, LONG verifyFlag);
};

// Works on a file chosen by name: `Sign`, `Timestamp` and `Verify` take no file, so `SetFileName`
// has to come first.
class CPkiSignedCode : public CPkiObject {
    HV_PKI_WRAPPER(CPkiSignedCode, SignedCode)
    CPkiSignedCode() { Create(); }
    HRESULT Create() override;
    CPkiString GetFileName() const;
    void SetFileName(const char* name);
    CPkiString GetDescription() const;
    void SetDescription(const char* text);
    CPkiString GetDescriptionUrl() const;
    void SetDescriptionUrl(const char* url);
    CPkiSigner GetSigner() const;
    CPkiSigner GetTimeStamper() const;
    CPkiCertificates GetCertificates() const;
    HRESULT Sign(const CPkiSigner& signer);
    // A timestamp countersigns an existing signature, so the file must already be signed.
    HRESULT Timestamp(const char* url);
    HRESULT Verify(bool allowUserInterface);
};
