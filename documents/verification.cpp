// Signature verification of a binary document: the envelope opened with the recipient's key,
// the content recovered, every signer's detached signature checked over it, and every
// signer's certificates validated by the user's check options and the trust policy.
// Verification is always on: the trust policy switch only adds the policy checks.
#include "certificates/engine_protected_data.h"
#include "certificates/smartcard_settings.h"
#include "documents/binary_files.h"
#include "documents/trust_texts.h"
#include "shared/core/whole_file.h"

#include <utility>

using documents::Message;

namespace {

// These four texts are fixed here instead of being fetched by number, so unlike a result of
// Message they cannot come out empty.
constexpr char kUnreadable[] = "Unable to read information from file";
constexpr char kNoRecipientKey[] =
    "Unable to decrypt signee information. Digital ID/Private Key of the recipient not found";
constexpr char kBadSignature[] = "Unable to verify signature. Generic Digital Signature verification Error";
constexpr char kGeneric[] = "Generic Digital Signature verification Error";

// The message of each chain status bit, in the order they are tested (0x40 aside).
struct StatusMessage {
    LONG bit;
    // An initializer_list only points at its numbers. They live as long as the table because the
    // rows are aggregates initialised in place at namespace scope; a row filled in later from a
    // temporary list would be left dangling.
    std::initializer_list<UINT> ids;
};
// Order matters, since VerifyCertificate reports only the first row whose bit is set: a status of
// 0x3 gives 6101 and 6102, and the text for 0x2 is not shown. The two 0x1000000-range rows stand
// before 0x10000, so they win over it. The row for 0x40 has no numbers because its text depends on
// the certificate and is chosen in VerifyCertificate.
const StatusMessage kStatusMessages[] = {
    {0x1, {6101, 6102}}, {0x2, {6103}},       {0x4, {6104}},         {0x8, {6105}},       {0x10, {6106}},
    {0x20, {6107}},      {0x40, {}},          {0x80, {6110}},        {0x100, {6111}},     {0x200, {6112}},
    {0x400, {6113}},     {0x800, {6114}},     {0x1000, {6115}},      {0x2000, {6116}},    {0x4000, {6117}},
    {0x8000, {6118}},    {0x1000000, {6119, 6120}}, {0x2000000, {6121}}, {0x10000, {6122}}, {0x20000, {6123}},
    {0x40000, {6124}},   {0x80000, {6125}},
};

// The first element (1 to the chain's count) whose status is not 0: its status, and its
// position in `index`; 0 when every one is.
LONG FirstElementStatus(const CPkiChain& chain, LONG& index) {
    const LONG count = chain.GetCertificates().GetCount();
    // Chain positions count from 1, which is what lets an index of 0 mean that no element has a
    // status. An empty chain also ends with 0.
    for (LONG i = 1; i <= count; ++i) {
        const LONG status = chain.GetStatus(i);
        if (status != 0) {
            index = i;
            return status;
        }
    }
    index = 0;
    return 0;
}

bool IsCa(const CPkiCertificate& certificate) {
    const CPkiBasicConstraints constraints = certificate.GetBasicConstraints();
    // The authority flag is asked for only when the extension is present; a certificate without it
    // counts as no authority.
    return constraints.IsPresent() && constraints.IsCertificateAuthority();
}

} // namespace

BOOL CBufferContentSource::Read(CByteBuffer& content) {
    // The content is handed out once; a second call fails and leaves the caller's buffer
    // untouched.
    if (m_bRead) return FALSE;
    content = m_Content;
    m_bRead = true;
    return TRUE;
}

BOOL CFileContentSource::Read(CByteBuffer& content) {
    if (m_bRead) return FALSE;
    CWholeFile file(m_strPath.c_str());
    // A failed open or read returns before m_bRead is set, so the same source can be tried again.
    if (!file.IsOpen() || file.ReadAll(0) != S_OK) return FALSE;
    content = file.m_Contents;
    m_bRead = true;
    return TRUE;
}

// Turns a trust failure code into its text. For a code outside the three ranges it returns FALSE
// with the text empty, and the caller must supply one of its own.
BOOL CKavexBinaryBase::GetTrustErrorText(HRESULT code, std::string& text) {
    text.clear();
    // HRESULT is signed and these codes are negative in it, so the ranges are compared as unsigned
    // values.
    const uint32_t value = static_cast<uint32_t>(code);
    // The text numbers run parallel to the codes: 0x800B0001 to 0x800B000B give 6138 to 6148, and
    // the next range, 0x800B0100 to 0x800B0113, gives 6149 to 6168. For example 0x800B0109 is 6149
    // + 9 = 6158.
    if (value >= 0x800B0001u && value <= 0x800B000Bu) {
        text = Message({6138 + (value - 0x800B0001u)});
    } else if (value >= 0x800B0100u && value <= 0x800B0113u) {
        text = Message({6149 + (value - 0x800B0100u)});
    } else if (value == 0x800B0114u) {
        text = Message({6169, 6170});
    } else {
        return FALSE;
    }
    return TRUE;
}

