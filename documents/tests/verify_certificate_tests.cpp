// Certificate validation by the user's check options and the trust policy, beside
// `openssl verify`, and its messages over scripted chains; the trust error texts.
#include "documents/tests/trust_test_support.h"

namespace {
using namespace documents_testing;

// Runs VerifyCertificate on certificates of the test PKI, with openssl verify giving a second
// opinion, and then on scripted chains that stand in for the library's own so that single status
// bits can be tried. The verdict comes back in an output argument and the reason as message texts
// looked up by number. The trust settings and the user's stores are shared state that the steps of
// a test change in order, so later checks rest on earlier ones. This list must match the CAs that
// the fixture puts into the "CA" store, or the two sides would judge different chains.
const char* const kCas[] = {"inter", "sub", "pl1", "pl1a", "pl1b", "pl2", "pl2a", "pl2b", "mid",
                            "rep0",  "rep1", "rep3", "certonly", "nocertsign", "nobc"};

class VerifyCertificateTest : public TrustTest {
protected:
    void PutCurrentCrls() {
        Put("CA", "root.crl");
        for (const char* ca : kCas) Put("CA", std::string(ca) + ".crl");
    }
    // openssl verify's verdict with the same trust, CAs and CRLs.
    bool OpensslAccepts(const std::string& name) {
        // -crl_check_all wants a CRL for each certificate of the chain, not just the last, so
        // root.crl is needed for the CAs that the root issued.
        std::vector<std::string> argv = {"openssl", "verify", "-CAfile", pki + "/root.crt", "-crl_check_all",
                                         "-CRLfile", pki + "/root.crl"};
        // The CAs go in as -untrusted: openssl may build the chain with them, but only root.crt
        // can end it.
        for (const char* ca : kCas) argv.insert(argv.end(), {"-untrusted", pki + "/" + ca + ".crt", "-CRLfile", pki + "/" + ca + ".crl"});
        argv.push_back(pki + "/" + name + ".crt");
        std::string out;
        return hv::testing::RunCommand(argv, &out) == 0;
    }
};

TEST_F(VerifyCertificateTest, VerdictsAgreeWithOpensslVerify) {
    PutCurrentCrls();
    const auto M = [](std::initializer_list<UINT> ids) { return documents::Message(ids); };
    struct Row {
        const char* cert;
        BOOL valid;
        std::string message;
        // False only for "good", which our check refuses for a reason openssl does not look at;
        // comparing the two verdicts there would fail.
        bool openssl = true; // openssl verify knows the checks that decide
    };
    const Row rows[] = {
        // The older CAs' validity starts before the root's: nested validity (a check openssl
        // does not make) refuses their end certificates.
        {"good", FALSE, M({6127, 6128}), false}, {"expired", FALSE, M({6127, 6128})},
        {"revoked", FALSE, M({6127, 6128})}, {"deep", FALSE, M({6127, 6128})},
        {"pl2leaf", TRUE, M({6129})},        {"pl1leaf", FALSE, M({6127, 6128})},
        {"rep0leaf", TRUE, M({6129})},       {"rep1leaf", TRUE, M({6129})},
        {"plainleaf", TRUE, M({6129})},      {"nobcleaf", FALSE, M({6127, 6128})},
        {"certonlyleaf", FALSE, M({6127, 6128})}, {"nocertsignleaf", FALSE, M({6127, 6128})},
        {"signer", TRUE, M({6129})},
    };
    CKavexBinaryFile doc;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cert);
        std::string message;
        BOOL valid = FALSE;
        // The return value says that the verification ran, not that the certificate is good: it is
        // TRUE for refused certificates too, and the verdict is in valid.
        EXPECT_TRUE(doc.VerifyCertificate(Certificate(row.cert), message, valid));
        EXPECT_EQ(valid, row.valid);
        EXPECT_EQ(message, row.message);
        if (row.openssl) {
            EXPECT_EQ(OpensslAccepts(row.cert), row.valid == TRUE);
        }
    }

    // With the policy on, the bundle holding the root and the folder set, a good chain still
    // passes; then without the root in the user's "Root" it fails, policy on or off.
    const std::string points = hv::testing::MakeTempDir("points");
    WriteFile(points + "/JITC_TrustPoints.p7b", ReadFile(pki + "/trustpoints.p7b"));
    SetFolder(points);
    SetPolicy(1);
    std::string message;
    BOOL valid = FALSE;
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("pl2leaf"), message, valid));
    EXPECT_TRUE(valid) << message;
    // The table above gave 6127 and 6128 for this certificate; with the policy on, the failed
    // chain build is reported first and nothing after it adds to the text.
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("nocertsignleaf"), message, valid));
    EXPECT_FALSE(valid);
    EXPECT_EQ(message, M({6100})) << "a chain that does not build stops there";
    // The same certificate was valid in the table, where the policy was not on.
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("rep1leaf"), message, valid));
    EXPECT_FALSE(valid) << "the policy checks fail a chain the library accepts";
    EXPECT_NE(message.find("Trust Policy 1"), std::string::npos) << message;

    CPkiStore root;
    ASSERT_EQ(root.Open(cs::kCurrentUserStore, "Root", cs::kOpenReadWrite), S_OK);
    // This takes away the anchor of the chains for the rest of the test. Only the store loses it;
    // the file in the PKI folder stays.
    root.Remove(Certificate("root"));
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("signer"), message, valid));
    EXPECT_FALSE(valid);
    EXPECT_EQ(message, M({6100}));
    SetPolicy(0);
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("signer"), message, valid));
    EXPECT_FALSE(valid);
    EXPECT_EQ(message, M({6127, 6128}));
}

