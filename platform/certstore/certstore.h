// The certificate library the certificate wrappers talk to: certificates, stores, chains,
// signers, signed, enveloped and encrypted data, algorithms, attributes, extensions, object
// identifiers and the library settings. Objects are reference counted (shared_ptr); a
// "query" for an interface is a dynamic cast. Every operation answers a COM result code;
// strings are automation strings (BSTR) that the caller frees, and binary values travel as
// byte-length strings. Backed by OpenSSL 3; stores are folders of DER/PEM files under the
// user's configuration folder (the machine's for the local-machine location).
//
// Operations are virtual so that tests can stand a scripted object in for a real one.
#pragma once

#include "platform/certstore/com.h"
#include "platform/certstore/contexts.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct X509_crl_st X509_CRL;

namespace hv::certstore {

// Result codes of the library (besides the platform's own).
constexpr HRESULT CAPICOM_E_ENCODE_INVALID_TYPE = static_cast<HRESULT>(0x80880100u);
constexpr HRESULT CAPICOM_E_EKU_INVALID_OID = static_cast<HRESULT>(0x80880200u);
constexpr HRESULT CAPICOM_E_EKU_OID_NOT_INITIALIZED = static_cast<HRESULT>(0x80880201u);
constexpr HRESULT CAPICOM_E_CERTIFICATE_NOT_INITIALIZED = static_cast<HRESULT>(0x80880210u);
constexpr HRESULT CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY = static_cast<HRESULT>(0x80880211u);
constexpr HRESULT CAPICOM_E_CHAIN_NOT_BUILT = static_cast<HRESULT>(0x80880220u);
constexpr HRESULT CAPICOM_E_STORE_NOT_OPENED = static_cast<HRESULT>(0x80880230u);
constexpr HRESULT CAPICOM_E_STORE_INVALID_OPEN_MODE = static_cast<HRESULT>(0x80880232u);
constexpr HRESULT CAPICOM_E_STORE_INVALID_SAVE_AS_TYPE = static_cast<HRESULT>(0x80880233u);
constexpr HRESULT CAPICOM_E_ATTRIBUTE_NAME_NOT_INITIALIZED = static_cast<HRESULT>(0x80880240u);
constexpr HRESULT CAPICOM_E_ATTRIBUTE_VALUE_NOT_INITIALIZED = static_cast<HRESULT>(0x80880241u);
constexpr HRESULT CAPICOM_E_ATTRIBUTE_INVALID_NAME = static_cast<HRESULT>(0x80880242u);
constexpr HRESULT CAPICOM_E_ATTRIBUTE_INVALID_VALUE = static_cast<HRESULT>(0x80880243u);
constexpr HRESULT CAPICOM_E_SIGNER_NOT_INITIALIZED = static_cast<HRESULT>(0x80880250u);
constexpr HRESULT CAPICOM_E_SIGNER_NOT_FOUND = static_cast<HRESULT>(0x80880251u);
constexpr HRESULT CAPICOM_E_SIGN_NOT_INITIALIZED = static_cast<HRESULT>(0x80880260u);
constexpr HRESULT CAPICOM_E_SIGN_NOT_SIGNED = static_cast<HRESULT>(0x80880262u);
constexpr HRESULT CAPICOM_E_INVALID_ALGORITHM = static_cast<HRESULT>(0x80880270u);
constexpr HRESULT CAPICOM_E_INVALID_KEY_LENGTH = static_cast<HRESULT>(0x80880271u);
constexpr HRESULT CAPICOM_E_ENVELOP_NOT_INITIALIZED = static_cast<HRESULT>(0x80880280u);
constexpr HRESULT CAPICOM_E_ENVELOP_NO_RECIPIENT = static_cast<HRESULT>(0x80880282u);
constexpr HRESULT CAPICOM_E_ENVELOP_RECIPIENT_NOT_FOUND = static_cast<HRESULT>(0x80880283u);
constexpr HRESULT CAPICOM_E_ENCRYPT_NOT_INITIALIZED = static_cast<HRESULT>(0x80880290u);
constexpr HRESULT CAPICOM_E_ENCRYPT_NO_SECRET = static_cast<HRESULT>(0x80880292u);
constexpr HRESULT CAPICOM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80880900u);
constexpr HRESULT CAPICOM_E_UI_DISABLED = static_cast<HRESULT>(0x80880901u);
constexpr HRESULT CAPICOM_E_INTERNAL = static_cast<HRESULT>(0x80880911u);
constexpr HRESULT CRYPT_E_NOT_FOUND = static_cast<HRESULT>(0x80092004u);
constexpr HRESULT CRYPT_E_ASN1_BADTAG = static_cast<HRESULT>(0x8009310Bu);
constexpr HRESULT NTE_BAD_SIGNATURE = static_cast<HRESULT>(0x80090006u);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109u);
constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010Au);

