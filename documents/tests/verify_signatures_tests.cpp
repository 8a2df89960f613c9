// Signature verification of binary documents whose signatures, encrypted content and
// envelopes the openssl command line made: verdicts as `openssl cms -verify` gives them.
#include "documents/document_file.h"
#include "documents/tests/trust_test_support.h"

#include <map>

namespace {
using namespace documents_testing;

constexpr char kBadSignature[] = "Unable to verify signature. Generic Digital Signature verification Error";
constexpr char kUnreadable[] = "Unable to read information from file";
constexpr char kNoRecipientKey[] =
    "Unable to decrypt signee information. Digital ID/Private Key of the recipient not found";

// Fixture that has a script build signed and enveloped documents from the keys and certificates in
// pki, then loads them from docs. Only the root's CRL is installed at the start, so a test that
// needs the other signer's CA to pass must add mid.crl itself.
class VerifySignaturesTest : public TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked about here before pki is used.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3";
        docs = hv::testing::MakeTempDir("signed");
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"python3", std::string(HV_SOURCE_DIR) + "/documents/tests/golden/make_golden.py",
                                           "--signed", pki, docs},
                                          &out),
                  0)
            << out;
        // Load looks classes up in the registry, which has to be filled before the first test body
        // runs.
        RegisterDocumentClasses();
        Put("CA", "root.crl");
    }
    // Null when no class is registered for the file's magic or when the class refuses the file, so
    // callers assert on the result before using it.
    std::unique_ptr<CKavexBinaryBase> Load(const std::string& name) {
        const std::string path = docs + "/" + name;
        const Bytes file = ReadFile(path);
        const CFileClassEntry* entry = GetFileClassRegistry().FindByMagic(file.data());
        if (!entry) return nullptr;
        std::unique_ptr<CKavexBinaryBase> doc(static_cast<CKavexBinaryBase*>(entry->m_pfnFactory()));
        if (!doc->Load(path.c_str())) return nullptr;
        return doc;
    }
    // openssl's verdict on a signature over content, with the root and its CRL.
    bool OpensslVerifies(const std::string& signature, const std::string& content, const char* tool) {
        std::string out;
        const Bytes root = ReadFile(pki + "/root.crt");
        Bytes trust = root;
        const Bytes crl = ReadFile(pki + "/root.crl");
        trust.insert(trust.end(), crl.begin(), crl.end());
        // The root and its CRL go into one file because -CAfile is the only trust source given to
        // openssl here, and -crl_check_all needs a CRL for each CA in the chain.
        WriteFile(pki + "/trust.pem", trust);
        // The option -binary keeps openssl from converting line endings in the content, and
        // "-purpose any" drops its check of what the certificate may be used for. The verdict then
        // rests on signature, chain and CRLs.
        const int rc = hv::testing::RunCommand({"openssl", tool, "-verify", "-binary", "-inform", "DER", "-in",
                                                signature, "-content", content, "-CAfile", pki + "/trust.pem",
                                                "-crl_check_all", "-purpose", "any", "-out", pki + "/verified.out"},
                                               &out);
        return rc == 0;
    }
    // Wraps the bytes in a source that lives just for this call; tests that need a file, a missing
    // file or no source at all call VerifySignatures directly.
    BOOL Verify(CKavexBinaryBase& doc, const Bytes& content, std::string& error) {
        CBufferContentSource source(Buffer(content));
        return doc.VerifySignatures(&source, error);
    }

    std::string docs;
};

