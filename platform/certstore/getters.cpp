// The getters that only hand out what their object holds, one row each: the class, the
// getter, the type of its out argument and the value. Put hands a value out by its type (see
// internal.h).
#include "platform/certstore/internal.h"

#include <openssl/x509v3.h>

namespace hv::certstore {
using namespace detail;

#define HV_GETTER(Class, Getter, Out, value)                                                                 \
    HRESULT Class::Getter(Out* out) {                                                                        \
        return Put(value, out);                                                                              \
    }

HV_GETTER(PrivateKey, get_ContainerName, BSTR, container)
HV_GETTER(PrivateKey, get_UniqueContainerName, BSTR, path.empty() ? container : path)
HV_GETTER(PrivateKey, get_ProviderName, BSTR, provider)
HV_GETTER(PrivateKey, get_ProviderType, LONG, LONG{24}) // an RSA and AES provider
HV_GETTER(PrivateKey, get_KeySpec, LONG, LONG{1})       // exchange key
HV_GETTER(PrivateKey, IsProtected, VARIANT_BOOL, isProtected)
HV_GETTER(PrivateKey, IsExportable, VARIANT_BOOL, !hardware)
HV_GETTER(PrivateKey, IsRemovable, VARIANT_BOOL, removable)
HV_GETTER(PrivateKey, IsMachineKeyset, VARIANT_BOOL, machine)
HV_GETTER(PrivateKey, IsHardwareDevice, VARIANT_BOOL, hardware)

HV_GETTER(CertificateStatus, get_CheckFlag, LONG, checkFlag)
HV_GETTER(CertificateStatus, get_UrlRetrievalTimeout, LONG, urlTimeout)

HV_GETTER(Algorithm, get_Name, LONG, name)
HV_GETTER(Algorithm, get_KeyLength, LONG, keyLength)

HV_GETTER(BasicConstraints, IsPresent, VARIANT_BOOL, present)
HV_GETTER(BasicConstraints, IsCritical, VARIANT_BOOL, critical)
HV_GETTER(BasicConstraints, IsCertificateAuthority, VARIANT_BOOL, ca)
HV_GETTER(BasicConstraints, IsPathLenConstraintPresent, VARIANT_BOOL, pathLenPresent)
HV_GETTER(BasicConstraints, get_PathLenConstraint, LONG, pathLen)

HV_GETTER(KeyUsage, IsPresent, VARIANT_BOOL, present)
HV_GETTER(KeyUsage, IsCritical, VARIANT_BOOL, critical)
HV_GETTER(KeyUsage, IsDigitalSignatureEnabled, VARIANT_BOOL, bits& KU_DIGITAL_SIGNATURE)
HV_GETTER(KeyUsage, IsNonRepudiationEnabled, VARIANT_BOOL, bits& KU_NON_REPUDIATION)
HV_GETTER(KeyUsage, IsKeyEnciphermentEnabled, VARIANT_BOOL, bits& KU_KEY_ENCIPHERMENT)
HV_GETTER(KeyUsage, IsDataEnciphermentEnabled, VARIANT_BOOL, bits& KU_DATA_ENCIPHERMENT)
HV_GETTER(KeyUsage, IsKeyAgreementEnabled, VARIANT_BOOL, bits& KU_KEY_AGREEMENT)
HV_GETTER(KeyUsage, IsKeyCertSignEnabled, VARIANT_BOOL, bits& KU_KEY_CERT_SIGN)
HV_GETTER(KeyUsage, IsCRLSignEnabled, VARIANT_BOOL, bits& KU_CRL_SIGN)
HV_GETTER(KeyUsage, IsEncipherOnlyEnabled, VARIANT_BOOL, bits& KU_ENCIPHER_ONLY)
HV_GETTER(KeyUsage, IsDecipherOnlyEnabled, VARIANT_BOOL, bits& KU_DECIPHER_ONLY)

HV_GETTER(Eku, get_Name, LONG, name)

HV_GETTER(ExtendedKeyUsage, IsPresent, VARIANT_BOOL, present)
HV_GETTER(ExtendedKeyUsage, IsCritical, VARIANT_BOOL, critical)
HV_GETTER(ExtendedKeyUsage, EKUs, std::shared_ptr<Ekus>, ekus)

HV_GETTER(Oid, get_Name, LONG, name)
HV_GETTER(Oid, get_Value, BSTR, value)

HV_GETTER(Template, IsPresent, VARIANT_BOOL, present)
HV_GETTER(Template, IsCritical, VARIANT_BOOL, critical)
HV_GETTER(Template, get_Name, BSTR, name)
HV_GETTER(Template, get_MajorVersion, LONG, major)
HV_GETTER(Template, get_MinorVersion, LONG, minor)

HV_GETTER(PublicKey, Algorithm, std::shared_ptr<Oid>, algorithm ? algorithm : std::make_shared<Oid>())
HV_GETTER(PublicKey, get_Length, LONG, length)
HV_GETTER(PublicKey, EncodedKey, std::shared_ptr<EncodedData>, key ? key : std::make_shared<EncodedData>())
HV_GETTER(PublicKey, EncodedParameters, std::shared_ptr<EncodedData>,
          parameters ? parameters : std::make_shared<EncodedData>())

HV_GETTER(SignedCode, get_FileName, BSTR, m_fileName)
HV_GETTER(SignedCode, get_Description, BSTR, m_description)
HV_GETTER(SignedCode, get_DescriptionURL, BSTR, m_descriptionUrl)

HV_GETTER(EncryptingMessage, Algorithm, std::shared_ptr<hv::certstore::Algorithm>, m_algorithm)

HV_GETTER(EnvelopedData, Recipients, std::shared_ptr<hv::certstore::Recipients>, m_recipients)

HV_GETTER(Signer, AuthenticatedAttributes, std::shared_ptr<Attributes>, attributes)
HV_GETTER(Signer, get_Options, LONG, options)

#undef HV_GETTER

} // namespace hv::certstore
