// Verification of documents that carry hostile signer items, envelopes and bundles: every
// one fails with its message, reads nothing past a buffer, and never crashes (this table also
// runs under the sanitizers and in the fuzz build).
#include "documents/binary_files.h"
#include "documents/document_file.h"
#include "documents/tests/document_test_support.h"
#include "documents/trust_texts.h"
#include "shared/core/settings_store.h"

#include <memory>
#include <random>

namespace {
using namespace documents_testing;

const std::string kGolden = std::string(HV_SOURCE_DIR) + "/documents/tests/golden";
// The tests compare these texts in full, so a document that fails for some other reason still
// shows up as a test failure.
constexpr char kBadSignature[] = "Unable to verify signature. Generic Digital Signature verification Error";
constexpr char kNoRecipientKey[] =
    "Unable to decrypt signee information. Digital ID/Private Key of the recipient not found";

// Fills the class registry, picks a class by the file's first bytes and loads the file into a new
// object that the caller owns. The result is null for an unknown magic or a failed load, and a
// file under 4 bytes never reaches FindByMagic.
std::unique_ptr<CKavexBinaryBase> LoadGolden(const char* name) {
    RegisterDocumentClasses();
    const std::string path = kGolden + "/" + name;
    const Bytes file = ReadFile(path);
    const CFileClassEntry* entry = file.size() >= 4 ? GetFileClassRegistry().FindByMagic(file.data()) : nullptr;
    if (!entry) return nullptr;
    std::unique_ptr<CKavexBinaryBase> doc(static_cast<CKavexBinaryBase*>(entry->m_pfnFactory()));
    if (!doc->Load(path.c_str())) return nullptr;
    return doc;
}

BOOL Verify(CKavexBinaryBase& doc, std::string& error) {
    CBufferContentSource source(Buffer(std::string("the content")));
    return doc.VerifySignatures(&source, error);
}

TEST(VerifyHostile, SignerItemsThatAreNoSignatures) {
    auto doc = LoadGolden("binary.bvrd");
    ASSERT_NE(doc, nullptr);
    doc->m_Document.m_SecondEntries.m_bEnabled = 0; // the content as given, no envelope
    // A reference into the document, so assigning to items changes what Verify sees; golden keeps
    // a copy of the untouched items to build the bad ones from.
    auto& items = doc->m_Document.m_Signer.m_Signers.Items();
    ASSERT_FALSE(items.empty());
    const std::vector<CByteBuffer> golden = items;
    std::string error;
    // The golden signers' messages are text, and the second signer's first one is empty.
    EXPECT_FALSE(Verify(*doc, error));
    EXPECT_EQ(error, kBadSignature);

    // A signer entry's message replaced by DER that lies about its length, stops short, or
    // nests without end; and items of random bytes.
    CSignerEntry entry;
    ASSERT_TRUE(doc->ParseSignerListItem(0, entry));
    CByteBuffer message;
    ASSERT_TRUE(entry.m_SignedMessages.GetAt(0, message));
    const Bytes original = Of(golden[0]);
    // The message is the last field of a serialized entry, right behind its 4-byte length. In a
    // 100-byte item with a 40-byte message, at is 60 and the length sits in bytes 56 to 59. The
    // assertion confirms this layout before the test relies on it.
    const size_t at = original.size() - message.GetLength();
    ASSERT_EQ(Be32(original, at - 4), message.GetLength());
    std::vector<Bytes> messages = {
        {0x30, 0x82, 0xFF, 0xFF, 0x06, 0x09},
        {0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02, 0xA0, 0x80, 0x30, 0x80},
        {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF},
        {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03}, // enveloped, no body
        {},
    };
    Bytes nested;
    for (int i = 0; i < 2000; ++i) nested.insert(nested.end(), {0x30, 0x80});
    messages.push_back(nested);
    for (const Bytes& bad : messages) {
        Bytes item(original.begin(), original.begin() + static_cast<long>(at));
        // The length is rewritten to match the replacement, so the entry stays consistent and only
        // the message inside it is bad.
        SetBe32(item, at - 4, static_cast<uint32_t>(bad.size()));
        item.insert(item.end(), bad.begin(), bad.end());
        items = {Buffer(std::string(item.begin(), item.end()))};
        // Cleared so that text left by the previous round cannot satisfy the comparison.
        error.clear();
        EXPECT_FALSE(Verify(*doc, error)) << bad.size();
        EXPECT_EQ(error, kBadSignature);
    }
    // The fixed seed gives the same bytes on each run, so a failing round can be repeated. Item
    // lengths run from 0 to 299, which lets empty items in as well.
    std::mt19937 random(20261216);
    for (int round = 0; round < 40; ++round) {
        items.clear();
        for (int n = 0; n < 3; ++n) {
            std::string bytes(random() % 300, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            items.push_back(Buffer(bytes));
        }
        error.clear();
        EXPECT_FALSE(Verify(*doc, error));
        EXPECT_EQ(error, kBadSignature);
    }
}

TEST(VerifyHostile, EnvelopesOfGarbage) {
    auto doc = LoadGolden("binary.bvrd");
    ASSERT_NE(doc, nullptr);
    // With these flags on, verification has to open the envelope before it gets to the signers. An
    // envelope that cannot be decoded is expected to give the same message as a missing recipient
    // key.
    doc->m_Document.m_FirstEntries.m_bEnabled = 1;
    doc->m_Document.m_SecondEntries.m_bEnabled = 1;
    doc->m_bHasEnvelope = 1;
    for (const std::string& envelope : {std::string("garbage"), std::string("\x30\x82\xFF\xFF", 4),
                                        std::string("\x30\x80\x30\x80", 4), std::string(5000, '\x30')}) {
        doc->m_Document.m_Envelope = Buffer(envelope);
        std::string error;
        EXPECT_FALSE(Verify(*doc, error));
        EXPECT_EQ(error, kNoRecipientKey);
    }
}

TEST(VerifyHostile, TrustPointBundlesOfGarbage) {
    CSettingsStore settings(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
    // With the switch at 0, IsJitcTrustPoint would return TRUE before it opened the bundle;
    // without a folder it would stop earlier, with message 6132.
    ASSERT_TRUE(settings.WriteInt("Config", "DoD_JICT", 1));
    const std::string folder = hv::testing::MakeTempDir("points");
    ASSERT_TRUE(settings.WriteString("TapwiseManager", "TapwiseFolder", folder));
    CKavexBinaryFile doc;
    std::mt19937 random(7);
    std::vector<Bytes> bundles = {{0x30, 0x82, 0xFF, 0xFF}, {0x30, 0x80, 0x06, 0x09}, {'-', '-', '-', '-', '-'}};
    for (int n = 0; n < 10; ++n) {
        Bytes bytes(random() % 500 + 1);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        bundles.push_back(bytes);
    }
    for (const Bytes& bundle : bundles) {
        // Each round overwrites the one file whose path IsJitcTrustPoint puts together from the
        // folder setting.
        WriteFile(folder + "/JITC_TrustPoints.p7b", bundle);
        std::string message;
        EXPECT_FALSE(doc.IsJitcTrustPoint(CPkiCertificate(), message));
        // IsJitcTrustPoint sets this text on entry and leaves it in place when the bundle cannot
        // be read or holds no match.
        EXPECT_EQ(message, documents::Message({6131}));
    }
}

} // namespace