// Numbers of the library that the wrappers' callers pass.
enum : LONG { kEncodeBase64 = 0, kEncodeBinary = 1, kEncodeAny = -1 };
enum : LONG {
    kInfoSubjectSimpleName = 0,
    kInfoIssuerSimpleName = 1,
    kInfoSubjectEmail = 2,
    kInfoIssuerEmail = 3,
    kInfoSubjectUpn = 4,
    kInfoIssuerUpn = 5,
    kInfoSubjectDns = 6,
    kInfoIssuerDns = 7
};
enum : LONG {
    kMemoryStore = 0,
    kLocalMachineStore = 1,
    kCurrentUserStore = 2,
    kDirectoryUserStore = 3,
    kSmartCardUserStore = 4
};
enum : LONG {
    kOpenReadOnly = 0,
    kOpenReadWrite = 1,
    kOpenMaxAllowed = 2,
    kOpenExistingOnly = 128,
    kOpenIncludeArchived = 256
};
enum : LONG { kSaveAsSerialized = 0, kSaveAsPkcs7 = 1 };
enum : LONG {
    kCheckTrustedRoot = 1,
    kCheckTimeValidity = 2,
    kCheckSignatureValidity = 4,
    kCheckOnlineRevocation = 8, // nothing is fetched: the stores' CRLs, as offline
    kCheckOfflineRevocation = 0x10,
    kCheckCompleteChain = 0x20,
    kCheckNameConstraints = 0x40,
    kCheckBasicConstraints = 0x80,
    kCheckNestedValidity = 0x100,
};
enum : LONG {
    kAlgorithmRc2 = 0,
    kAlgorithmRc4 = 1,
    kAlgorithmDes = 2,
    kAlgorithm3Des = 3,
    kAlgorithmAes = 4
};
enum : LONG {
    kKeyLengthMaximum = 0,
    kKeyLength40 = 1,
    kKeyLength56 = 2,
    kKeyLength128 = 3,
    kKeyLength192 = 4,
    kKeyLength256 = 5
};
enum : LONG { kVerifySignatureOnly = 0, kVerifySignatureAndCertificate = 1 };
enum : LONG { kAttributeSigningTime = 0, kAttributeDocumentName = 1, kAttributeDocumentDescription = 2 };
enum : LONG { kSecretPassword = 0 };
// Chain status bits.
enum : LONG {
    kTrustNotTimeValid = 0x1,
    kTrustNotNested = 0x2,
    kTrustRevoked = 0x4,
    kTrustNotSignatureValid = 0x8,
    kTrustWrongUsage = 0x10,
    kTrustUntrustedRoot = 0x20,
    kTrustRevocationUnknown = 0x40,
    kTrustInvalidBasicConstraints = 0x400,
    kTrustNameConstraints = 0x800,
    kTrustPartialChain = 0x10000,
    kTrustOfflineRevocation = 0x1000000,
};