TEST_F(VerifySignaturesTest, PlainDocumentsBesideOpenssl) {
    auto doc = Load("signed.bvrd");
    ASSERT_NE(doc, nullptr);
    const Bytes plain = ReadFile(docs + "/plain.bin");
    Bytes tampered = plain;
    // One flipped bit is enough to change the digest, so a failure with this copy shows that the
    // content is really hashed.
    tampered[100] ^= 1;
    const std::string tamperedPath = docs + "/tampered.bin";
    WriteFile(tamperedPath, tampered);
    // Settles first that openssl accepts the plain content and refuses the changed one; otherwise
    // the expectations for the library below would have no yardstick.
    for (const char* tool : {"cms", "smime"}) {
        EXPECT_TRUE(OpensslVerifies(docs + "/sig-cms-sha256.der", docs + "/plain.bin", tool)) << tool;
        EXPECT_FALSE(OpensslVerifies(docs + "/sig-cms-sha256.der", tamperedPath, tool)) << tool;
    }
    // Whatever the trust policy switch says (absent, 0), signatures are checked.
    for (int policy : {-1, 0}) {
        SCOPED_TRACE(policy);
        // The value -1 stands for a setting that was never written, so that round must come before
        // the one that writes 0.
        if (policy >= 0) SetPolicy(policy);
        std::string error;
        EXPECT_TRUE(Verify(*doc, plain, error)) << error;
        CFileContentSource file(docs + "/plain.bin");
        EXPECT_TRUE(doc->VerifySignatures(&file, error)) << error;
        CByteBuffer again;
        // VerifySignatures has already read this source once; a second read must still return the
        // whole file, not just what follows the last position.
        EXPECT_TRUE(file.Read(again)) << "the source reads again";
        EXPECT_EQ(Of(again), plain);

        EXPECT_FALSE(Verify(*doc, tampered, error));
        EXPECT_EQ(error, kBadSignature);
        // No source and a source that cannot be read share one message, which differs from the one
        // for content that was read but does not match.
        EXPECT_FALSE(doc->VerifySignatures(nullptr, error));
        EXPECT_EQ(error, kUnreadable);
        CFileContentSource missing(docs + "/missing.bin");
        EXPECT_FALSE(doc->VerifySignatures(&missing, error));
        EXPECT_EQ(error, kUnreadable);
    }
    // The document's own signers and contents as the ZEVD type carries them too.
    auto payload = Load("payload.zevd");
    ASSERT_NE(payload, nullptr);
    std::string error;
    EXPECT_TRUE(Verify(*payload, plain, error)) << error;
}

