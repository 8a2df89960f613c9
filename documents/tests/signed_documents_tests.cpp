// Binary documents whose signed messages, encrypted content, envelopes and payload the
// openssl command line made (over the test PKI of the certificate store's tests): what our
// parser returns is byte for byte what openssl wrote, and openssl opens and verifies it.
#include "documents/binary_files.h"
#include "documents/tests/document_test_support.h"

#include <memory>

namespace {
using namespace documents_testing;

// Loads generated documents through the registered document classes, compares the blobs they hold
// with the files openssl wrote, and hands those same blobs back to openssl to verify or decrypt.
// SetUp makes the PKI first, then the documents from it, and registers the classes before a test
// can look one up. Load picks the class by the file's first bytes and checks that saving gives the
// same file again. The tests take signer messages, envelope, content or payload from the loaded
// document, and Out writes them to disk for openssl.
const std::string kSource = HV_SOURCE_DIR;
// The order is part of the check: signer i of a document is compared with entry i, and the signer
// count must equal the length of this list.
const char* const kSignatures[] = {"sig-cms-sha1.der", "sig-cms-sha1-noattr.der", "sig-cms-sha256.der",
                                   "sig-cms-sha256-noattr.der", "sig-smime.der"};

class SignedDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a machine
        // without one of these programs reports a skip, not a failure.
        for (const char* program : {"openssl", "python3", "sh"})
            if (!hv::testing::HaveProgram(program)) GTEST_SKIP() << "needs " << program;
        pki = hv::testing::MakeTempDir("pki");
        docs = hv::testing::MakeTempDir("signed");
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"sh", kSource + "/platform/certstore/tests/make_pki.sh", pki}, &out), 0)
            << out;
        ASSERT_EQ(hv::testing::RunCommand(
                      {"python3", kSource + "/documents/tests/golden/make_golden.py", "--signed", pki, docs}, &out),
                  0)
            << out;
        RegisterDocumentClasses();
    }

    std::unique_ptr<CKavexBinaryBase> Load(const std::string& name) {
        const std::string path = docs + "/" + name;
        const Bytes file = ReadFile(path);
        // FindByMagic gets a bare pointer without a length, so a shorter file has to be turned
        // away first.
        if (file.size() < 4) return nullptr;
        const CFileClassEntry* entry = GetFileClassRegistry().FindByMagic(file.data());
        if (!entry) return nullptr;
        // The unique_ptr owns the factory's object from here on, so it is also freed when the load
        // below fails.
        std::unique_ptr<CKavexBinaryBase> doc(static_cast<CKavexBinaryBase*>(entry->m_pfnFactory()));
        if (!doc->Load(path.c_str())) return nullptr;
        // Everything read back: what was loaded saves as the same file.
        CByteBuffer again;
        EXPECT_TRUE(doc->SaveToBuffer(again));
        EXPECT_EQ(Of(again), file) << name;
        return doc;
    }

    // Writes a blob our parser returned where openssl can read it.
    std::string Out(const std::string& name, const CByteBuffer& blob) {
        const std::string path = hv::testing::MakeTempDir("ours") + "/" + name;
        WriteFile(path, Of(blob));
        return path;
    }

    // Every signer's message equals openssl's file and verifies over the plain content.
    void CheckSigners(const CKavexBinaryBase& doc) {
        // An assertion that fails here leaves only this helper; the calling test goes on.
        ASSERT_EQ(doc.m_Document.m_Signer.m_Signers.GetCount(), std::size(kSignatures));
        for (size_t i = 0; i < std::size(kSignatures); ++i) {
            CSignerEntry entry;
            ASSERT_TRUE(doc.ParseSignerListItem(i, entry)) << i;
            CByteBuffer message;
            ASSERT_TRUE(entry.m_SignedMessages.GetAt(0, message)) << i;
            EXPECT_EQ(Of(message), ReadFile(docs + "/" + kSignatures[i])) << kSignatures[i];
            const std::string ours = Out(kSignatures[i], message);
            // The signatures are detached, so -content supplies the signed bytes. -binary keeps
            // openssl from translating line ends, and -purpose any turns off the check of what the
            // signer's certificate may be used for.
            for (const char* tool : {"cms", "smime"}) {
                std::string out;
                EXPECT_EQ(hv::testing::RunCommand({"openssl", tool, "-verify", "-binary", "-inform", "DER", "-in", ours,
                                                   "-content", docs + "/plain.bin", "-CAfile", pki + "/root.crt",
                                                   "-purpose", "any", "-out", ours + ".out"},
                                                  &out),
                          0)
                    << tool << " " << kSignatures[i] << ": " << out;
                EXPECT_EQ(ReadFile(ours + ".out"), ReadFile(docs + "/plain.bin"));
            }
        }
    }

    // openssl cms -decrypt of our blob: with the recipient's key, or with the key material.
    Bytes Decrypt(const std::string& ours, bool withRecipient) {
        std::vector<std::string> argv{"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", ours,
                                      "-out", ours + ".plain"};
        if (withRecipient) {
            argv.insert(argv.end(), {"-recip", pki + "/recipient.crt", "-inkey", pki + "/recipient.key"});
        } else {
            // The file's bytes become the password unchanged, so a line end in key.txt would count
            // as part of it.
            const Bytes key = ReadFile(docs + "/key.txt");
            argv.insert(argv.end(), {"-pwri_password", std::string(key.begin(), key.end())});
        }
        std::string out;
        EXPECT_EQ(hv::testing::RunCommand(argv, &out), 0) << out;
        return ReadFile(ours + ".plain");
    }

    std::string pki, docs;
};