// Class identifiers ("{...}" text) of the creatable objects.
namespace clsid {
inline constexpr std::string_view Certificate = "{E38FD381-6404-4041-B5E9-B2739258941F}";
inline constexpr std::string_view CertificateStatus = "{16951EE6-A455-47CA-A78B-F98DA566B604}";
inline constexpr std::string_view Certificates = "{FBAB033B-CDD0-4C5E-81AB-AEA575CD1338}";
inline constexpr std::string_view Store = "{78E61E52-0E57-4456-A2F2-517492BCBF8F}";
inline constexpr std::string_view EnvelopedData = "{F3A12E08-EDE9-4160-8B51-334D982A9AD0}";
inline constexpr std::string_view Recipients = "{96A1B8B0-8F9A-436A-84DE-E23CD6818DA5}";
inline constexpr std::string_view Algorithm = "{A1EEF42F-5026-4A32-BC5C-2E552B70FD96}";
inline constexpr std::string_view Attribute = "{54BA1E8F-818D-407F-949D-BAE1692C5C18}";
inline constexpr std::string_view Attributes = "{933013A9-64C8-4485-ACEF-4908C3692A33}";
inline constexpr std::string_view BasicConstraints = "{C05AAC6E-3A58-45A9-A203-56952E961E48}";
inline constexpr std::string_view Eku = "{8535F9A1-738A-40D0-8FB1-10CC8F74E7D3}";
inline constexpr std::string_view Ekus = "{F1800663-5BFC-4D1A-8D44-56CE02DDA34F}";
inline constexpr std::string_view ExtendedKeyUsage = "{42C18607-1B4B-4126-8F1B-76E2DC7F631A}";
inline constexpr std::string_view KeyUsage = "{9226C95C-38BE-4CC4-B3A2-A867F5199C13}";
inline constexpr std::string_view Settings = "{A996E48C-D3DC-4244-89F7-AFA33EC60679}";
inline constexpr std::string_view Oid = "{7BF3AC5C-CC84-429A-ACA5-74D916AD6B8C}";
inline constexpr std::string_view Oids = "{FD661131-D716-4D15-A187-AEAAB161C8AD}";
inline constexpr std::string_view SignedData = "{94AFFFCC-6C05-4814-B123-A941105AA77F}";
inline constexpr std::string_view SignedCode = "{8C3E4934-9FA4-4693-9253-A29A05F99186}";
inline constexpr std::string_view Signer = "{60A9863A-11FD-4080-850E-A8E184FC3A3C}";
inline constexpr std::string_view Signers = "{1314C1D8-D3A8-4F8A-BED0-811FD7A8A633}";
inline constexpr std::string_view Chain = "{65104D73-BA60-4160-A95A-4B4782E7AA62}";
inline constexpr std::string_view EncryptedData = "{A440BD76-CFE1-4D46-AB1F-15F238437A3D}";
inline constexpr std::string_view Utilities = "{22A85CE1-F011-4231-B9E4-7E7A0438F71B}";
} // namespace clsid

class Object {
public:
    virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

// Makes a new object of a class; REGDB_E_CLASSNOTREG for an unknown identifier.
HRESULT CreateObject(std::string_view clsid, ObjectPtr* out);
// The description of the library's last failure on this thread, taken (cleared) by the call.
std::u16string TakeErrorDescription();

namespace testing {
// The next creations of the class fail with `hr` (0 stops it).
void FailCreation(std::string_view clsid, HRESULT hr);
// Creations of the class give an object that answers only its first-version interface
// (any cast to the class fails).
void OfferFirstVersionOnly(std::string_view clsid, bool on);
// Creations of the class give what `make` returns (a scripted object standing in for the
// library's); an empty function stops it.
void SupplyObjects(std::string_view clsid, std::function<ObjectPtr()> make);
void Reset();
} // namespace testing

class Certificate;
class CertificateStatus;
class PrivateKey;
class Certificates;
class Algorithm;
class Attributes;
class BasicConstraints;
class KeyUsage;
class ExtendedKeyUsage;
class Ekus;
class Eku;
class Oid;
class Template;
class PublicKey;
class EncodedData;
class Extensions;
class ExtendedProperties;
class Chain;
class Signer;
class Signers;
class Recipients;

struct CertData; // shared certificate body (X509 and key link)

class PrivateKey : public Object {
public:
    ~PrivateKey() override;
    virtual HRESULT get_ContainerName(BSTR* out);
    virtual HRESULT get_UniqueContainerName(BSTR* out);
    virtual HRESULT get_ProviderName(BSTR* out);
    virtual HRESULT get_ProviderType(LONG* out);
    virtual HRESULT get_KeySpec(LONG* out);
    virtual HRESULT IsAccessible(VARIANT_BOOL* out);
    virtual HRESULT IsProtected(VARIANT_BOOL* out);
    virtual HRESULT IsExportable(VARIANT_BOOL* out);
    virtual HRESULT IsRemovable(VARIANT_BOOL* out);
    virtual HRESULT IsMachineKeyset(VARIANT_BOOL* out);
    virtual HRESULT IsHardwareDevice(VARIANT_BOOL* out);
    virtual HRESULT Open(BSTR container, BSTR provider, LONG providerType, LONG keySpec, LONG storeLocation,
                         VARIANT_BOOL checkExistence);
    virtual HRESULT Delete();

