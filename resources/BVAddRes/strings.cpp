// Texts by number. Each subsystem adds the numbers its design names.
#include "platform/ui/resource_abi.h"
#include "platform/ui/win_types.h"

#include <cstring>

namespace {
// One row of source data. The length and the entry type are left out because HvGetResourceTable
// supplies them, so a text can be edited without keeping a count in step.
struct Text {
    uint32_t id;
    // Must not be null, because strlen reads it. Markers such as %s and %1 are stored unexpanded,
    // so their kind and number have to stay in step with the code that fills them in.
    const char* text;
};
// Rows are grouped by subject, not sorted: 32144 is followed by 6013, and 6031 by 5124, so a
// binary search by number would fail. A new row can go anywhere, since the count, the entry array
// and the fill loop all follow this table. Numbers are not checked for duplicates; two rows with
// the same number would become two entries. Some sentences span rows, as 6173 with 6174, so such
// rows have to be changed together.
const Text kTexts[] = {
    // The privacy tool's settings: a list file too large to read, and the kinds of its
    // activity records.
    {248, "There is not enough memory to read the list file."},
    {260, "Blocked"},
    {261, "Allowed"},
    {262, "Hidden"},
    {32130, "Demonstration Sheet"},
    {32131, "Demonstration Wizard"},
    {32132, "General"},
    {32133, "Options"},
    {32134, "Create a new disk"},
    {32135, "Choose the name and the size of the new disk."},
    // The product's texts on the splash screen.
    {32140, "Brevolt"},
    {32141, "HALVORN Secure Disks"},
    {32142, "Encrypted disks, shredding and trace cleanup"},
    {32143, "Copyright (C) Pellory. All rights reserved."},
    {32144, "1.0"},
    // The shredder engine's messages and the shredder profile's questions.
    {6013, "The cluster size of drive %s could not be determined."},
    {6014, "The shredder could not allocate its write buffer."},
    {6015, "The selected shred method is not available, or an unexpected error occurred."},
    {6016, "The temporary folder on drive %s could not be created."},
    {6017, "The free space of drive %s could not be determined."},
    {6018, "The directory entries of drive %s could not be wiped."},
    {6019, "Drive %s does not hold a FAT file system; its directory entries were not wiped."},
    {6020, "The file allocation table of drive %s is inconsistent; its directory entries were not wiped."},
    {6021, "Drive %s was in use by another program; its directory entries were not wiped."},
    {6022, "The shred task has nothing to shred."},
    {6023, "The temporary folder on drive %s could not be removed."},
    {6024, "The directory %s is in use; its deleted entries were left as they are."},
    {6025, "A temporary file could not be created."},
    {6026, "The stream %s could not be shredded."},
    {6030, "Do you really want to delete the selected shred method?"},
    {6031, "The method has no passes and cannot be saved. Do you want to leave without saving it?"},
    // The document library's certificate trust checks and signature verification. Where a
    // message is built of several texts they are joined with blanks.
    {5124, "The certificate %1 requires an explicit policy sooner than its chain allows."},
    {6100, "The certificate's chain could not be built up to a trusted root."},
    {6101, "A certificate in the chain is outside its validity period."},
    {6102, "It has expired or is not yet valid."},
    {6103, "The validity periods of the certificates in the chain are not nested."},
    {6104, "A certificate in the chain has been revoked."},
    {6105, "The signature of a certificate in the chain is not valid."},
    {6106, "A certificate in the chain is not valid for this use."},
    {6107, "The chain ends in a root certificate that is not trusted."},
    {6108, "The revocation status of a certificate authority in the chain is unknown."},
    {6109, "The revocation status of the certificate is unknown."},
    {6110, "A certificate in the chain forms a cycle."},
    {6111, "A certificate in the chain has an invalid extension."},
    {6112, "A certificate in the chain has an invalid policy constraint."},
    {6113, "A certificate in the chain has invalid basic constraints."},
    {6114, "A certificate in the chain has an invalid name constraint."},
    {6115, "A certificate in the chain has a name constraint of an unsupported kind."},
    {6116, "A certificate in the chain has a name the constraints do not define."},
    {6117, "A certificate in the chain has a name the constraints do not permit."},
    {6118, "A certificate in the chain has a name the constraints exclude."},
    {6119, "The revocation status of a certificate in the chain could not be checked online."},
    {6120, "Its certificate revocation list is not available offline."},
    {6121, "No certificate policy in the chain is valid for this use."},
    {6122, "The chain is incomplete: an issuer certificate was not found."},
    {6123, "A certificate trust list in the chain is not valid in time."},
    {6124, "The signature of a certificate trust list in the chain is not valid."},
    {6125, "A certificate trust list in the chain is not valid for this use."},
    {6126, "The certificate could not be validated for an unknown reason."},
    {6127, "The certificate failed the requested checks."},
    {6128, "Check its validity, its issuers and the certificate revocation lists."},
    {6129, "The certificate is valid."},
    {6130, "The certificate library reported an error while validating it."},
    {6131, "The root certificate of the chain is not one of the trust points."},
    {6132, "The folder holding the trust points is not set."},
    {6133, "The root certificate of the chain is a trust point."},
    {6134, "The issuer and subject names of the certificates in the chain do not chain."},
    {6135, "The names of the certificates in the chain chain."},
    {6136, "A certificate authority in the chain may not sign both certificates and revocation lists."},
    {6137, "A certificate authority in the chain may not sign certificates."},
    {6138, "The trust provider is unknown."},
    {6139, "The trust verification action is unknown."},
    {6140, "The form of the subject to verify is unknown."},
    {6141, "The subject is not trusted for this action."},
    {6142, "The digital signature could not be encoded."},
    {6143, "The digital signature could not be decoded."},
    {6144, "A critical extension of the digital signature is not understood."},
    {6145, "A cryptographic operation of the digital signature failed."},
    {6146, "The size of the signed data could not be determined."},
    {6147, "The signed data has a size that is not definite."},
    {6148, "The signed data does not know its own size."},
    {6149, "The data carries no signature."},
    {6150, "The certificate has expired or is not yet valid."},
    {6151, "The validity periods of the certification chain are not nested."},
    {6152, "A certificate is used in a role it may not have."},
    {6153, "A certificate's path length constraint is exceeded."},
    {6154, "A certificate has a critical extension that is not understood."},
    {6155, "A certificate is used for a purpose it was not issued for."},
    {6156, "A certificate's issuer does not match its parent's subject."},
    {6157, "A certificate is missing an important field or is malformed."},
    {6158, "The certificate chain ends in a root that is not trusted."},
    {6159, "The certificate chain could not be built."},
    {6160, "The trust verification failed."},
    {6161, "A certificate has been revoked by its issuer."},
    {6162, "The certificate chain ends in an untrusted test root."},
    {6163, "The revocation status of a certificate could not be checked."},
    {6164, "The certificate's name does not match the name expected."},
    {6165, "The certificate is not valid for the requested use."},
    {6166, "The certificate was explicitly marked as untrusted."},
    {6167, "A certificate authority in the chain is not trusted."},
    {6168, "The certificate has an invalid policy."},
    {6169, "The certificate has a name that is not valid"},
    {6170, "or that its issuer's name constraints do not permit."},
    {6171, "A certificate in the chain breaks its basic constraints:"},
    {6172, "a certificate below the root is not a certificate authority."},
    {6173, "a certificate authority has more certificate authorities below it"},
    {6174, "than its path length constraint allows."},
    {6175, "A certificate authority in the chain has no certificate revocation list"},
    {6176, "in the certificate authorities' store."},
    {6177, "The signature of a certificate authority's revocation list is not valid."},
    {6178, "A certificate authority's revocation list is out of date."},
};
// Derived from the array, so it cannot drift from the rows. With 8-byte pointers a row takes 16
// bytes (4 for the number, 4 of padding, 8 for the pointer), and 1776 / 16 gives 111 rows. Being a
// constant, it can also size g_entries.
constexpr uint32_t kCount = sizeof kTexts / sizeof kTexts[0];
// Not const, because the entries are written at run time, on the first call of HvGetResourceTable.
// Until then they hold no texts.
HvResourceEntry g_entries[kCount];
// The count already says kCount while the entries are still unfilled. Internal linkage keeps the
// table out of reach of other files, which get it through the function below, and that fills the
// entries first.
HvResourceTable g_table = {HV_RESOURCE_MAGIC, 1, kCount, g_entries};
} // namespace

// C linkage keeps the name unmangled, and the attribute exports it even when the library is built
// with hidden symbols, so it can be looked up by its plain name. Dropping either could break such
// a lookup.
extern "C" __attribute__((visibility("default"))) const HvResourceTable* HvGetResourceTable(void) {
    // The initialiser of a local static runs once, on the first call, and threads that arrive
    // meanwhile wait for it to finish. So no caller gets a half-filled table, and later calls do
    // not rewrite entries that are already being read. A plain flag would not give that.
    static const bool filled = [] {
        // Table order is kept, and strlen counts bytes without the closing zero: the row at index
        // 1 gives number 260, "Blocked" and length 7.
        for (uint32_t i = 0; i < kCount; ++i)
            g_entries[i] = HvResourceEntry{RT_STRING, 0, kTexts[i].id, nullptr, kTexts[i].text,
                                           static_cast<uint32_t>(strlen(kTexts[i].text)), 0, 0};
        // The value carries no information; the lambda only needs a result to initialise the
        // static with.
        return true;
    }();
    (void)filled;
    // The same address on each call, in static storage: the caller must not free it, and it is
    // good only while this module stays loaded.
    return &g_table;
}
