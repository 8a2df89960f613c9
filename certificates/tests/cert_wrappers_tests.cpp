/*
 * Drives the certificate wrappers through creation, reading, import and export, stores, validity,
 * chains and CRL lookup, mostly comparing the results with openssl's own output. Two states recur:
 * an empty wrapper holds no library object and answers with a default, E_FAIL or E_POINTER, while
 * a blank one holds an object without content and passes on the library's own error. Some failures
 * are returned and others raised, in which case CodeOf yields the code for comparison. The
 * creation tests switch the library into failing modes and must reset it before ordinary objects
 * are needed again. Positions in collections count from 1.
 */
#include "certificates/tests/cert_pki_fixture.h"

#include "platform/files/locations.h"

#include <sys/stat.h>

namespace cs = hv::certstore;
using namespace certtest;

namespace {

class WrapperTest : public PkiTest {};

TEST(WrapperBase, EmptyWrappersAnswerDefaultsWithoutCalling) {
    cs::testing::OfferFirstVersionOnly(cs::clsid::Certificate, true);
    CPkiCertificate empty; // the object lacks the second-version interface: empty, no error
    // The reset comes after empty was built: that wrapper stays empty, while the wrappers created
    // below get ordinary objects again.
    cs::testing::Reset();
    ASSERT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(empty.GetSerialNumber().IsEmpty());
    EXPECT_FALSE(empty.GetValidFromDate().IsValid());
    EXPECT_EQ(empty.GetVersion(), 0);
    EXPECT_FALSE(empty.HasPrivateKey());
    EXPECT_EQ(empty.Export(cs::kEncodeBinary).GetLength(), 0u);
    EXPECT_EQ(empty.Import(Buffer("x")), E_FAIL);
    EXPECT_EQ(empty.Display(), E_FAIL);
    EXPECT_TRUE(empty.GetKeyUsage().IsEmpty());
    // Calls can be chained on an empty wrapper, because the status it returns is an empty wrapper
    // too and answers false.
    EXPECT_TRUE(empty.IsValid().IsEmpty());
    EXPECT_FALSE(empty.IsValid().GetResult());
    EXPECT_TRUE(empty.GetPrivateKey().IsEmpty());
    EXPECT_FALSE(empty.GetPrivateKey().IsRemovable());
    // This one does hold a library object, though no certificate has been loaded into it.
    // Comparing it with an empty wrapper gives false in either direction.
    CPkiCertificate blank;
    EXPECT_FALSE(empty.IsEqual(blank));
    EXPECT_FALSE(blank.IsEqual(empty));
    // An empty buffer is turned down with E_FAIL even though this wrapper has an object to import
    // into.
    EXPECT_EQ(CPkiCertificate().Import(CByteBuffer()), E_FAIL);

    CPkiBasicConstraints constraints;
    EXPECT_FALSE(constraints.IsPresent());
    // Not every getter has a default: IsPresent answers false on an empty wrapper, but these calls
    // raise E_POINTER.
    EXPECT_EQ(CodeOf([&] { constraints.IsCritical(); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { CPkiOids().GetCount(); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { CPkiAttributes().GetItem(1); }), E_POINTER);
    CPkiEkus fresh = CPkiExtendedKeyUsage().GetEkus();
    EXPECT_FALSE(fresh.IsEmpty()) << "an empty usage view hands out a new collection";
    EXPECT_EQ(fresh.GetCount(), 0);
    EXPECT_EQ(CodeOf([&] { fresh.GetItem(1); }), E_INVALIDARG) << "the position reaches the library";
    // The braces matter: with CPkiEkus() in their place the line would declare a function instead
    // of an object.
    CPkiEkus emptyEkus(CPkiEkus{});
    // Attaching null drops the object made by the constructor, which is how these tests turn a
    // blank wrapper into an empty one.
    emptyEkus.Attach(nullptr);
    EXPECT_FALSE(emptyEkus.GetItem(1).IsEmpty()) << "a blank new usage, not an empty wrapper";
    EXPECT_EQ(CPkiAlgorithm().GetName(), 0);
    EXPECT_EQ(CPkiAttributes().Clear(), E_FAIL);

    CPkiStore store;
    store.Attach(nullptr);
    EXPECT_EQ(store.Open(cs::kCurrentUserStore), E_FAIL);
    EXPECT_EQ(store.GetCertificates().GetCount(), 0);
    // The buffer starts out filled to show that a failed export empties it and does not leave old
    // bytes behind.
    CByteBuffer out(4, "junk", false);
    EXPECT_FALSE(store.Export(cs::kSaveAsPkcs7, cs::kEncodeBinary, out));
    EXPECT_EQ(out.GetLength(), 0u);
    CPkiEnvelopedData envelope;
    envelope.Attach(nullptr);
    EXPECT_EQ(envelope.Decrypt(nullptr), E_FAIL);
    EXPECT_FALSE(envelope.GetRecipients().IsEmpty()) << "a fresh collection";
}

TEST(WrapperBase, CreationFailuresRaiseExceptForRecipients) {
    // Each FailCreation call names one class and the code its creation will give, and the
    // constructor has to raise exactly that code.
    cs::testing::FailCreation(cs::clsid::Store, E_ACCESSDENIED);
    EXPECT_EQ(CodeOf([] { CPkiStore store; }), E_ACCESSDENIED);
    cs::testing::FailCreation(cs::clsid::SignedData, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CodeOf([] { CPkiSignedData signedData; }), REGDB_E_CLASSNOTREG);
    cs::testing::FailCreation(cs::clsid::Recipients, E_OUTOFMEMORY);
    CPkiRecipients recipients; // does not raise
    EXPECT_TRUE(recipients.IsEmpty());
    // Create tries again on the same wrapper and returns the error. After the reset a further call
    // succeeds, so the failed wrapper remains usable.
    EXPECT_EQ(recipients.Create(), E_OUTOFMEMORY);
    cs::testing::Reset();
    EXPECT_EQ(recipients.Create(), S_OK);
    EXPECT_FALSE(recipients.IsEmpty());
}

TEST(WrapperBase, CopiesShareOneObject) {
    CPkiAlgorithm empty;
    CPkiEnvelopedData envelope;
    CPkiAlgorithm a = envelope.GetAlgorithm();
    a.SetName(cs::kAlgorithmAes);
    {
        // The copy lives in an inner scope, so its destruction must give up one reference only and
        // leave a with a working object.
        CPkiAlgorithm b(a);
        EXPECT_EQ(b.GetInterface(), a.GetInterface());
        EXPECT_EQ(b.GetName(), cs::kAlgorithmAes);
    }
    EXPECT_EQ(envelope.GetAlgorithm().GetName(), cs::kAlgorithmAes) << "the algorithm is the envelope's";
    // The count is compared with a baseline because others, such as the envelope, may share the
    // object; only the change of one is meaningful.
    const long before = a.GetInterface().use_count();
    CPkiAlgorithm c(a);
    EXPECT_EQ(a.GetInterface().use_count(), before + 1);
    // Taking over an empty wrapper releases the reference c held, which brings the count back to
    // the baseline.
    c.Assign(empty);
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(a.GetInterface().use_count(), before);
}

TEST(WrapperBase, TextValue) {
    CPkiString none;
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.Wide(), nullptr);
    // A zero-length BSTR is not a null pointer, yet the wrapper must count it as empty just like a
    // string that was never set.
    BSTR emptyText = SysAllocString(u"");
    CPkiString fromEmpty(emptyText);
    SysFreeString(emptyText);
    EXPECT_TRUE(fromEmpty.IsEmpty());
    // Appending also works on a string without any text yet, and the non-ASCII letters must
    // survive the conversion to wide text and back.
    none += "Grüße";
    EXPECT_STREQ(none.Narrow(), "Grüße");
    CPkiString shared(none);
    none += " und mehr";
    EXPECT_STREQ(shared.Narrow(), "Grüße") << "appending makes a new string";
    EXPECT_STREQ(none.Narrow(), "Grüße und mehr");
}

// A library object that reports 1 where the library's true is -1.
class OneForTrueKeyUsage : public cs::KeyUsage {
public:
    HRESULT IsDigitalSignatureEnabled(VARIANT_BOOL* out) override {
        *out = 1;
        return S_OK;
    }
};
// Records the raw flag values the wrapper passes in, and fails one getter with a code that has to
// reach the caller unchanged.
class FailingSettings : public cs::Settings {
public:
    HRESULT put_EnablePromptForCertificateUI(VARIANT_BOOL value) override {
        seen.push_back(value);
        return S_OK;
    }
    // The high bit marks a failure HRESULT. The cast is needed because the unsigned literal lies
    // beyond the signed range.
    HRESULT get_ActiveDirectorySearchLocation(LONG*) override { return static_cast<HRESULT>(0x80881234u); }
    std::vector<VARIANT_BOOL> seen;
};
// Gives the same answer of 1 as the key usage above, but through a wrapper that judges it by a
// different rule.
class OneForTrueTemplate : public cs::Template {
public:
    HRESULT IsCritical(VARIANT_BOOL* out) override {
        *out = 1;
        return S_OK;
    }
};

TEST(WrapperBase, FlagsAndErrorsPassAsTheLibraryGivesThem) {
    CPkiKeyUsage usage;
    usage.Attach(std::make_shared<OneForTrueKeyUsage>());
    EXPECT_FALSE(usage.IsDigitalSignatureEnabled()) << "only -1 counts";
    CPkiTemplate tmpl;
    tmpl.Attach(std::make_shared<OneForTrueTemplate>());
    EXPECT_TRUE(tmpl.IsCritical()) << "any non-zero counts";
    auto settingsObject = std::make_shared<FailingSettings>();
    CPkiSettings settings;
    settings.Attach(settingsObject);
    settings.SetPromptForCertificateUI(true);
    settings.SetPromptForCertificateUI(false);
    // The library's true is -1, so a C++ true converted straight to 1 would fail here.
    EXPECT_EQ(settingsObject->seen, (std::vector<VARIANT_BOOL>{-1, 0}));
    EXPECT_EQ(CodeOf([&] { settings.GetDirectorySearchLocation(); }), static_cast<HRESULT>(0x80881234u));
    CPkiAttribute attribute;
    // The name is set before the value because it decides which values are accepted: a signing
    // time takes a date and refuses free text.
    attribute.SetName(cs::kAttributeSigningTime);
    EXPECT_EQ(CodeOf([&] { attribute.SetValueText("not a date"); }), cs::CAPICOM_E_ATTRIBUTE_INVALID_VALUE);
    // The date counts days from 30 December 1899, so 36525.25 is 31 December 1999 at 06:00. A
    // quarter has an exact binary form and survives the round trip.
    attribute.SetValueDate(CDateTime(36525.25));
    hv::com::VARIANT v = attribute.GetValue();
    EXPECT_EQ(v.vt, VT_DATE);
    EXPECT_DOUBLE_EQ(v.date, 36525.25);
    CDateTime back;
    EXPECT_TRUE(attribute.GetValueDate(back));
    EXPECT_DOUBLE_EQ(back.GetDate(), 36525.25);
    CPkiAttribute text;
    text.SetName(cs::kAttributeDocumentName);
    text.SetValueText("");
    // An empty text must come back as an allocated string of length zero, not as a null pointer.
    // The variant belongs to the caller, who clears it.
    hv::com::VARIANT t = text.GetValue();
    EXPECT_EQ(t.vt, VT_BSTR);
    EXPECT_NE(t.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(t.bstrVal), 0u);
    hv::com::VariantClear(&t);
}

TEST_F(WrapperTest, CertificateReadsAsOpensslDoes) {
    CPkiCertificate user = FromFile("user.der");
    ASSERT_FALSE(user.IsEmpty());
    EXPECT_EQ(user.GetVersion(), 3);
    // The leading zero has to stay: 8 bytes are always written as 16 digits.
    EXPECT_EQ(user.GetSerialNumber().ToString(), "0123456789ABCDEF");
    std::string fingerprint = Run({"x509", "-in", dir + "/user.crt", "-noout", "-fingerprint", "-sha1"});
    // The label before '=' must be cut off first, because it contains letters that are hex digits
    // themselves. The loop then drops the colons, leaving 40 digits for the 20 bytes.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::string hex;
    for (char c : fingerprint)
        if (isxdigit(static_cast<unsigned char>(c))) hex += c;
    EXPECT_EQ(user.GetThumbprint().ToString(), hex);
    EXPECT_EQ(user.GetInfo(cs::kInfoSubjectSimpleName).ToString(), "Alice Example");
    EXPECT_EQ(user.GetInfo(cs::kInfoIssuerSimpleName).ToString(), "Test CA");
    EXPECT_EQ(user.GetInfo(cs::kInfoSubjectEmail).ToString(), "alice@example.org");
    EXPECT_EQ(user.GetSubjectName().ToString(), "CN=Alice Example, O=Example");
    // An unknown kind of information raises an error and does not come back as an empty string.
    EXPECT_EQ(CodeOf([&] { user.GetInfo(99); }), E_INVALIDARG);

    // Validity: 20 days from issue, as openssl says.
    std::string end = Run({"x509", "-in", dir + "/user.crt", "-noout", "-enddate", "-dateopt", "iso_8601"});
    CDateTime to = user.GetValidToDate(), from = user.GetValidFromDate();
    ASSERT_TRUE(to.IsValid() && from.IsValid());
    // The span is in days, so the tolerance of 2/86400 is two seconds.
    EXPECT_NEAR((to - from).GetSpan(), 20.0, 1.0 / 86400 * 2);
    EXPECT_NE(end.find(std::to_string(to.GetYear())), std::string::npos) << end;

    CPkiKeyUsage usage = user.GetKeyUsage();
    EXPECT_TRUE(usage.IsPresent());
    EXPECT_TRUE(usage.IsCritical());
    EXPECT_TRUE(usage.IsDigitalSignatureEnabled());
    EXPECT_TRUE(usage.IsKeyEnciphermentEnabled());
    EXPECT_FALSE(usage.IsKeyCertSignEnabled());
    CPkiEkus ekus = user.GetExtendedKeyUsage().GetEkus();
    ASSERT_EQ(ekus.GetCount(), 2);
    CPkiString oid;
    // The usages keep the certificate's order: position 1 is email protection, position 2 client
    // authentication.
    EXPECT_TRUE(ekus.GetItem(1).GetOid(oid));
    EXPECT_EQ(oid.ToString(), "1.3.6.1.5.5.7.3.4");
    EXPECT_EQ(ekus.GetItem(2).GetName(), 2); // client authentication
    CPkiBasicConstraints constraints = FromFile("ca.crt").GetBasicConstraints();
    EXPECT_TRUE(constraints.IsPresent());
    EXPECT_TRUE(constraints.IsCertificateAuthority());
    EXPECT_TRUE(constraints.IsPathLenConstraintPresent());
    EXPECT_EQ(constraints.GetPathLenConstraint(), 1);
    CPkiPublicKey key = user.GetPublicKey();
    EXPECT_EQ(key.GetLength(), 2048);
    EXPECT_EQ(key.GetAlgorithm().GetValue().ToString(), "1.2.840.113549.1.1.1");
    EXPECT_FALSE(user.GetTemplate().IsPresent());
}

TEST_F(WrapperTest, EnrolmentTemplates) {
    // openssl takes both extensions as raw bytes. Only the second is marked critical, and the
    // template as a whole is then expected to answer critical. An existing key is reused, so no
    // new one has to be generated.
    Run({"req", "-x509", "-key", dir + "/stranger.key", "-out", dir + "/templated.crt", "-days", "1", "-subj",
         "/CN=Templated", "-addext", "1.3.6.1.4.1.311.20.2=DER:1E080055007300650072", "-addext",
         "1.3.6.1.4.1.311.21.7=critical,DER:300B06032A0304020164020103"});
    CPkiTemplate t = FromFile("templated.crt").GetTemplate();
    EXPECT_TRUE(t.IsPresent());
    EXPECT_TRUE(t.IsCritical());
    EXPECT_EQ(t.GetName().ToString(), "User");
    EXPECT_EQ(t.GetOid().GetValue().ToString(), "1.2.3.4");
    EXPECT_EQ(t.GetMajorVersion(), 100);
    EXPECT_EQ(t.GetMinorVersion(), 3);
}

TEST_F(WrapperTest, ExportImportAndComparison) {
    CPkiCertificate user = FromFile("user.crt"); // PEM text is read too
    CByteBuffer der = user.Export(cs::kEncodeBinary);
    // The certificate was read from PEM, yet its binary export must equal the DER file byte for
    // byte.
    EXPECT_EQ(Bytes(der), Slurp(dir + "/user.der"));
    Spit(dir + "/exported.der", Bytes(der));
    std::string text = Run({"x509", "-inform", "DER", "-in", dir + "/exported.der", "-noout", "-subject"});
    EXPECT_NE(text.find("Alice Example"), std::string::npos);

    CPkiCertificate copy;
    EXPECT_EQ(copy.Import(der), S_OK);
    EXPECT_TRUE(user.IsEqual(copy));
    CPkiCertificate same(user);
    EXPECT_TRUE(same.IsEqual(user));
    EXPECT_FALSE(user.IsEqual(FromFile("stranger.crt")));

    CByteBuffer base64 = user.Export(cs::kEncodeBase64);
    // Each character takes two bytes, hence the even length. Import below has to recognise that
    // wide text by itself.
    EXPECT_EQ(base64.GetLength() % 2, 0u) << "wide text";
    CPkiCertificate fromText;
    EXPECT_EQ(fromText.Import(base64), S_OK);
    EXPECT_TRUE(fromText.IsEqual(user));

    // The variant owns its byte array. Importing from it does not take the array over, so it is
    // still cleared here afterwards.
    hv::com::VARIANT v = user.ExportToVariant(cs::kEncodeBinary);
    EXPECT_EQ(v.vt, VT_UI1 | VT_ARRAY);
    CPkiCertificate fromVariant;
    EXPECT_EQ(fromVariant.ImportFromVariant(v), S_OK);
    EXPECT_TRUE(fromVariant.IsEqual(user));
    hv::com::VariantClear(&v);

    // The escape ends before the 'g', which is no hex digit, so the data is a DER sequence tag
    // followed by junk. Content that cannot be parsed raises, whereas the file errors below are
    // returned.
    EXPECT_EQ(CodeOf([&] { CPkiCertificate().Import(Buffer("\x30garbage")); }), cs::CRYPT_E_ASN1_BADTAG);
    EXPECT_EQ(CPkiCertificate().Load((dir + "/missing.p12").c_str(), "", 0, 0),
              HResultFromWin32(ERROR_FILE_NOT_FOUND));
    // 86 is the Win32 code for an invalid password.
    EXPECT_EQ(CPkiCertificate().Load((dir + "/user.p12").c_str(), "wrong", 0, 0), HResultFromWin32(86));
    CPkiCertificate loaded;
    EXPECT_EQ(loaded.Load((dir + "/user.p12").c_str(), "secret", 0, 0), S_OK);
    EXPECT_TRUE(loaded.HasPrivateKey());
    // The password given to Save protects the new file and need not be the one used for loading.
    // Opening the file with openssl proves this and shows that the private key was written along
    // with the certificate.
    EXPECT_EQ(loaded.Save((dir + "/saved.p12").c_str(), "other", 0, 0), S_OK);
    Run({"pkcs12", "-in", dir + "/saved.p12", "-passin", "pass:other", "-nodes", "-out", dir + "/saved.pem"});
    EXPECT_NE(Slurp(dir + "/saved.pem").find("PRIVATE KEY"), std::string::npos);
    // A blank certificate raises here, while the empty wrapper in the first test answered with an
    // empty string.
    EXPECT_EQ(CodeOf([&] { CPkiCertificate().GetSerialNumber(); }),
              cs::CAPICOM_E_CERTIFICATE_NOT_INITIALIZED);
}

TEST_F(WrapperTest, StoresKeepCertificatesAndKeys) {
    InstallUser();
    CPkiCertificate user = UserFromStore();
    EXPECT_TRUE(user.IsEqual(FromFile("user.der")));
    EXPECT_TRUE(user.HasPrivateKey());
    CPkiPrivateKey key = user.GetPrivateKey();
    ASSERT_FALSE(key.IsEmpty());
    EXPECT_FALSE(key.IsRemovable());
    EXPECT_TRUE(key.IsAccessible());
    struct stat st;
    // The key file is named after the certificate's thumbprint. The mask drops the file type bits,
    // leaving the permissions, which must let only the owner read and write.
    const std::string keyFile =
        hv::locations::UserConfigDir() + "/certstore/keys/" + user.GetThumbprint().ToString() + ".pem";
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A certificate whose key is not held gives an empty key wrapper, not an error.
    EXPECT_TRUE(FromFile("ca.crt").GetPrivateKey().IsEmpty());

    CPkiStore my;
    EXPECT_EQ(my.Open(cs::kCurrentUserStore), S_OK) << "no name opens MY";
    CPkiCertificates certs = my.GetCertificates();
    EXPECT_EQ(certs.GetCount(), 1);
    // Position -1 gives a new certificate without content, whereas 0 is refused as out of range.
    CPkiCertificate blank = certs.GetItem(-1);
    EXPECT_FALSE(blank.IsEmpty()) << "a blank certificate, not an empty wrapper";
    EXPECT_EQ(CodeOf([&] { blank.GetThumbprint(); }), cs::CAPICOM_E_CERTIFICATE_NOT_INITIALIZED);
    EXPECT_EQ(CodeOf([&] { certs.GetItem(0); }), E_INVALIDARG);

    // The store is open for reading only, yet a blank or an empty certificate gets its own error,
    // so the certificate is checked before the access rights.
    EXPECT_EQ(CodeOf([&] { my.Add(CPkiCertificates().GetItem(-1)); }),
              cs::CAPICOM_E_CERTIFICATE_NOT_INITIALIZED);
    CPkiCertificate none;
    none.Attach(nullptr);
    EXPECT_EQ(my.Add(none), E_FAIL);
    EXPECT_EQ(my.Remove(none), E_FAIL);
    EXPECT_EQ(CodeOf([&] { my.Add(FromFile("stranger.crt")); }), E_ACCESSDENIED) << "opened for reading";

    CByteBuffer p7;
    ASSERT_TRUE(my.Export(cs::kSaveAsPkcs7, cs::kEncodeBinary, p7));
    Spit(dir + "/store.p7b", Bytes(p7));
    EXPECT_NE(Run({"pkcs7", "-inform", "DER", "-in", dir + "/store.p7b", "-print_certs", "-noout"})
                  .find("Alice Example"),
              std::string::npos);

    CPkiStore other;
    // A store name that would lead out of the store directory is rejected, even with write access
    // requested.
    EXPECT_EQ(other.Open(cs::kCurrentUserStore, "../escape", cs::kOpenReadWrite), E_INVALIDARG);
    // With the existing-only flag a missing store is reported and not created. The same wrapper
    // can be opened again after either failure.
    EXPECT_EQ(other.Open(cs::kCurrentUserStore, "AddressBook", cs::kOpenReadOnly | cs::kOpenExistingOnly),
              HResultFromWin32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(other.GetCertificates().GetCount(), 0) << "an unopened store lists nothing";
    ASSERT_EQ(other.Open(cs::kCurrentUserStore, "addressbook", cs::kOpenReadWrite), S_OK);
    // Two PEM certificates joined in one buffer are both taken in.
    EXPECT_EQ(other.Import(Buffer(Slurp(dir + "/stranger.crt") + Slurp(dir + "/ca.crt"))), S_OK);
    EXPECT_EQ(other.GetCertificates().GetCount(), 2);
    CPkiCertificate stranger = FromFile("stranger.crt");
    // The certificate to remove is matched by content: this one was read from the file and not
    // taken out of the store. Removing it a second time raises.
    EXPECT_EQ(other.Remove(stranger), S_OK);
    EXPECT_EQ(other.GetCertificates().GetCount(), 1);
    EXPECT_EQ(CodeOf([&] { other.Remove(stranger); }), cs::CRYPT_E_NOT_FOUND);

    CPkiStore memory;
    // A memory store needs no name.
    ASSERT_EQ(memory.Open(cs::kMemoryStore, nullptr, cs::kOpenReadWrite), S_OK);
    EXPECT_EQ(memory.Add(stranger), S_OK);
    EXPECT_TRUE(memory.GetCertificates().GetItem(1).IsEqual(stranger));
}

TEST_F(WrapperTest, StatusAndChains) {
    InstallUser();
    CPkiCertificate user = UserFromStore();
    CPkiCertificateStatus status = user.IsValid();
    // Bit 1, the test for a trusted root, is left out here and tried separately on the stranger
    // below.
    status.SetCheckFlag(6); // time validity and signature
    EXPECT_TRUE(status.GetResult());
    // The certificate is valid for 20 days, so a check dated 2100 must fail.
    status.SetVerificationTime(CDateTime(2100, 1, 1, 0, 0, 0));
    EXPECT_FALSE(status.GetResult());
    CPkiCertificateStatus stranger = FromFile("stranger.crt").IsValid();
    stranger.SetCheckFlag(6);
    EXPECT_TRUE(stranger.GetResult()) << "self-signed: its own key checks it";
    stranger.SetCheckFlag(1);
    EXPECT_FALSE(stranger.GetResult()) << "not a trusted root";

    // A chain is built with the certificate's status flags and time.
    CPkiChain late;
    // The time set through status reaches the chain because both work on the same certificate
    // object; user itself was not changed directly.
    EXPECT_FALSE(late.Build(user));
    EXPECT_EQ(late.GetStatus(0), cs::kTrustNotTimeValid);
    // Build also leaves the reason as the last error; this value is CERT_E_EXPIRED.
    EXPECT_EQ(GetLastError(), 0x800B0101u);
    // A default date lifts the override, so the next chain is judged without the year 2100 and
    // succeeds.
    status.SetVerificationTime(CDateTime());
    CPkiChain chain;
    EXPECT_TRUE(chain.Build(user));
    // The user's certificate and the CA that issued it.
    EXPECT_EQ(chain.GetCertificates().GetCount(), 2);
    EXPECT_EQ(chain.GetStatus(0), 0);
    CPkiChain broken;
    EXPECT_FALSE(broken.Build(FromFile("stranger.crt")));
    // One bit is tested, not the whole value, since the status may carry further flags.
    EXPECT_NE(broken.GetStatus(0) & cs::kTrustUntrustedRoot, 0);
    EXPECT_FALSE(broken.GetExtendedErrorInfo(1).IsEmpty());
}

} // namespace

namespace {

// Extensions as the document library reads them, beside openssl's own reading.
TEST_F(WrapperTest, ExtensionsInTheCertificatesOrderWithTheirBytes) {
    Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ext.key", "-out",
         dir + "/ext.crt", "-days", "5", "-subj", "/CN=Extensions", "-addext",
         "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign", "-addext",
         "policyConstraints=requireExplicitPolicy:0"});
    CPkiCertificate cert = FromFile("ext.crt");
    CPkiExtensions extensions = cert.GetExtensions();
    const std::string text = Run({"x509", "-in", dir + "/ext.crt", "-noout", "-text"});
    // openssl lists each extension on a line of its own, indented by 12 blanks.
    std::vector<std::pair<std::string, bool>> listed;
    // Starting at the heading skips earlier lines with the same indentation. If the heading is
    // missing, substr throws and the test fails.
    std::istringstream lines(text.substr(text.find("X509v3 extensions:")));
    std::string line;
    while (std::getline(lines, line)) {
        // A name starts exactly at column 12. Value lines are indented further, so their character
        // at that position is a blank and they are skipped.
        if (line.rfind("            ", 0) != 0 || line.size() < 13 || line[12] == ' ') continue;
        if (line.find("Signature Algorithm") != std::string::npos) break;
        const bool critical = line.find("critical") != std::string::npos;
        // "X509v3 Key Usage: critical" behind its 12 blanks is stored as "X509v3 Key Usage" with
        // true.
        listed.emplace_back(line.substr(12, line.find(':') - 12), critical);
    }
    // The number comes from openssl's listing and is not fixed at three, because its configuration
    // may add extensions beyond those requested.
    ASSERT_EQ(extensions.GetCount(), static_cast<LONG>(listed.size())) << text;
    bool sawPolicy = false;
    for (LONG i = 1; i <= extensions.GetCount(); ++i) {
        CPkiExtension e = extensions.GetItem(i);
        // The collection counts from 1 and the vector from 0.
        const auto& [name, critical] = listed[static_cast<size_t>(i - 1)];
        EXPECT_EQ(e.IsCritical(), critical) << name;
        const std::string oid = e.GetOid().GetValue().ToString();
        if (name == "X509v3 Policy Constraints") {
            sawPolicy = true;
            EXPECT_EQ(oid, "2.5.29.36");
            EXPECT_EQ(e.GetOid().GetName(), 20);
            CByteBuffer der;
            ASSERT_TRUE(e.GetEncodedData(der));
            std::string hex;
            der.ToHex(hex);
            const std::string parsed = Run({"asn1parse", "-in", dir + "/ext.crt"});
            const size_t at = parsed.find("X509v3 Policy Constraints");
            ASSERT_NE(at, std::string::npos) << parsed;
            // The search starts at the extension's name so that the dump of an earlier extension
            // is not picked up. "[HEX DUMP]:" has 11 characters, and the digits run from there to
            // the end of the line.
            const size_t dump = parsed.find("[HEX DUMP]:", at);
            ASSERT_NE(dump, std::string::npos);
            const std::string expected = parsed.substr(dump + 11, parsed.find('\n', dump) - dump - 11);
            EXPECT_EQ(hex, expected);
        } else if (name == "X509v3 Basic Constraints") {
            EXPECT_EQ(oid, "2.5.29.19");
            EXPECT_EQ(e.GetOid().GetName(), 14);
        }
    }
    // Without this the test would pass even if the loop never met the extension whose bytes it
    // compares.
    EXPECT_TRUE(sawPolicy) << text;
    // An identifier without a name code of its own gives 0.
    EXPECT_EQ(cs::OidNameCode("1.2.3.4"), 0);
    EXPECT_EQ(CodeOf([&] { extensions.GetItem(0); }), E_INVALIDARG) << "positions count from 1";
}

} // namespace