    // The key itself (null until loaded); the library's own use.
    EVP_PKEY* Key();
    std::string container;
    std::string provider = "Halvorn Software Key Provider";
    std::string path; // key file, when the key lives in one
    // The key file is encrypted: its passphrase is asked for (through the secret prompt)
    // when the key is first needed.
    bool isProtected = false;
    std::string subjectName; // the certificate's simple name, to say whose key is asked for
    // The password of the PKCS #12 file a key came from, kept only until a store saves the
    // key under it; wiped with the object.
    std::string protectWith;
    bool removable = false;
    bool hardware = false;
    bool machine = false;
    EVP_PKEY* key = nullptr;
};

class CertificateStatus : public Object {
public:
    ~CertificateStatus() override;
    virtual HRESULT get_Result(VARIANT_BOOL* out);
    virtual HRESULT get_CheckFlag(LONG* out);
    virtual HRESULT put_CheckFlag(LONG flags);
    virtual HRESULT EKU(std::shared_ptr<Eku>* out);
    virtual HRESULT get_VerificationTime(DATE* out);
    virtual HRESULT put_VerificationTime(DATE time);
    virtual HRESULT get_UrlRetrievalTimeout(LONG* out);
    virtual HRESULT put_UrlRetrievalTimeout(LONG seconds);

    X509* cert = nullptr;
    LONG checkFlag = kCheckTrustedRoot | kCheckTimeValidity | kCheckSignatureValidity;
    DATE verificationTime = 0; // 0: now
    LONG urlTimeout = 15;
    std::shared_ptr<Eku> eku;
};

class Certificate : public Object {
public:
    Certificate();
    ~Certificate() override;
    virtual HRESULT get_Version(LONG* out);
    virtual HRESULT get_SerialNumber(BSTR* out);
    virtual HRESULT get_SubjectName(BSTR* out);
    virtual HRESULT get_IssuerName(BSTR* out);
    virtual HRESULT get_ValidFromDate(DATE* out);
    virtual HRESULT get_ValidToDate(DATE* out);
    virtual HRESULT get_Thumbprint(BSTR* out);
    virtual HRESULT HasPrivateKey(VARIANT_BOOL* out);
    virtual HRESULT GetInfo(LONG type, BSTR* out);
    virtual HRESULT IsValid(std::shared_ptr<CertificateStatus>* out);
    virtual HRESULT KeyUsage(std::shared_ptr<hv::certstore::KeyUsage>* out);
    virtual HRESULT ExtendedKeyUsage(std::shared_ptr<hv::certstore::ExtendedKeyUsage>* out);
    virtual HRESULT BasicConstraints(std::shared_ptr<hv::certstore::BasicConstraints>* out);
    virtual HRESULT Export(LONG encoding, BSTR* out);
    virtual HRESULT Import(BSTR encoded);
    virtual HRESULT Display();
    virtual HRESULT get_Archived(VARIANT_BOOL* out);
    virtual HRESULT put_Archived(VARIANT_BOOL value);
    virtual HRESULT Template(std::shared_ptr<hv::certstore::Template>* out);
    virtual HRESULT PublicKey(std::shared_ptr<hv::certstore::PublicKey>* out);
    virtual HRESULT get_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey>* out);
    virtual HRESULT put_PrivateKey(std::shared_ptr<hv::certstore::PrivateKey> key);
    virtual HRESULT Extensions(std::shared_ptr<hv::certstore::Extensions>* out);
    virtual HRESULT ExtendedProperties(std::shared_ptr<hv::certstore::ExtendedProperties>* out);
    virtual HRESULT Load(BSTR fileName, BSTR password, LONG keyStorageFlag, LONG keyLocation);
    virtual HRESULT Save(BSTR fileName, BSTR password, LONG saveAs, LONG includeOption);
    // The platform's context of the certificate; the caller frees it (CertFreeCertificateContext).
    virtual HRESULT get_CertContext(PCCERT_CONTEXT* out);

    // The library's own access: the certificate (not up-referenced) and its key link.
    std::shared_ptr<CertificateStatus> m_statusObject; // made by IsValid, kept
    X509* X509Cert() const { return m_cert; }
    void SetX509(X509* cert); // takes a reference of its own
    std::shared_ptr<hv::certstore::PrivateKey> m_key;
    bool m_archived = false;

private:
    X509* m_cert = nullptr;
};

// Display shows a certificate to the user; the certificate pages install the viewer. With
// none installed (no desktop here) Display answers CAPICOM_E_NOT_SUPPORTED.
using DisplayHandler = HRESULT (*)(X509* cert);
void SetDisplayHandler(DisplayHandler handler);