TEST_F(SignedDocuments, PlainContentAndDetachedSignatures) {
    auto doc = Load("signed.bvrd");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Of(doc->m_Document.m_FirstEntries.m_Content), ReadFile(docs + "/plain.bin"));
    EXPECT_EQ(doc->m_Document.m_Envelope.GetLength(), 0u);
    CheckSigners(*doc);
}

TEST_F(SignedDocuments, EnvelopedContent) {
    for (const auto& [name, envelope] : {std::pair{"enveloped-cms.bvrd", "envelope-cms.der"},
                                         std::pair{"enveloped-smime.zclk", "envelope-smime.der"}}) {
        auto doc = Load(name);
        ASSERT_NE(doc, nullptr) << name;
        EXPECT_EQ(doc->m_bHasEnvelope, 1);
        EXPECT_EQ(Of(doc->m_Document.m_Envelope), ReadFile(docs + "/" + envelope)) << name;
        EXPECT_EQ(Of(doc->m_Document.m_FirstEntries.m_Content), ReadFile(docs + "/content.der")) << name;
        // Two steps lead to the plain content: the recipient's private key opens the envelope,
        // which gives key.txt, and key.txt as the password opens the content in the next check.
        EXPECT_EQ(Decrypt(Out("envelope.der", doc->m_Document.m_Envelope), true), ReadFile(docs + "/key.txt"));
        EXPECT_EQ(Decrypt(Out("content.der", doc->m_Document.m_FirstEntries.m_Content), false),
                  ReadFile(docs + "/plain.bin"));
        // The signatures cover plain.bin and not the encrypted content, so the check is the same
        // as for a document without an envelope.
        CheckSigners(*doc);
    }
}

TEST_F(SignedDocuments, EncryptedPayload) {
    auto loaded = Load("payload.zevd");
    ASSERT_NE(loaded, nullptr);
    // The cast proves that the registry chose the encrypted class for this file. The object still
    // belongs to loaded, so doc is usable only while loaded lives.
    auto* doc = dynamic_cast<CEncryptedKavexBinaryFile*>(loaded.get());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->m_nFirstParameter, 4);
    EXPECT_EQ(doc->m_nSecondParameter, 5);
    EXPECT_EQ(doc->m_nThirdParameter, 2);
    EXPECT_EQ(Of(doc->m_Payload), ReadFile(docs + "/payload.der"));
    // The payload opens with key.txt directly; no envelope has to be decrypted first.
    EXPECT_EQ(Decrypt(Out("payload.der", doc->m_Payload), false), ReadFile(docs + "/plain.bin"));
    CheckSigners(*doc);
}

} // namespace