// Every return here is TRUE, so the verdict is in `valid` alone, with its reason in `message`. The
// trust policy checks come first when switched on, then the validity result and the chain's
// element statuses.
BOOL CKavexBinaryBase::VerifyCertificate(const CPkiCertificate& certificate, std::string& message, BOOL& valid) {
    valid = TRUE;
    CCertVerifyOptions options;
    options.Load();
    const bool policy = documents::TrustPolicyOn();

    // Online checking sets 0x1EF, which already holds bits 1, 2 and 4, so the signature, time and
    // root options change nothing then. It leaves 0x10 clear, and the offline option adds that bit
    // only when online is off. With offline and time checking alone the value is 0x10 | 2 | 0x1E0
    // = 0x1F2; with no option set it is 0x1E0.
    LONG flags = options.m_bOnlineCrlVerify ? 0x1EF : 0;
    if (options.m_bOfflineCrlVerify && !options.m_bOnlineCrlVerify) flags |= 0x10;
    if (options.m_bSignatureVerify) flags |= 4;
    if (options.m_bTimeVerify) flags |= 2;
    if (options.m_bTrustedRootVerify) flags |= 1;
    flags |= 0x1E0;
    // The checks go onto the certificate's status before the first chain is built, so that
    // both chains and the validity result use the same ones.
    CPkiCertificateStatus status = certificate.IsValid();
    status.SetCheckFlag(flags);

    CPkiChain chain;
    HRESULT buildCode = 0;
    bool buildFailed = false;
    try {
        if (!chain.Build(certificate)) {
            buildFailed = true;
            // The error is kept at once, because later calls may overwrite the thread's last
            // error.
            buildCode = static_cast<HRESULT>(GetLastError());
        }
    } catch (const _com_error& e) {
        buildFailed = true;
        buildCode = e.Error();
    }

    if (policy) {
        if (buildFailed) {
            valid = FALSE;
            message = Message({6100});
            return TRUE;
        }
        using Check = BOOL (CKavexBinaryBase::*)(const CPkiChain&, std::string&);
        // The checks run in this order and the first to fail ends the verification with the
        // message it wrote, so reordering them changes which reason the user sees.
        for (Check check : {&CKavexBinaryBase::CheckRootIsTrustPoint, &CKavexBinaryBase::CheckChainNames,
                            &CKavexBinaryBase::CheckChainKeyUsage, &CKavexBinaryBase::CheckChainPolicyConstraints,
                            &CKavexBinaryBase::CheckChainBasicConstraints, &CKavexBinaryBase::CheckChainPathLength}) {
            if (!(this->*check)(chain, message)) {
                valid = FALSE;
                return TRUE;
            }
        }
    }

    try {
        const bool result = status.GetResult();
        // The last error is read directly after GetResult, before the chain is walked, for the
        // same reason as above.
        const HRESULT code = result ? buildCode : static_cast<HRESULT>(GetLastError());
        LONG index = 0;
        LONG elementStatus = FirstElementStatus(chain, index);
        CPkiCertificate concerned = certificate;
        if (elementStatus == 0) {
            if (result) {
                message = Message({6129});
                return TRUE;
            }
            // The result is bad but no element says why: the revocation lists are asked first,
            // then a newly built chain, whose first non-zero status and certificate are used for
            // the message below.
            if (!CheckChainCrls(chain, message)) {
                valid = FALSE;
                return TRUE;
            }
            CPkiChain second;
            if (second.Build(certificate)) {
                elementStatus = FirstElementStatus(second, index);
                if (index > 0) concerned = second.GetCertificates().GetItem(index);
            }
        }
        valid = FALSE;
        // An error code takes precedence over the status bits, which are looked at only when it is
        // 0.
        if (code != 0) {
            message = Message({6127, 6128});
            return TRUE;
        }
        for (const StatusMessage& row : kStatusMessages) {
            if (!(elementStatus & row.bit)) continue;
            if (row.bit == 0x40) {
                // The count of 3 means that at least one certificate lies between the first and
                // the last; in a shorter chain 6109 is used even for an authority.
                const bool ca = chain.GetCertificates().GetCount() >= 3 && IsCa(concerned);
                message = Message({ca ? 6108u : 6109u});
            } else {
                message = Message(row.ids);
            }
            return TRUE;
        }
        const CPkiString extended = chain.GetExtendedErrorInfo(1);
        message = extended.IsEmpty() ? Message({6126}) : extended.ToString();
    } catch (const _com_error&) {
        valid = FALSE;
        message = Message({6129, 6130});
    }
    return TRUE;
}

// Any failure, thrown or returned, ends as false, so the caller has one message for all of them.
bool CKavexBinaryBase::OpenEnvelope(CByteBuffer& keyMaterial) {
    try {
        CPkiEnvelopedData envelope;
        pki::Bstr message(pki::FromBuffer(m_Document.m_Envelope));
        return envelope.Decrypt(message.b) == S_OK && envelope.GetContent(keyMaterial);
    } catch (const _com_error&) {
        return false;
    }
}