// Keys kept on a token: the key folder holds "<thumbprint>.info" with lines "provider=...",
// "removable=1", "hardware=1" and no key file; the token layer installs a loader that gives
// the key (a new reference, or null) for a container name and provider.
using KeyLoader = EVP_PKEY* (*)(const std::string& container, const std::string& provider);
// The files the token layer writes for inserted tokens' certificates begin so; a store does
// not remove them.
inline constexpr char kTokenFilePrefix[] = "token-";
void SetKeyLoader(KeyLoader loader);
// Secrets a key needs before it can be used: a token's PIN or a key file's passphrase,
// asked for through one prompt (the suite's dialog in a program, a fake in tests). Nothing
// asks when no prompt is installed.
struct SecretRequest {
    enum Kind { kTokenPin, kKeyPassphrase } kind = kTokenPin;
    std::string name;   // the token's label, or the simple name of the key's certificate
    unsigned flags = 0; // kPinCountLow, kPinFinalTry: the token's PIN state
};
inline constexpr unsigned kPinCountLow = 0x00010000; // a wrong PIN was entered since the last good one
inline constexpr unsigned kPinFinalTry = 0x00020000; // one more wrong PIN locks it
// True with the secret typed; false when the user cancels or nothing can ask.
using SecretPrompt = std::function<bool(const SecretRequest& request, std::string& secret)>;
// Installs the prompt (an empty one removes it) and returns the previous one.
SecretPrompt SetSecretPrompt(SecretPrompt prompt);
bool HaveSecretPrompt();
bool AskForSecret(const SecretRequest& request, std::string& secret);

// Why the last use of a key on this thread failed (a wrong, locked or cancelled PIN, a token
// taken out), set by whoever ran the key and taken by the operation that needed it, which
// reports it instead of its own failure. S_OK when there is none.
void SetKeyFailure(HRESULT code);
HRESULT TakeKeyFailure();
inline constexpr HRESULT kWrongPin = static_cast<HRESULT>(0x8010006Bu);           // SCARD_W_WRONG_CHV
inline constexpr HRESULT kPinLocked = static_cast<HRESULT>(0x8010006Cu);          // SCARD_W_CHV_BLOCKED
inline constexpr HRESULT kCancelledByUser = static_cast<HRESULT>(0x8010006Eu);    // SCARD_W_CANCELLED_BY_USER
inline constexpr HRESULT kCardRemoved = static_cast<HRESULT>(0x80100069u);        // SCARD_W_REMOVED_CARD
inline constexpr HRESULT kWrongKeyPassword = static_cast<HRESULT>(0x80070056u);   // ERROR_INVALID_PASSWORD
inline constexpr HRESULT kKeyPromptCancelled = static_cast<HRESULT>(0x800704C7u); // ERROR_CANCELLED
// PBKDF2 iterations of a key file encrypted under its PKCS #12 password.
inline constexpr int kKeyFileIterations = 100000;

// The thumbprint the library names a certificate's files and key notes by (SHA-1 of its DER
// encoding, upper-case hex); "" when the bytes are not a certificate.
std::string ThumbprintOfEncoded(const std::string& der);

// The collections: items counted from 1, handed out as objects of any kind. The editable
// ones check what they accept each in its own way.
template <class T> class Collection : public Object {
public:
    virtual HRESULT Item(LONG index, ObjectPtr* out);
    virtual HRESULT get_Count(LONG* out);
    std::vector<std::shared_ptr<T>> items;
};
template <class T> class EditableCollection : public Collection<T> {
public:
    virtual HRESULT Add(std::shared_ptr<T> item) = 0;
    virtual HRESULT Remove(LONG index);
    virtual HRESULT Clear();
};

class Certificates : public Collection<Certificate> {};

class Store : public Object {
public:
    virtual HRESULT Open(LONG location, BSTR name, LONG mode);
    virtual HRESULT Certificates(std::shared_ptr<hv::certstore::Certificates>* out);
    virtual HRESULT Add(std::shared_ptr<Certificate> cert);
    virtual HRESULT Remove(std::shared_ptr<Certificate> cert);
    virtual HRESULT Export(LONG saveAs, LONG encoding, BSTR* out);
    virtual HRESULT Import(BSTR encoded);
    virtual HRESULT Load(BSTR fileName, BSTR password, LONG keyStorageFlag);
    // The platform's handle of the open store, holding its CRLs as they are now; the caller
    // closes it (CertCloseStore).
    virtual HRESULT get_StoreHandle(HCERTSTORE* out);

