// The fixed parts of the document layouts as they lie in a file: texts zero-padded to their
// width, numbers big-endian (so kept here as byte arrays). The coders read and write field by
// field; these structures name the fields and pin where each one sits.
#pragma once

#include "documents/document_file.h"

#include <cstddef>

namespace hv::documents {

#pragma pack(push, 1)

// ---- the base file ---------------------------------------------------------------------------------
// What follows the header in every file that carries prefix words: a 32-bit number (a body
// length or a count, big-endian) and the two prefix words.
struct PrefixedFileStart {
    DocumentFileHeader header;
    BYTE bodyLength[4];
    BYTE firstPrefixWord[4];
    BYTE secondPrefixWord[4];
};
static_assert(sizeof(PrefixedFileStart) == 33);
static_assert(offsetof(PrefixedFileStart, bodyLength) == 21);
static_assert(offsetof(PrefixedFileStart, firstPrefixWord) == 25);
static_assert(offsetof(PrefixedFileStart, secondPrefixWord) == 29);

// The binary documents' use of the header's type bytes (file bytes 6 to 13).
struct BinaryDocumentTypeBytes {
    BYTE unused[3];
    BYTE hasEnvelope;      // file byte 9
    BYTE headerNumber[2];  // file bytes 10 and 11
    BYTE headerByte12;
    BYTE headerByte13;
};
static_assert(sizeof(BinaryDocumentTypeBytes) == sizeof(DocumentFileHeader::typeBytes));
static_assert(offsetof(DocumentFileHeader, typeBytes) + offsetof(BinaryDocumentTypeBytes, hasEnvelope) == 9);
static_assert(offsetof(DocumentFileHeader, typeBytes) + offsetof(BinaryDocumentTypeBytes, headerNumber) == 10);
static_assert(offsetof(DocumentFileHeader, typeBytes) + offsetof(BinaryDocumentTypeBytes, headerByte12) == 12);

// ---- records -----------------------------------------------------------------------------------------
struct StampRecordLayout {
    char dateText[255];
    BYTE stampFlag;
    char firstText[1024];
    char secondText[1024];
    char shortText[50];
};
static_assert(sizeof(StampRecordLayout) == 2354);
static_assert(offsetof(StampRecordLayout, firstText) == 256 && offsetof(StampRecordLayout, secondText) == 1280);
static_assert(offsetof(StampRecordLayout, shortText) == 2304);

struct CipherInfoRecordLayout {
    char fourthText[255];
    BYTE cipherId;
    BYTE keyLengthCode;
    BYTE zero[765];
};
static_assert(sizeof(CipherInfoRecordLayout) == 1022);
static_assert(offsetof(CipherInfoRecordLayout, cipherId) == 255);
static_assert(offsetof(CipherInfoRecordLayout, keyLengthCode) == 256);

// In memory the short text comes second; in a file the second text does.
struct AuditRecordLayout {
    char firstText[255];
    char secondText[255];
    char shortText[50];
    char longText[1024];
};
static_assert(sizeof(AuditRecordLayout) == 1584);
static_assert(offsetof(AuditRecordLayout, shortText) == 510 && offsetof(AuditRecordLayout, longText) == 560);

// A signer entry: this head, the first blob (firstBlobLength bytes), the texts below, the
// second blob and the counted list of signed messages.
struct SignerEntryHead {
    StampRecordLayout stamp;
    BYTE signerFlag;
    char name[255];
    BYTE firstBlobLength[4];
};
static_assert(sizeof(SignerEntryHead) == 2354 + 260);
static_assert(offsetof(SignerEntryHead, name) == 2354 + 1);
static_assert(offsetof(SignerEntryHead, firstBlobLength) == 2354 + 256);

struct SignerEntryTexts {
    char firstLongText[1024];
    char secondLongText[1024];
    char firstShortText[255];
    char secondShortText[255];
    BYTE secondBlobLength[4];
};
static_assert(sizeof(SignerEntryTexts) == 2562);
static_assert(offsetof(SignerEntryTexts, firstShortText) == 2048);
static_assert(offsetof(SignerEntryTexts, secondShortText) == 2303);
static_assert(offsetof(SignerEntryTexts, secondBlobLength) == 2558);

// ---- the flat files ----------------------------------------------------------------------------------
// The signature file up to its blob; the blob and then the digest follow.
struct SignatureFileLayout {
    DocumentFileHeader header;
    char firstShortText[50];
    char secondShortText[50];
    BYTE detailsFlag;
    char firstDetailText[255];
    char secondDetailText[255];
    char thirdDetailText[255];
    BYTE signatureLength[4];
};
static_assert(sizeof(SignatureFileLayout) == 891);
static_assert(offsetof(SignatureFileLayout, secondShortText) == 71);
static_assert(offsetof(SignatureFileLayout, detailsFlag) == 121);
static_assert(offsetof(SignatureFileLayout, firstDetailText) == 122);
static_assert(offsetof(SignatureFileLayout, secondDetailText) == 377);
static_assert(offsetof(SignatureFileLayout, thirdDetailText) == 632);
static_assert(offsetof(SignatureFileLayout, signatureLength) == 887);

// The audit log up to its records (AuditRecordLayout each), which the digest follows.
struct AuditLogFileLayout {
    DocumentFileHeader header;
    BYTE recordCount[4];
};
static_assert(sizeof(AuditLogFileLayout) == 25);

// ---- the binary documents ------------------------------------------------------------------------------
// The common body's fixed start (offsets from the body's start, after the header); the
// signer section follows, then the lengths and bytes of the entry sections and the envelope.
struct BinaryDocumentFixedPart {
    char firstText[255];
    char secondText[255];
    char thirdText[255];
    BYTE formatMarker[4];
    BYTE contentFlag;
    BYTE signerSectionLength[4];
};
static_assert(sizeof(BinaryDocumentFixedPart) == 774);
static_assert(offsetof(BinaryDocumentFixedPart, secondText) == 255);
static_assert(offsetof(BinaryDocumentFixedPart, thirdText) == 510);
static_assert(offsetof(BinaryDocumentFixedPart, formatMarker) == 765);
static_assert(offsetof(BinaryDocumentFixedPart, contentFlag) == 769);
static_assert(offsetof(BinaryDocumentFixedPart, signerSectionLength) == 770);

// The signer section without its list of signers (which follows only when the first entry
// section is enabled: a count byte, three zeros and the items).
struct SignerSectionLayout {
    BYTE optionFlags[6];
    BYTE algorithm;
    char hashName[10];
    BYTE zero[2];
    BYTE cipherInfoLength[2];
    CipherInfoRecordLayout cipherInfo;
    StampRecordLayout stamp;
};
static_assert(sizeof(SignerSectionLayout) == 3397);
static_assert(offsetof(SignerSectionLayout, hashName) == 7 && offsetof(SignerSectionLayout, zero) == 17);
static_assert(offsetof(SignerSectionLayout, cipherInfoLength) == 19);
static_assert(offsetof(SignerSectionLayout, cipherInfo) == 21);
static_assert(offsetof(SignerSectionLayout, stamp) == 1043);

#pragma pack(pop)

} // namespace hv::documents