namespace {

// The document library's CRL check through the wrappers: the "Ca" store's platform handle,
// the issuer's platform context and the lookup with the signature and time flags.
TEST_F(WrapperTest, CrlLookupThroughTheStoreHandleAndCertificateContext) {
    namespace cs = hv::certstore;
    CPkiCertificate issuer = FromFile("ca.crt");
    // The caller owns this context. Both lookups use it, so it is freed only after the second.
    cs::PCCERT_CONTEXT context = issuer.GetCertContext();
    ASSERT_NE(context, nullptr);
    // The store is opened anew on each call, so the second lookup sees the CRL imported in
    // between. The flags go in as the checks wanted and come out as those not passed.
    const auto lookup = [&](DWORD& flags) {
        CPkiStore ca;
        EXPECT_EQ(ca.Open(cs::kCurrentUserStore, "Ca", cs::kOpenReadOnly), S_OK);
        cs::HCERTSTORE handle = ca.GetStoreHandle();
        EXPECT_NE(handle, nullptr);
        // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
        SetLastError(0);
        cs::PCCRL_CONTEXT crl = cs::CertGetCRLFromStore(handle, context, nullptr, &flags);
        const bool found = crl != nullptr;
        if (!found) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(cs::CRYPT_E_NOT_FOUND));
        }
        // This runs with a null context too when nothing was found. The CRL is released before the
        // store it came from is closed.
        cs::CertFreeCRLContext(crl);
        cs::CertCloseStore(handle, 0);
        return found;
    };
    DWORD flags = cs::CERT_STORE_SIGNATURE_FLAG | cs::CERT_STORE_TIME_VALIDITY_FLAG;
    EXPECT_FALSE(lookup(flags)) << "no CRL yet";
    // Signature is 1 and time 2; with no CRL to check, both bits remain set, ready for the second
    // lookup.
    EXPECT_EQ(flags, 3u);

    // A current CRL of the CA, made by `openssl ca -gencrl`, imported into "Ca".
    Spit(dir + "/index.txt", "");
    // The index file is empty, so the CRL revokes nothing, and its 30 days keep it current for the
    // time check.
    Spit(dir + "/ca.cnf", "[ ca ]\ndefault_ca = this\n[ this ]\ndatabase = " + dir +
                              "/index.txt\ncertificate = " + dir + "/ca.crt\nprivate_key = " + dir +
                              "/ca.key\ndefault_md = sha256\ndefault_crl_days = 30\n");
    Run({"ca", "-gencrl", "-config", dir + "/ca.cnf", "-out", dir + "/ca.crl"});
    CPkiStore writable;
    ASSERT_EQ(writable.Open(cs::kCurrentUserStore, "Ca", cs::kOpenReadWrite), S_OK);
    // Import recognises a CRL as well as certificates. The store has to be open for writing.
    ASSERT_EQ(writable.Import(Buffer(Slurp(dir + "/ca.crl"))), S_OK);
    EXPECT_TRUE(lookup(flags));
    EXPECT_EQ(flags, 0u) << "signature and time both checked out";
    EXPECT_TRUE(cs::CertFreeCertificateContext(context));

    // Nothing to hand out: an unopened store, a blank certificate; neither raises.
    CPkiStore unopened;
    EXPECT_EQ(unopened.GetStoreHandle(), nullptr);
    EXPECT_EQ(CPkiCertificate().GetCertContext(), nullptr);
}

} // namespace