    // The folder of a persistent store ("" for memory stores and unopened ones).
    const std::string& Folder() const { return m_folder; }

private:
    // A key is saved under the password when one is given (see SaveKey).
    HRESULT AddOne(X509* cert, EVP_PKEY* key, const std::string& password = std::string());
    HRESULT AddCrl(X509_CRL* crl);
    bool m_open = false;
    bool m_writable = false;
    LONG m_location = kMemoryStore;
    std::string m_folder;
    // A memory store's certificates in the order added, their thumbprints in the same order,
    // and the same thumbprints as a set: a certificate already held is found without
    // encoding the others again.
    std::vector<std::shared_ptr<Certificate>> m_memory;
    std::vector<std::string> m_memoryThumbprints;
    std::unordered_set<std::string> m_memoryHeld;
};

// Folder of a persistent store, created when asked; "" when the name or location is not
// one the library keeps in files.
std::string StoreFolder(LONG location, const std::string& name);
// All certificates of a store location and name (for chain building and decryption).
std::vector<std::shared_ptr<Certificate>> LoadStoreCertificates(LONG location, const std::string& name);
// The CRLs ("*.crl", DER or PEM) of a store; the caller frees them.
std::vector<X509_CRL*> LoadStoreCrls(LONG location, const std::string& name);

class Algorithm : public Object {
public:
    virtual HRESULT get_Name(LONG* out);
    virtual HRESULT put_Name(LONG value);
    virtual HRESULT get_KeyLength(LONG* out);
    virtual HRESULT put_KeyLength(LONG value);
    LONG name = kAlgorithmRc2;
    LONG keyLength = kKeyLengthMaximum;
};

class Recipients : public EditableCollection<Certificate> {
public:
    HRESULT Add(std::shared_ptr<Certificate> cert) override;
};

// What the two encrypting messages share: their content (wiped when replaced and on
// release; `noContent` is the code for asking before there is any) and the algorithm.
class EncryptingMessage : public Object {
public:
    virtual HRESULT put_Content(BSTR content);
    virtual HRESULT get_Content(BSTR* out);
    virtual HRESULT Algorithm(std::shared_ptr<hv::certstore::Algorithm>* out);

protected:
    explicit EncryptingMessage(HRESULT noContent);
    ~EncryptingMessage() override;
    std::string m_content;
    bool m_hasContent = false;
    std::shared_ptr<hv::certstore::Algorithm> m_algorithm;

private:
    HRESULT m_noContent;
};

class EnvelopedData : public EncryptingMessage {
public:
    EnvelopedData();
    virtual HRESULT Recipients(std::shared_ptr<hv::certstore::Recipients>* out);
    virtual HRESULT Encrypt(LONG encoding, BSTR* out);
    virtual HRESULT Decrypt(BSTR message);

private:
    std::shared_ptr<hv::certstore::Recipients> m_recipients;
};

class EncryptedData : public EncryptingMessage {
public:
    EncryptedData();
    ~EncryptedData() override;
    // A text secret: the password is the text's UTF-8.
    virtual HRESULT SetSecret(BSTR secret, LONG secretType);
    // A secret held as bytes: the password is exactly those bytes (an automation string made
    // from bytes may have an odd length, which the text form would cut).
    HRESULT SetSecretBytes(const void* secret, size_t length, LONG secretType);
    virtual HRESULT Encrypt(LONG encoding, BSTR* out);
    virtual HRESULT Decrypt(BSTR message);

    // PBKDF2 iterations of the password key wrap in new messages.
    static constexpr int kPasswordIterations = 100000;

private:
    std::string m_secret;
    bool m_hasSecret = false;
};

class Attribute : public Object {
public:
    Attribute();
    ~Attribute() override;
    virtual HRESULT get_Name(LONG* out);
    virtual HRESULT put_Name(LONG value);
    virtual HRESULT get_Value(hv::com::VARIANT* out);
    virtual HRESULT put_Value(const hv::com::VARIANT& value);
    LONG name = -1;
    hv::com::VARIANT value;
};

class Attributes : public EditableCollection<Attribute> {
public:
    HRESULT Add(std::shared_ptr<Attribute> attribute) override;
};

// Extension views of one certificate.
class BasicConstraints : public Object {
public:
    virtual HRESULT IsPresent(VARIANT_BOOL* out);
    virtual HRESULT IsCritical(VARIANT_BOOL* out);
    virtual HRESULT IsCertificateAuthority(VARIANT_BOOL* out);
    virtual HRESULT IsPathLenConstraintPresent(VARIANT_BOOL* out);
    virtual HRESULT get_PathLenConstraint(LONG* out);
    bool present = false, critical = false, ca = false, pathLenPresent = false;
    LONG pathLen = 0;
};