bool CKavexBinaryBase::DecryptContent(const CByteBuffer& content, const CByteBuffer& keyMaterial) {
    CProtectedData decryptor;
    decryptor.m_nAlgorithm = m_Document.m_Signer.m_CipherInfo.m_nCipherId;
    decryptor.m_nKeyLength = m_Document.m_Signer.m_CipherInfo.m_nKeyLengthCode;
    decryptor.SetSecretFromBuffer(keyMaterial, hv::certstore::kSecretPassword);
    pki::Bstr encrypted(pki::FromBuffer(content));
    CByteBuffer plain;
    // The format version is the marker's last byte.
    if (decryptor.Decrypt(encrypted.b, m_Document.m_FormatMarker[3]) != S_OK || !decryptor.GetContent(plain))
        return false;
    // The plain content replaces what the first section held, and VerifySignatures checks the
    // signature over it. The encrypted input is untouched, so each signer can decrypt it afresh.
    m_Document.m_FirstEntries.m_Content = plain;
    return true;
}

// Stops at the first invalid certificate and keeps it, with its message, in the object as well as
// in `errorText`. An empty list gives true.
bool CKavexBinaryBase::VerifyCertificates(const CCertificateList& certificates, std::string& errorText) {
    for (size_t c = 0; c < certificates.GetCount(); ++c) {
        CPkiCertificate certificate;
        certificates.GetAt(c, certificate);
        std::string message;
        BOOL valid = TRUE;
        VerifyCertificate(certificate, message, valid);
        if (!valid) {
            errorText = message;
            m_strErrorText = message;
            m_FailedCertificate = certificate;
            return false;
        }
    }
    return true;
}

BOOL CKavexBinaryBase::VerifySignatures(CDocumentContentSource* source, std::string& errorText) {
    // Always checked: the trust policy switch adds checks, it does not turn them off.
    CByteBuffer content;
    if (!source || !source->Read(content)) {
        errorText = kUnreadable;
        return FALSE;
    }
    source->Restart();

    const bool bothSections = m_Document.m_FirstEntries.m_bEnabled && m_Document.m_SecondEntries.m_bEnabled;
    CByteBuffer keyMaterial;
    if (bothSections && m_bHasEnvelope && m_Document.m_Envelope.GetLength() > 0 && !OpenEnvelope(keyMaterial)) {
        errorText = kNoRecipientKey;
        return FALSE;
    }

    // A document verifies only when a signer was verified: stripping the signer list must
    // not make one verify.
    bool verified = false;
    try {
        CCertificateList certificates;
        const size_t count = m_Document.m_Signer.m_Signers.GetCount();
        for (size_t i = 0; i < count; ++i) {
            CSignerEntry entry;
            if (!ParseSignerListItem(i, entry)) continue;
            CByteBuffer signature;
            if (!entry.m_SignedMessages.GetAt(0, signature)) {
                errorText = kBadSignature;
                return FALSE;
            }

            if (!bothSections) {
                // With only one section enabled, the bytes read are themselves the signed content
                // and no decryption takes place.
                m_Document.m_FirstEntries.m_Content = content;
            } else if (keyMaterial.GetLength() > 0 && !DecryptContent(content, keyMaterial)) {
                errorText = kBadSignature;
                return FALSE;
            }

            CPkiSignedData signedData;
            signedData.SetContentFromBuffer(m_Document.m_FirstEntries.m_Content);
            // The signature is detached, so the content must be set before this call. The
            // certificates are left out at first: they are read from the verified message below
            // and checked one by one, which gives a more exact reason than the combined check at
            // the end.
            if (signedData.Verify(signature, true, hv::certstore::kVerifySignatureOnly) != S_OK) {
                errorText = kBadSignature;
                return FALSE;
            }

            const CPkiSigners signers = signedData.GetSigners();
            const LONG signerCount = signers.GetCount();
            // Items count from 1, so this takes the last signer's chain. A message that lists no
            // signers falls back to all the certificates it carries.
            const CPkiCertificates found = signerCount > 0 ? signers.GetItem(signerCount).GetChain().GetCertificates()
                                                           : signedData.GetCertificates();
            // The list is declared outside the loop and grows: with three certificates per signer,
            // the second pass checks six.
            for (LONG c = 1; c <= found.GetCount(); ++c) certificates.Add(found.GetItem(c));

            if (!VerifyCertificates(certificates, errorText)) return FALSE;

            const HRESULT trust = signedData.Verify(signature, true, hv::certstore::kVerifySignatureAndCertificate);
            if (trust != S_OK) {
                // No failure is left without a reason.
                if (!GetTrustErrorText(trust, errorText)) errorText = kGeneric;
                return FALSE;
            }
            verified = true;
        }
    } catch (const _com_error&) {
        errorText = kGeneric;
        return FALSE;
    }
    if (!verified) {
        errorText = kBadSignature;
        return FALSE;
    }
    return TRUE;
}