// Each verdict equals the openssl command line's (cms and smime) on the signed messages and
// content that a reader of the file layout written apart from the library extracts: a
// document verifies when every signer's message verifies over the content given.
TEST_F(VerifySignaturesTest, VerdictsAgreeWithOpensslOnWhatAnIndependentReaderExtracts) {
    const Bytes plain = ReadFile(docs + "/plain.bin");
    Bytes tampered = plain;
    tampered[7] ^= 0x20;
    const std::string tamperedPath = docs + "/tampered.bin";
    WriteFile(tamperedPath, tampered);
    struct Trust {
        const char* name;
        std::vector<std::string> crls; // in the user's "Ca" store and openssl's CA file
    };
    const Trust trusts[] = {{"every CRL", {"root.crl", "mid.crl"}}, {"no CRL of the other signer's CA", {"root.crl"}}};
    for (const Trust& trust : trusts) {
        // SetUp and the previous round leave CRLs in the store. Without this the second round
        // would still find mid.crl and would no longer test a missing CRL.
        ClearCrls();
        Bytes caFile = ReadFile(pki + "/root.crt");
        const Bytes mid = ReadFile(pki + "/mid.crt"); // a CA from the stores, as ours finds it
        caFile.insert(caFile.end(), mid.begin(), mid.end());
        // Each CRL goes to both sides, the store the library searches and the file openssl reads,
        // so that the two judge with the same trust data.
        for (const std::string& crl : trust.crls) {
            Put("CA", crl);
            const Bytes bytes = ReadFile(pki + "/" + crl);
            caFile.insert(caFile.end(), bytes.begin(), bytes.end());
        }
        WriteFile(pki + "/trust-file.pem", caFile);
        for (const char* name : {"signed-one.bvrd", "signed-other.bvrd", "signed-two.bvrd", "signed.bvrd", "payload.zevd"}) {
            const std::string extracted = hv::testing::MakeTempDir("extracted");
            std::string out;
            ASSERT_EQ(hv::testing::RunCommand({"python3", std::string(HV_SOURCE_DIR) + "/documents/tests/golden/read_document.py",
                                               docs + "/" + name, extracted},
                                              &out),
                      0)
                << out;
            // The reader prints the number of signers it found. It is parsed here because the
            // openssl runs below reuse out.
            const int signers = std::stoi(out);
            // With no signers the inner loop would not run and expected would stay true without
            // openssl having been asked.
            ASSERT_GT(signers, 0) << name;
            // If the reader extracted the wrong content, its signer messages could not be relied
            // on either, so this is checked before the verdicts are compared.
            EXPECT_EQ(ReadFile(extracted + "/content.bin"), plain) << name << ": the reader finds the content";
            auto doc = Load(name);
            ASSERT_NE(doc, nullptr) << name;
            for (const std::string& content : {docs + "/plain.bin", tamperedPath}) {
                SCOPED_TRACE(testing::Message() << trust.name << ", " << name << ", " << content);
                // Starts true and is cleared by the first signer openssl refuses. With two
                // signers, one accepted and one refused, the document as a whole is expected to
                // fail.
                bool expected = true;
                for (int i = 0; i < signers; ++i) {
                    bool agreed[2] = {};
                    int tool = 0;
                    for (const char* command : {"cms", "smime"}) {
                        // Takes message 0 of signer i as the reader wrote it, so the library's own
                        // parsing has no part in the expected verdict.
                        const int rc = hv::testing::RunCommand(
                            {"openssl", command, "-verify", "-binary", "-inform", "DER", "-in",
                             extracted + "/signer-" + std::to_string(i) + "-0.der", "-content", content, "-CAfile",
                             pki + "/trust-file.pem", "-crl_check_all", "-purpose", "any", "-out", extracted + "/out"},
                            &out);
                        // Slot 0 holds the verdict of cms and slot 1 that of smime, in the order
                        // of the loop.
                        agreed[tool++] = rc == 0;
                    }
                    EXPECT_EQ(agreed[0], agreed[1]) << "cms and smime disagree on signer " << i;
                    expected = expected && agreed[0];
                }
                std::string error;
                // The comparison with FALSE turns the BOOL into a bool, so that any nonzero result
                // counts as success.
                EXPECT_EQ(Verify(*doc, ReadFile(content), error) != FALSE, expected) << error;
            }
        }
    }
}

// The certificates gathered grow over the signers and are all validated after each one, so a
// second signer validates the first signer's certificates again.
TEST_F(VerifySignaturesTest, ASecondSignerValidatesTheFirstSignersCertificatesAgain) {
    Put("CA", "mid.crl");
    // Stands in for the chain object during verification, counts each Build by the certificate's
    // subject and then lets the real Build decide, so counting does not change the verdict.
    class CountingChain : public cs::Chain {
    public:
        explicit CountingChain(std::map<std::string, int>& builds) : m_builds(builds) {}
        HRESULT Build(std::shared_ptr<cs::Certificate> cert, VARIANT_BOOL* out) override {
            BSTR subject = nullptr;
            if (cert && cert->get_SubjectName(&subject) == S_OK) {
                ++m_builds[hv::com::BstrToUtf8(subject)];
                // The subject string belongs to the caller once get_SubjectName succeeds, so it is
                // freed here after the count.
                SysFreeString(subject);
            }
            // The certificate is moved away only now, after its subject has been read.
            return cs::Chain::Build(std::move(cert), out);
        }

    private:
        // Refers to the map of the running builds call, which therefore has to outlive each chain
        // made for it.
        std::map<std::string, int>& m_builds;
    };
    const Bytes plain = ReadFile(docs + "/plain.bin");
    const auto builds = [&](const char* name) {
        std::map<std::string, int> counted;
        // Every chain object requested from here on is a CountingChain that writes to this call's
        // map.
        cs::testing::SupplyObjects(cs::clsid::Chain, [&] { return cs::ObjectPtr(std::make_shared<CountingChain>(counted)); });
        auto doc = Load(name);
        std::string error;
        EXPECT_TRUE(doc && Verify(*doc, plain, error)) << name << ": " << error;
        // Takes the replacement out again before counted goes out of scope, since the factory
        // holds a reference to it.
        cs::testing::SupplyObjects(cs::clsid::Chain, nullptr);
        return counted;
    };
    const std::map<std::string, int> one = builds("signed-one.bvrd");
    const std::map<std::string, int> other = builds("signed-other.bvrd");
    const std::map<std::string, int> two = builds("signed-two.bvrd");
    // Adds up the builds of subjects that contain the given part, leaving out those that contain
    // "Root".
    const auto of = [](const std::map<std::string, int>& counts, const std::string& part) {
        int n = 0;
        for (const auto& [subject, count] : counts)
            if (subject.find(part) != std::string::npos && subject.find("Root") == std::string::npos) n += count;
        return n;
    };
    // Guards the next line: with a count of 0 the doubled count would be 0 as well and the
    // comparison would hold without proving anything.
    ASSERT_GT(of(one, "CN=signer"), 0);
    // If signed-one builds the signer's chain once, signed-two must build it twice, once after the
    // first signer and once more after the second. The second signer's certificates join only at
    // the end, so their counts match those of signed-other.
    EXPECT_EQ(of(two, "CN=signer"), 2 * of(one, "CN=signer")) << "the first signer's certificate, twice";
    EXPECT_EQ(of(two, "CN=plainleaf"), of(other, "CN=plainleaf")) << "the second signer's, once";
    EXPECT_EQ(of(two, "CN=Trust Mid"), of(other, "CN=Trust Mid"));
}