class KeyUsage : public Object {
public:
    virtual HRESULT IsPresent(VARIANT_BOOL* out);
    virtual HRESULT IsCritical(VARIANT_BOOL* out);
    virtual HRESULT IsDigitalSignatureEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsNonRepudiationEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsKeyEnciphermentEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsDataEnciphermentEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsKeyAgreementEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsKeyCertSignEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsCRLSignEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsEncipherOnlyEnabled(VARIANT_BOOL* out);
    virtual HRESULT IsDecipherOnlyEnabled(VARIANT_BOOL* out);
    bool present = false, critical = false;
    uint32_t bits = 0; // OpenSSL's KU_* bits
};

class Eku : public Object {
public:
    virtual HRESULT get_Name(LONG* out);
    virtual HRESULT put_Name(LONG value);
    virtual HRESULT get_OID(BSTR* out);
    virtual HRESULT put_OID(BSTR value);
    LONG name = 0;
    std::string oid;
};

class Ekus : public Collection<Eku> {};

class ExtendedKeyUsage : public Object {
public:
    virtual HRESULT IsPresent(VARIANT_BOOL* out);
    virtual HRESULT IsCritical(VARIANT_BOOL* out);
    virtual HRESULT EKUs(std::shared_ptr<Ekus>* out);
    bool present = false, critical = false;
    std::shared_ptr<Ekus> ekus = std::make_shared<Ekus>();
};

class Settings : public Object {
public:
    virtual HRESULT get_EnablePromptForCertificateUI(VARIANT_BOOL* out);
    virtual HRESULT put_EnablePromptForCertificateUI(VARIANT_BOOL value);
    virtual HRESULT get_ActiveDirectorySearchLocation(LONG* out);
    virtual HRESULT put_ActiveDirectorySearchLocation(LONG value);
};

class Oid : public Object {
public:
    virtual HRESULT get_Name(LONG* out);
    virtual HRESULT put_Name(LONG value);
    virtual HRESULT get_FriendlyName(BSTR* out);
    virtual HRESULT put_FriendlyName(BSTR value);
    virtual HRESULT get_Value(BSTR* out);
    virtual HRESULT put_Value(BSTR value);
    LONG name = 0;
    std::string value; // dotted form
};

class Oids : public Object {
public:
    virtual HRESULT Item(const hv::com::VARIANT& index, ObjectPtr* out);
    virtual HRESULT get_Count(LONG* out);
    virtual HRESULT Add(std::shared_ptr<Oid> oid);
    virtual HRESULT Remove(const hv::com::VARIANT& index);
    virtual HRESULT Clear();
    std::vector<std::shared_ptr<Oid>> items;
};

class Template : public Object {
public:
    virtual HRESULT IsPresent(VARIANT_BOOL* out);
    virtual HRESULT IsCritical(VARIANT_BOOL* out);
    virtual HRESULT get_Name(BSTR* out);
    virtual HRESULT OID(std::shared_ptr<Oid>* out);
    virtual HRESULT get_MajorVersion(LONG* out);
    virtual HRESULT get_MinorVersion(LONG* out);
    bool present = false, critical = false;
    std::string name, oid;
    LONG major = 0, minor = 0;
};

class EncodedData : public Object {
public:
    virtual HRESULT get_Value(LONG encoding, BSTR* out);
    virtual HRESULT Format(VARIANT_BOOL multiLine, BSTR* out);
    std::string bytes;
};

class PublicKey : public Object {
public:
    virtual HRESULT Algorithm(std::shared_ptr<Oid>* out);
    virtual HRESULT get_Length(LONG* out);
    virtual HRESULT EncodedKey(std::shared_ptr<EncodedData>* out);
    virtual HRESULT EncodedParameters(std::shared_ptr<EncodedData>* out);
    std::shared_ptr<Oid> algorithm;
    LONG length = 0;
    std::shared_ptr<EncodedData> key, parameters;
};

// A certificate's extensions and extended properties: carried, not read, by the system.
// One extension of a certificate: its identifier (with our name code), whether it is
// critical, and the DER its octet string holds.
class Extension : public Object {
public:
    virtual HRESULT get_OID(std::shared_ptr<Oid>* out);
    virtual HRESULT get_IsCritical(VARIANT_BOOL* out);
    virtual HRESULT get_EncodedData(BSTR* out); // the DER bytes
    std::shared_ptr<Oid> oid;
    bool critical = false;
    std::string der;
};
class Extensions : public Collection<Extension> {
public:
    std::vector<std::string> oids;
};
// The name code of an object identifier found in a certificate: the platform's numbers for
// the X.509 extensions (20 policy constraints, 2.5.29.36), 0 for any other.
LONG OidNameCode(const std::string& dotted);
class ExtendedProperties : public Object {};