// Step by step through the messages of a chain whose element statuses the test chooses
// (the certificate itself valid, so that only the statuses speak).
TEST_F(VerifyCertificateTest, StatusMessagesInTheirOrder) {
    Put("CA", "root.crl");
    const auto M = [](std::initializer_list<UINT> ids) { return documents::Message(ids); };
    struct Row {
        const char* cert;
        size_t length;
        LONG status;
        std::string message;
        std::string extended = "";
        bool failStatus = false;
    };
    // When several bits are set, a fixed order decides and not the size of the bit: 0x4 with 0x1
    // gives the text of 0x1, but 0x10000 with 0x1000000 gives that of 0x1000000. 0x40 also depends
    // on the certificate and the chain length: 6108 for "mid" in a chain of three, otherwise 6109.
    // 0x100000 gives the chain's own text, or 6126 if it has none.
    std::vector<Row> rows = {
        {"signer", 3, 0, M({6129})},
        {"signer", 3, 0x1, M({6101, 6102})},
        {"signer", 3, 0x2, M({6103})},
        {"signer", 3, 0x4, M({6104})},
        {"signer", 3, 0x8, M({6105})},
        {"signer", 3, 0x10, M({6106})},
        {"signer", 3, 0x20, M({6107})},
        {"mid", 3, 0x40, M({6108})},
        {"mid", 2, 0x40, M({6109})},
        {"signer", 3, 0x40, M({6109})},
        {"signer", 3, 0x80, M({6110})},
        {"signer", 3, 0x8000, M({6118})},
        {"signer", 3, 0x1000000, M({6119, 6120})},
        {"signer", 3, 0x2000000, M({6121})},
        {"signer", 3, 0x10000, M({6122})},
        {"signer", 3, 0x20000, M({6123})},
        {"signer", 3, 0x40000, M({6124})},
        {"signer", 3, 0x80000, M({6125})},
        {"signer", 3, 0x4 | 0x1, M({6101, 6102})},
        {"signer", 3, 0x10000 | 0x1000000, M({6119, 6120})},
        {"signer", 3, 0x100000, "the chain's own words", "the chain's own words"},
        {"signer", 3, 0x100000, M({6126})},
        {"signer", 3, 0x1, M({6129, 6130}), "", true},
    };
    // Seven bits in a row have texts in a row: 0x100 gives 6111, 0x200 gives 6112, and so on to
    // 0x4000 with 6117. 0x8000 with 6118 is already in the table.
    for (LONG bit = 0x100, id = 6111; bit <= 0x4000; bit <<= 1, ++id) rows.push_back({"signer", 3, bit, M({static_cast<UINT>(id)})});
    CKavexBinaryFile doc;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cert << " " << row.length << " status " << std::hex << row.status);
        // The lambda refers to the loop's row, so it must not be called once the loop is over; the
        // supplier set below replaces it.
        cs::testing::SupplyObjects(cs::clsid::Chain, [&] {
            auto chain = std::make_shared<ScriptedChain>();
            for (size_t i = 0; i < row.length; ++i) chain->items.push_back(std::make_shared<cs::Certificate>());
            // One entry for the whole chain and one for each certificate: length 3 gives four
            // entries, of which the first two get the row's status and the last two stay 0.
            chain->status.assign(row.length + 1, 0);
            chain->status[0] = row.status;
            chain->status[1] = row.status;
            chain->errorText = row.extended;
            chain->failStatus = row.failStatus;
            return cs::ObjectPtr(chain);
        });
        std::string message;
        BOOL valid = TRUE;
        EXPECT_TRUE(doc.VerifyCertificate(Certificate(row.cert), message, valid));
        // The row whose status cannot be read has 0x1 as its status, so it too is expected to be
        // refused.
        EXPECT_EQ(valid, row.status == 0 ? TRUE : FALSE);
        EXPECT_EQ(message, row.message);
    }
    // A chain build that fails with the policy on.
    SetPolicy(1);
    cs::testing::SupplyObjects(cs::clsid::Chain, [] {
        auto chain = std::make_shared<ScriptedChain>();
        chain->built = false;
        chain->code = static_cast<HRESULT>(0x800B010Au);
        return cs::ObjectPtr(chain);
    });
    std::string message;
    BOOL valid = TRUE;
    EXPECT_TRUE(doc.VerifyCertificate(Certificate("signer"), message, valid));
    EXPECT_FALSE(valid);
    EXPECT_EQ(message, M({6100}));
}