TEST_F(VerifySignaturesTest, SignerListsThatVerifyNothingFail) {
    auto doc = Load("signed.bvrd");
    ASSERT_NE(doc, nullptr);
    const Bytes plain = ReadFile(docs + "/plain.bin");
    auto& list = doc->m_Document.m_Signer.m_Signers.Items();
    // A copy rather than a reference, because the list it comes from is cleared and refilled
    // below.
    const CByteBuffer good = list[0];
    std::string error;

    list.clear();
    EXPECT_FALSE(Verify(*doc, plain, error)) << "an empty signer list";
    EXPECT_EQ(error, kBadSignature);

    // One item of text and one empty item: skipping both leaves no signer verified, which has to
    // fail just as the empty list does.
    list = {Buffer(std::string("not a signer entry")), CByteBuffer()};
    EXPECT_FALSE(Verify(*doc, plain, error)) << "no item parses";
    EXPECT_EQ(error, kBadSignature);

    list = {Buffer(std::string("not a signer entry")), good};
    EXPECT_TRUE(Verify(*doc, plain, error)) << "an unparsable item before a good one is skipped: " << error;

    // A signer entry whose message is garbage, truncated or of another type.
    CSignerEntry entry;
    // Index 1 is the good entry in the list assigned just above, so this step depends on that list
    // still being in place.
    ASSERT_TRUE(doc->ParseSignerListItem(1, entry));
    CByteBuffer message;
    ASSERT_TRUE(entry.m_SignedMessages.GetAt(0, message));
    const Bytes der = Of(message);
    const Bytes envelope = ReadFile(docs + "/envelope-cms.der");
    // The three replacements are the first half of the real message, a well-formed message that is
    // an envelope and not a signature, and three bytes that stop short.
    for (const Bytes& bad : {Bytes(der.begin(), der.begin() + static_cast<long>(der.size() / 2)), envelope,
                             Bytes{0x30, 0x80, 0x06}}) {
        // The entry's serialized form holds the message at its end, after its 4-byte length.
        Bytes item = Of(good);
        const size_t at = item.size() - der.size();
        ASSERT_EQ(Be32(item, at - 4), der.size());
        // Cuts off the old message but keeps the 4-byte length in front of it, which the next line
        // overwrites with the new size.
        item.resize(at);
        SetBe32(item, at - 4, static_cast<uint32_t>(bad.size()));
        item.insert(item.end(), bad.begin(), bad.end());
        list = {Buffer(std::string(item.begin(), item.end()))};
        EXPECT_FALSE(Verify(*doc, plain, error));
        EXPECT_EQ(error, kBadSignature);
    }
}