// Conversions of the library's values.
class Utilities : public Object {
public:
    // The bytes of a byte-length string as a one-dimensional byte array (VT_ARRAY | VT_UI1,
    // lower bound 0) in `out`, which the caller clears; an empty string gives an empty array.
    virtual HRESULT BinaryStringToByteArray(BSTR binary, hv::com::VARIANT* out);
};

class Chain : public Object {
public:
    virtual HRESULT Certificates(std::shared_ptr<hv::certstore::Certificates>* out);
    virtual HRESULT get_Status(LONG index, LONG* out);
    virtual HRESULT Build(std::shared_ptr<Certificate> cert, VARIANT_BOOL* out);
    virtual HRESULT ExtendedErrorInfo(LONG index, BSTR* out);

private:
    bool m_built = false;
    std::shared_ptr<hv::certstore::Certificates> m_certs;
    std::vector<LONG> m_status; // [0] whole chain, then one per certificate
    std::vector<std::string> m_errors;
};

class Signer : public Object {
public:
    Signer();
    virtual HRESULT get_Certificate(std::shared_ptr<hv::certstore::Certificate>* out);
    virtual HRESULT put_Certificate(std::shared_ptr<hv::certstore::Certificate> cert);
    virtual HRESULT AuthenticatedAttributes(std::shared_ptr<Attributes>* out);
    virtual HRESULT Chain(std::shared_ptr<hv::certstore::Chain>* out);
    virtual HRESULT get_Options(LONG* out);
    virtual HRESULT put_Options(LONG value);
    virtual HRESULT Load(BSTR fileName, BSTR password);

    std::shared_ptr<hv::certstore::Certificate> certificate;
    std::shared_ptr<Attributes> attributes;
    LONG options = 0;
};

class Signers : public Collection<Signer> {};

// The library defines the collections' members once, for these kinds.
extern template class Collection<Certificate>;
extern template class Collection<Attribute>;
extern template class Collection<Eku>;
extern template class Collection<Signer>;
extern template class EditableCollection<Certificate>;
extern template class EditableCollection<Attribute>;

class SignedData : public Object {
public:
    ~SignedData() override;
    virtual HRESULT put_Content(BSTR content);
    virtual HRESULT get_Content(BSTR* out);
    virtual HRESULT Signers(std::shared_ptr<hv::certstore::Signers>* out);
    virtual HRESULT Certificates(std::shared_ptr<hv::certstore::Certificates>* out);
    virtual HRESULT Sign(std::shared_ptr<Signer> signer, VARIANT_BOOL detached, LONG encoding, BSTR* out);
    virtual HRESULT CoSign(std::shared_ptr<Signer> signer, LONG encoding, BSTR* out);
    virtual HRESULT Verify(BSTR message, VARIANT_BOOL detached, LONG verifyFlag);

private:
    HRESULT TakeMessage(void* cms);
    std::string m_content;
    bool m_hasContent = false;
    bool m_detached = false;
    void* m_cms = nullptr; // CMS_ContentInfo of the last signed or verified message
};

// Authenticode signing of executables has no counterpart here: the object keeps its
// properties, and Sign, Timestamp and Verify answer CAPICOM_E_NOT_SUPPORTED.
class SignedCode : public Object {
public:
    virtual HRESULT get_FileName(BSTR* out);
    virtual HRESULT put_FileName(BSTR value);
    virtual HRESULT get_Description(BSTR* out);
    virtual HRESULT put_Description(BSTR value);
    virtual HRESULT get_DescriptionURL(BSTR* out);
    virtual HRESULT put_DescriptionURL(BSTR value);
    virtual HRESULT Signer(std::shared_ptr<hv::certstore::Signer>* out);
    virtual HRESULT TimeStamper(std::shared_ptr<hv::certstore::Signer>* out);
    virtual HRESULT Certificates(std::shared_ptr<hv::certstore::Certificates>* out);
    virtual HRESULT Sign(std::shared_ptr<hv::certstore::Signer> signer);
    virtual HRESULT Timestamp(BSTR url);
    virtual HRESULT Verify(VARIANT_BOOL allowUserInterface);

private:
    std::string m_fileName, m_description, m_descriptionUrl;
};

} // namespace hv::certstore