TEST(TrustErrorText, EveryCodeOfTheTableAndNoOther) {
    CKavexBinaryFile doc;
    std::string text = "old";
    // The ids run along with the codes: 0x800B0001 has 6138 and 0x800B000B, the eleventh, has
    // 6148.
    for (uint32_t code = 0x800B0001u, id = 6138; code <= 0x800B000Bu; ++code, ++id) {
        EXPECT_TRUE(doc.GetTrustErrorText(static_cast<HRESULT>(code), text));
        EXPECT_EQ(text, documents::Message({id}));
        // If a text were missing, both sides of the comparison above could be empty and still
        // equal.
        EXPECT_FALSE(text.empty());
    }
    // Twenty codes, from 0x800B0100 with 6149 to 0x800B0113 with 6168; the next code has a text
    // joined from two ids, so it stands outside the loop.
    for (uint32_t code = 0x800B0100u, id = 6149; code <= 0x800B0113u; ++code, ++id) {
        EXPECT_TRUE(doc.GetTrustErrorText(static_cast<HRESULT>(code), text));
        EXPECT_EQ(text, documents::Message({id}));
        EXPECT_FALSE(text.empty());
    }
    EXPECT_TRUE(doc.GetTrustErrorText(static_cast<HRESULT>(0x800B0114u), text));
    EXPECT_EQ(text, documents::Message({6169, 6170}));
    // The first three lie right beside the ranges and catch a limit that is off by one. An unknown
    // code must also clear the old text, so that a caller cannot show the one from an earlier
    // error.
    for (uint32_t other : {0x800B000Cu, 0x800B00FFu, 0x800B0115u, 0x80092013u, 0u}) {
        text = "old";
        EXPECT_FALSE(doc.GetTrustErrorText(static_cast<HRESULT>(other), text)) << std::hex << other;
        EXPECT_TRUE(text.empty());
    }
}

} // namespace