TEST_F(VerifySignaturesTest, ASignerWhoseChainFailsKeepsItsCertificate) {
    auto doc = Load("signed.bvrd");
    ASSERT_NE(doc, nullptr);
    CPkiStore root;
    ASSERT_EQ(root.Open(cs::kCurrentUserStore, "Root", cs::kOpenReadWrite), S_OK);
    // With the root gone from the user's store the content still matches its signature, so the
    // failure has to come from the chain.
    ASSERT_EQ(root.Remove(Certificate("root")), S_OK);
    std::string error;
    EXPECT_FALSE(Verify(*doc, ReadFile(docs + "/plain.bin"), error));
    EXPECT_FALSE(error.empty());
    // The document keeps the same text it hands back through error, along with the certificate
    // that failed, so that a caller can show both later.
    EXPECT_EQ(doc->m_strErrorText, error);
    EXPECT_NE(doc->m_FailedCertificate.GetSubjectName().ToString().find("signer"), std::string::npos);
}

TEST_F(VerifySignaturesTest, EnvelopedContentNeedsTheRecipientsKey) {
    const Bytes plain = ReadFile(docs + "/plain.bin");
    // Must run before the key is imported further down; once the key is in the "My" store these
    // documents no longer fail for want of it.
    for (const char* name : {"enveloped-cms.bvrd", "enveloped-smime.zclk"}) {
        SCOPED_TRACE(name);
        auto doc = Load(name);
        ASSERT_NE(doc, nullptr);
        std::string error;
        // The source holds the encrypted content; the key to it comes out of the document's
        // envelope.
        EXPECT_FALSE(Verify(*doc, ReadFile(docs + "/content.der"), error));
        EXPECT_EQ(error, kNoRecipientKey);
    }
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"openssl", "pkcs12", "-export", "-inkey", pki + "/recipient.key", "-in",
                                       pki + "/recipient.crt", "-passout", "pass:", "-out", pki + "/recipient.p12"},
                                      &out),
              0)
        << out;
    // The "My" store of the current user is where verification is expected to find the recipient's
    // certificate and private key.
    CPkiStore my;
    ASSERT_EQ(my.Open(cs::kCurrentUserStore, "My", cs::kOpenReadWrite), S_OK);
    // A key without a password, so that no prompt is needed.
    ASSERT_EQ(my.Load((pki + "/recipient.p12").c_str(), "", 0), S_OK);
    for (const char* name : {"enveloped-cms.bvrd", "enveloped-smime.zclk"}) {
        SCOPED_TRACE(name);
        auto doc = Load(name);
        ASSERT_NE(doc, nullptr);
        std::string error;
        EXPECT_TRUE(Verify(*doc, ReadFile(docs + "/content.der"), error)) << error;
        // A successful verification leaves the decrypted content in the document, where it must
        // equal the bytes that were encrypted.
        EXPECT_EQ(Of(doc->m_Document.m_FirstEntries.m_Content), plain) << "the content recovered";
        Bytes tampered = ReadFile(docs + "/content.der");
        tampered[tampered.size() - 5] ^= 1;
        EXPECT_FALSE(Verify(*doc, tampered, error));
    }
}

