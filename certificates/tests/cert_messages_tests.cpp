/*
 * Tests enveloped, signed and password-encrypted messages by exchanging them with the openssl
 * command line, so that each side checks what the other produced. Before each test the fixture
 * creates its keys and certificates, then puts the user's certificate and key in the personal
 * store and the CA in the trusted roots. Messages travel between the two sides as files in the
 * fixture's temporary directory. Failure cases sit beside the round trips and fix which problems
 * come back as codes, which as false and which as exceptions.
 */
#include "certificates/tests/cert_pki_fixture.h"
#include "shared/core/settings_store.h"

namespace cs = hv::certstore;
using namespace certtest;

namespace {

class MessageTest : public PkiTest {
protected:
    void SetUp() override {
        PkiTest::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check InstallUser
        // would go on to look for files that were never made.
        if (IsSkipped()) return;
        InstallUser();
    }

    // Bytes handed to the library as a message string.
    static BSTR Message(const CByteBuffer& b) { return pki::FromBuffer(b); }
};

TEST_F(MessageTest, ProfileCheckRoundTripAndOpensslReadsTheEnvelope) {
    CPkiCertificate user = UserFromStore();
    const std::string content = "profile check: 13 bytes\x01"; // odd length on purpose
    CPkiEnvelopedData first;
    first.SetContent(Buffer(content));
    ASSERT_EQ(first.GetRecipients().Add(user), S_OK);
    CByteBuffer message;
    // The final true makes the envelope use DES with a 56-bit key, as the next two checks show; an
    // envelope that has not had it applied stays at RC2.
    ASSERT_TRUE(first.Encrypt(cs::kEncodeBinary, message, true));
    EXPECT_EQ(first.GetAlgorithm().GetName(), cs::kAlgorithmDes);
    EXPECT_EQ(first.GetAlgorithm().GetKeyLength(), cs::kKeyLength56);

    Spit(dir + "/message.der", Bytes(message));
    std::string printed = Run({"cms", "-cmsout", "-inform", "DER", "-in", dir + "/message.der", "-print"});
    EXPECT_NE(printed.find("des-cbc"), std::string::npos);
    // Single DES is in OpenSSL's legacy provider. Naming any provider turns off the automatic
    // loading of the default one, so both have to be listed.
    Run({"cms", "-decrypt", "-binary", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
         dir + "/message.der", "-recip", dir + "/user.crt", "-inkey", dir + "/user.key", "-out",
         dir + "/plain.bin"});
    EXPECT_EQ(Slurp(dir + "/plain.bin"), content);

    CPkiEnvelopedData second;
    pki::Bstr text(Message(message));
    // This envelope is given nothing but the message: the recipient's key comes from the personal
    // store, its password from the fixture's prompt, and the algorithm from the message itself.
    ASSERT_EQ(second.Decrypt(text.b), S_OK);
    CByteBuffer back;
    ASSERT_TRUE(second.GetContent(back));
    EXPECT_EQ(Bytes(back), content);
    EXPECT_EQ(second.GetAlgorithm().GetName(), cs::kAlgorithmDes);
}

TEST_F(MessageTest, EnvelopeEdgeCases) {
    CPkiEnvelopedData envelope;
    // Starts with content so the check can tell an emptied buffer from an untouched one.
    CByteBuffer content(4, "junk", false);
    EXPECT_FALSE(envelope.GetContent(content)) << "no content yet";
    EXPECT_EQ(content.GetLength(), 0u);
    envelope.SetContent(Buffer("kept"));
    envelope.SetContent(CByteBuffer()); // no call: the content stays
    ASSERT_TRUE(envelope.GetContent(content));
    EXPECT_EQ(Bytes(content), "kept");
    CByteBuffer out;
    EXPECT_FALSE(envelope.Encrypt(cs::kEncodeBinary, out, false)) << "no recipients: false, no exception";
    EXPECT_EQ(envelope.GetAlgorithm().GetName(), cs::kAlgorithmRc2) << "the flag was not set";
    CPkiCertificate none;
    // Attaching null leaves a wrapper with no certificate behind it. Add must refuse that with
    // E_FAIL and leave the list empty.
    none.Attach(nullptr);
    EXPECT_EQ(envelope.GetRecipients().Add(none), E_FAIL);
    EXPECT_EQ(envelope.GetRecipients().GetCount(), 0);
    // The header announces a sequence of 3 bytes and exactly 3 follow, so the outer length is
    // right and the failure comes from what is inside. The letter z is no hexadecimal digit, so it
    // cannot extend the \x03 escape.
    BSTR garbage = SysAllocStringByteLen("\x30\x03zzz", 5);
    EXPECT_EQ(envelope.Decrypt(garbage), cs::CRYPT_E_ASN1_BADTAG);
    SysFreeString(garbage);

    // A message addressed to someone else is not for this user.
    Run({"cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", dir + "/user.ext", "-out",
         dir + "/other.der", dir + "/stranger.crt"});
    // The stranger's key is in no store the user has, so none of the message's recipients can be
    // matched.
    pki::Bstr other(Message(Buffer(Slurp(dir + "/other.der"))));
    EXPECT_EQ(envelope.Decrypt(other.b), cs::CAPICOM_E_ENVELOP_RECIPIENT_NOT_FOUND);

    // One openssl made for the user opens, in Base64 text too.
    Run({"cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", dir + "/user.ext", "-out",
         dir + "/mine.der", dir + "/user.crt"});
    CPkiEnvelopedData opener;
    pki::Bstr mine(Message(Buffer(Slurp(dir + "/mine.der"))));
    ASSERT_EQ(opener.Decrypt(mine.b), S_OK);
    ASSERT_TRUE(opener.GetContent(content));
    EXPECT_EQ(Bytes(content), Slurp(dir + "/user.ext"));
    EXPECT_EQ(opener.GetAlgorithm().GetName(), cs::kAlgorithmAes) << "the message's own algorithm";
    EXPECT_EQ(opener.GetAlgorithm().GetKeyLength(), cs::kKeyLength256);
}

TEST_F(MessageTest, SignedDataVerifiesWithOpenssl) {
    CPkiSigner signer;
    signer.SetCertificate(UserFromStore());
    // The option is settled when the certificate is set, from a stored setting that does not exist
    // here; SignerOptionFollowsTheSetting covers the other case.
    EXPECT_EQ(signer.GetOptions(), 0) << "no DoD_JICT value";
    CPkiSignedData signedData;
    const std::string content = "signed content";
    signedData.SetContentFromBuffer(Buffer(content));
    for (bool detached : {false, true}) {
        CByteBuffer message;
        // A marker value: success leaves it alone, so a caller must judge by the returned bool and
        // read result only after a failure.
        HRESULT result = 12345;
        std::string error = "untouched";
        ASSERT_TRUE(signedData.SignToBuffer(signer, detached, cs::kEncodeBinary, message, result, error));
        EXPECT_EQ(result, 12345);
        Spit(dir + "/signed.der", Bytes(message));
        Spit(dir + "/content.bin", content);
        std::vector<std::string> args{"cms",
                                      "-verify",
                                      "-binary",
                                      "-inform",
                                      "DER",
                                      "-in",
                                      dir + "/signed.der",
                                      "-CAfile",
                                      dir + "/ca.crt",
                                      "-out",
                                      dir + "/verified.bin"};
        // A detached message carries only the signature, so openssl has to be handed the content
        // separately.
        if (detached) args.insert(args.end(), {"-content", dir + "/content.bin"});
        Run(args);
        if (!detached) {
            EXPECT_EQ(Slurp(dir + "/verified.bin"), content);
        }

        CPkiSignedData checker;
        // The same holds for this library: the content must be set before Verify. For an attached
        // message it comes out of the message, which GetContent then proves.
        if (detached) checker.SetContentFromBuffer(Buffer(content));
        EXPECT_EQ(checker.Verify(message, detached, cs::kVerifySignatureAndCertificate), S_OK);
        EXPECT_EQ(checker.GetSigners().GetCount(), 1);
        // Signers are numbered from 1, not 0.
        EXPECT_TRUE(checker.GetSigners().GetItem(1).GetCertificate().IsEqual(UserFromStore()));
        CByteBuffer back;
        ASSERT_TRUE(checker.GetContent(back));
        EXPECT_EQ(Bytes(back), content);
    }

    // Sign with no signer picks the one certificate with a key.
    CByteBuffer implicit;
    ASSERT_TRUE(signedData.Sign(false, cs::kEncodeBase64, implicit));
    CPkiSignedData checker;
    // The message goes in as the Base64 text that Sign returned; Verify needs no decoding step
    // first.
    EXPECT_EQ(checker.Verify(implicit, false, cs::kVerifySignatureOnly), S_OK);

    // Add a second signer: the CA, whose key it loads from its PKCS #12 file.
    CPkiSigner second;
    ASSERT_EQ(second.Load((dir + "/ca.p12").c_str(), "secret"), S_OK);
    CByteBuffer both;
    // CoSign adds to the signature signedData holds from the Sign call above. That one was
    // attached, so openssl and the checker below can verify the result without separate content.
    ASSERT_TRUE(signedData.CoSign(second, cs::kEncodeBinary, both));
    Spit(dir + "/both.der", Bytes(both));
    Run({"cms", "-verify", "-binary", "-inform", "DER", "-in", dir + "/both.der", "-CAfile", dir + "/ca.crt",
         "-out", dir + "/both.bin"});
    CPkiSignedData bothChecker;
    EXPECT_EQ(bothChecker.Verify(both, false, cs::kVerifySignatureAndCertificate), S_OK);
    EXPECT_EQ(bothChecker.GetSigners().GetCount(), 2);
}

TEST_F(MessageTest, SignedDataReadsOpensslAndReportsFailures) {
    // With -nodetach the content travels inside the message, and -binary stops openssl from
    // converting line endings, so the bytes can be compared exactly.
    Run({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", dir + "/user.ext", "-signer",
         dir + "/user.crt", "-inkey", dir + "/user.key", "-out", dir + "/theirs.der"});
    std::string theirs = Slurp(dir + "/theirs.der");
    CPkiSignedData checker;
    EXPECT_EQ(checker.Verify(Buffer(theirs), false, cs::kVerifySignatureAndCertificate), S_OK);
    CByteBuffer content;
    ASSERT_TRUE(checker.GetContent(content));
    EXPECT_EQ(Bytes(content), Slurp(dir + "/user.ext"));

    std::string tampered = theirs;
    // The signed content is the extension file, which contains this word as plain text. Changing
    // one letter keeps every length in the DER intact, so the message still parses and only the
    // digest stops matching.
    const size_t at = tampered.find("digitalSignature");
    ASSERT_NE(at, std::string::npos);
    tampered[at] = 'D';
    CPkiSignedData tamperedChecker;
    EXPECT_EQ(tamperedChecker.Verify(Buffer(tampered), false, cs::kVerifySignatureOnly),
              cs::NTE_BAD_SIGNATURE);
    Run({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", dir + "/user.ext", "-signer",
         dir + "/stranger.crt", "-inkey", dir + "/stranger.key", "-out", dir + "/stranger.der"});
    CPkiSignedData strangerChecker;
    // The stranger's certificate is self-signed and was not put in the trusted roots. The full
    // check therefore fails on trust, while the signature-only check on the same bytes succeeds.
    EXPECT_EQ(strangerChecker.Verify(Buffer(Slurp(dir + "/stranger.der")), false,
                                     cs::kVerifySignatureAndCertificate),
              cs::CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(strangerChecker.Verify(Buffer(Slurp(dir + "/stranger.der")), false, cs::kVerifySignatureOnly),
              S_OK);
    EXPECT_EQ(CPkiSignedData().Verify(CByteBuffer(), false, 0), cs::CRYPT_E_ASN1_BADTAG)
        << "called with no message";

    // A signer whose certificate has no key: false, with the library's code and text.
    CPkiSigner keyless;
    // Imported from a bare certificate file, so there is no private key to go with it.
    keyless.SetCertificate(FromFile("ca.crt"));
    CPkiSignedData data;
    data.SetContentFromBuffer(Buffer("x"));
    CByteBuffer out;
    HRESULT result = S_OK;
    std::string error;
    EXPECT_FALSE(data.SignToBuffer(keyless, false, cs::kEncodeBinary, out, result, error));
    EXPECT_EQ(result, cs::CAPICOM_E_CERTIFICATE_NO_PRIVATE_KEY);
    EXPECT_FALSE(error.empty());
    CPkiSigner empty;
    empty.Attach(nullptr);
    // Marker values again: with no signer object the call returns false without setting a code or
    // text. False alone therefore does not mean that result holds a reason.
    result = 7;
    error = "untouched";
    EXPECT_FALSE(data.SignToBuffer(empty, false, cs::kEncodeBinary, out, result, error));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(error, "untouched");
    CPkiSigner blank = CPkiSigners().GetItem(-1);
    EXPECT_FALSE(blank.IsEmpty()) << "a new blank signer";
}

TEST_F(MessageTest, SignerOptionFollowsTheSetting) {
    CSettingsStore store(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
    // Written before the certificate is set, because SetCertificate is the step that picks the
    // option up: a new signer still answers 0.
    ASSERT_TRUE(store.WriteInt("Config", "DoD_JICT", 1));
    CPkiSigner signer;
    EXPECT_EQ(signer.GetOptions(), 0);
    signer.SetCertificate(UserFromStore());
    EXPECT_EQ(signer.GetOptions(), 1);
    EXPECT_TRUE(signer.GetCertificate().IsEqual(UserFromStore()));
}

TEST_F(MessageTest, EncryptedDataOpensWithOpensslPassword) {
    // Uses the library object directly instead of a wrapper, so failures arrive as HRESULTs and
    // strings are passed as BSTRs.
    auto data = std::make_shared<cs::EncryptedData>();
    std::shared_ptr<cs::Algorithm> algorithm;
    ASSERT_EQ(data->Algorithm(&algorithm), S_OK);
    ASSERT_EQ(algorithm->put_Name(cs::kAlgorithmAes), S_OK);
    // The content is 14 raw bytes, not wide characters, which is why the end of the test reads it
    // back by its byte length.
    pki::Bstr content(SysAllocStringByteLen("secret payload", 14)),
        secret(hv::com::BstrFromUtf8("pass phrase"));
    ASSERT_EQ(data->put_Content(content.b), S_OK);
    pki::Bstr message;
    EXPECT_EQ(data->Encrypt(cs::kEncodeBase64, message.Out()), cs::CAPICOM_E_ENCRYPT_NO_SECRET);
    ASSERT_EQ(data->SetSecret(secret.b, cs::kSecretPassword), S_OK);
    ASSERT_EQ(data->Encrypt(cs::kEncodeBase64, message.Out()), S_OK);
    // Adds the PEM lines openssl expects around the Base64 text. No line break is inserted before
    // the END line, so the text itself has to finish with one.
    Spit(dir + "/pw.pem", "-----BEGIN CMS-----\n" + hv::com::BstrToUtf8(message.b) + "-----END CMS-----\n");
    Run({"cms", "-decrypt", "-binary", "-inform", "PEM", "-in", dir + "/pw.pem", "-pwri_password",
         "pass phrase", "-out", dir + "/pw.bin"});
    EXPECT_EQ(Slurp(dir + "/pw.bin"), "secret payload");
    auto reader = std::make_shared<cs::EncryptedData>();
    pki::Bstr wrong(hv::com::BstrFromUtf8("wrong"));
    reader->SetSecret(wrong.b, cs::kSecretPassword);
    // Any failure code will do for a wrong password. The same reader then succeeds with the right
    // one, so a failed attempt does not spoil the object.
    EXPECT_TRUE(FAILED(reader->Decrypt(message.b)));
    reader->SetSecret(secret.b, cs::kSecretPassword);
    ASSERT_EQ(reader->Decrypt(message.b), S_OK);
    pki::Bstr back;
    ASSERT_EQ(reader->get_Content(back.Out()), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.b), SysStringByteLen(back.b)), "secret payload");
}

TEST_F(MessageTest, SignedCodeKeepsItsTextsOnly) {
    CPkiSignedCode code;
    code.SetFileName("/bin/true");
    code.SetDescription("tool");
    EXPECT_EQ(code.GetFileName().ToString(), "/bin/true");
    EXPECT_EQ(code.GetDescription().ToString(), "tool");
    // Verify throws instead of returning, so a caller cannot take the missing support for a
    // successful check.
    EXPECT_EQ(CodeOf([&] { code.Verify(false); }), cs::CAPICOM_E_NOT_SUPPORTED);
}

} // namespace