// Key material of an odd length (33 printable bytes) in the envelope; the content encrypted
// under it by openssl cms (format version 1) and by openssl enc in AES-256-ECB over whole
// blocks with its first 32 bytes (format version 2), signed anew over that content.
TEST_F(VerifySignaturesTest, KeyMaterialOfOddLengthInBothFormats) {
    const std::string key = "Odd-length key material: 33 bytes";
    ASSERT_EQ(key.size(), 33u);
    const std::string dir = hv::testing::MakeTempDir("odd");
    WriteFile(dir + "/key.txt", Bytes(key.begin(), key.end()));
    Bytes content = ReadFile(docs + "/plain.bin");
    // Rounds down to a multiple of 16, so 1000 bytes would become 992. The -nopad run below
    // refuses a partial block.
    content.resize(content.size() / 16 * 16); // whole blocks, for the ECB form
    WriteFile(dir + "/content.bin", content);
    // The -K option takes the key as hex digits: the first character, 'O' (0x4F), becomes "4f",
    // and 32 bytes give the 64 digits of a 256-bit key.
    std::string hex;
    for (size_t i = 0; i < 32; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[static_cast<uint8_t>(key[i]) >> 4];
        hex += digits[static_cast<uint8_t>(key[i]) & 15];
    }
    // Runs openssl with the given arguments. A failed run is recorded with its output but does not
    // stop the test.
    const auto run = [&](std::vector<std::string> argv) {
        std::string out;
        argv.insert(argv.begin(), "openssl");
        EXPECT_EQ(hv::testing::RunCommand(argv, &out), 0) << out;
    };
    // The envelope carries the key text itself, encrypted to the recipient; both encrypted forms
    // of the content below depend on that text.
    run({"cms", "-encrypt", "-binary", "-aes256", "-recip", pki + "/recipient.crt", "-outform", "DER", "-in",
         dir + "/key.txt", "-out", dir + "/envelope.der"});
    // Here all 33 bytes serve as the password, while the ECB form uses only the first 32.
    run({"cms", "-encrypt", "-binary", "-aes256", "-pwri_password", key, "-outform", "DER", "-in",
         dir + "/content.bin", "-out", dir + "/v1.der"});
    run({"enc", "-aes-256-ecb", "-nopad", "-K", hex, "-in", dir + "/content.bin", "-out", dir + "/v2.bin"});
    // The signature covers the unencrypted content, so verification must decrypt the source before
    // it can check the signer's message.
    run({"cms", "-sign", "-binary", "-outform", "DER", "-signer", pki + "/signer.crt", "-inkey", pki + "/signer.key",
         "-in", dir + "/content.bin", "-out", dir + "/sig.der"});
    run({"pkcs12", "-export", "-inkey", pki + "/recipient.key", "-in", pki + "/recipient.crt", "-passout", "pass:",
         "-out", pki + "/recipient.p12"});
    CPkiStore my;
    ASSERT_EQ(my.Open(cs::kCurrentUserStore, "My", cs::kOpenReadWrite), S_OK);
    ASSERT_EQ(my.Load((pki + "/recipient.p12").c_str(), "", 0), S_OK);

    for (BYTE version : {1, 2}) {
        // Cast to int because a BYTE would be printed as a character.
        SCOPED_TRACE(static_cast<int>(version));
        // Loaded afresh for each version, so the envelope, marker and signer list changed in one
        // round do not carry over to the next.
        auto doc = Load("enveloped-cms.bvrd");
        ASSERT_NE(doc, nullptr);
        doc->m_Document.m_Envelope = Buffer(ReadFile(dir + "/envelope.der"));
        // This byte of the marker selects how the content is decrypted, and it has to agree with
        // the file passed to Verify below: 1 with v1.der, 2 with v2.bin.
        doc->m_Document.m_FormatMarker[3] = version;
        // The first signer entry with the new signature in place of its message.
        auto& items = doc->m_Document.m_Signer.m_Signers.Items();
        CSignerEntry entry;
        ASSERT_TRUE(doc->ParseSignerListItem(0, entry));
        CByteBuffer old;
        ASSERT_TRUE(entry.m_SignedMessages.GetAt(0, old));
        Bytes item = Of(items[0]);
        // The old message ends the item, so its length gives the place to cut; the new signature
        // goes there and the length in front of it is rewritten to match.
        const size_t at = item.size() - old.GetLength();
        const Bytes signature = ReadFile(dir + "/sig.der");
        item.resize(at);
        SetBe32(item, at - 4, static_cast<uint32_t>(signature.size()));
        item.insert(item.end(), signature.begin(), signature.end());
        // The list is reduced to this one entry, since other signers' messages would not match the
        // new content.
        items = {Buffer(std::string(item.begin(), item.end()))};

        std::string error;
        EXPECT_TRUE(Verify(*doc, ReadFile(dir + (version == 1 ? "/v1.der" : "/v2.bin")), error)) << error;
        EXPECT_EQ(Of(doc->m_Document.m_FirstEntries.m_Content), content);
    }
}

} // namespace
