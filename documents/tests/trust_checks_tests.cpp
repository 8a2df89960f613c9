// The chain trust checks as one table over chains the library builds from the test PKI (and
// scripted chains where a real one cannot show the case).
#include "documents/tests/trust_test_support.h"

#include <functional>

namespace {
using namespace documents_testing;

using Check = BOOL (CKavexBinaryBase::*)(const CPkiChain&, std::string&);

// Each row writes the settings, puts the bundle in place, builds the chain and calls one check
// through its member pointer, comparing result and text. Cases the table cannot hold follow: a
// message known only in part, the chain lengths, and names on scripted chains.
TEST_F(TrustTest, ChainChecksTable) {
    const std::string points = hv::testing::MakeTempDir("points");
    const std::string bundle = points + "/JITC_TrustPoints.p7b";
    // The old bundle goes first, so a row with "" really has none and does not see the one the row
    // before it left behind.
    const auto withBundle = [&](const char* file) {
        hv::files::RemoveFile(bundle);
        if (std::string(file) == "garbage")
            WriteFile(bundle, Bytes{'n', 'o', 't', ' ', 'p', 'k', 'c', 's', '7'});
        else if (*file)
            WriteFile(bundle, ReadFile(pki + "/" + file));
    };
    const auto M = [](std::initializer_list<UINT> ids) { return documents::Message(ids); };
    const std::string policyPrefix = "Certificate in the chain has policy processing error";

    struct Row {
        const char* chain;  // end certificate of the chain
        // The loop never removes the setting once written, so a row with -1 has to stand before
        // the rows that set a value.
        int policy;         // "DoD_JICT"; -1 leaves it absent
        const char* folder; // "TapwiseFolder": "-" the bundle folder, "" empty
        const char* bundle; // file copied as the bundle; "" none, "garbage"
        Check check;
        BOOL result;
        std::string message;
    };
    using K = CKavexBinaryBase;
    // The text alone does not tell the verdict: 6131 comes with TRUE while the policy is off and
    // with FALSE when the bundle lacks the root, and 6136 comes with TRUE for "good" but FALSE for
    // "certonlyleaf". Result and message must therefore both be compared.
    const Row rows[] = {
        // Policy off: the six pass whatever the chain, each leaving its message.
        {"nocertsignleaf", -1, "", "", &K::CheckRootIsTrustPoint, TRUE, M({6131})},
        {"nocertsignleaf", 0, "", "", &K::CheckRootIsTrustPoint, TRUE, M({6131})},
        {"nocertsignleaf", 0, "", "", &K::CheckChainNames, TRUE, M({6134})},
        {"nocertsignleaf", 0, "", "", &K::CheckChainKeyUsage, TRUE, M({6136})},
        {"rep1leaf", 0, "", "", &K::CheckChainPolicyConstraints, TRUE, policyPrefix},
        {"nobcleaf", 0, "", "", &K::CheckChainBasicConstraints, TRUE, M({6171, 6172})},
        {"pl1leaf", 0, "", "", &K::CheckChainPathLength, TRUE, M({6171, 6173, 6174})},
        // The root among the trust points.
        {"good", 1, "", "trustpoints.p7b", &K::CheckRootIsTrustPoint, FALSE, M({6132})},
        {"good", 1, "-", "otherpoints.p7b", &K::CheckRootIsTrustPoint, FALSE, M({6131})},
        {"good", 1, "-", "", &K::CheckRootIsTrustPoint, FALSE, M({6131})},
        {"good", 1, "-", "garbage", &K::CheckRootIsTrustPoint, FALSE, M({6131})},
        {"good", 1, "-", "trustpoints.p7b", &K::CheckRootIsTrustPoint, TRUE, M({6133, 6129})},
        {"good", 1, "-", "trustpoints-pem.p7b", &K::CheckRootIsTrustPoint, TRUE, M({6133, 6129})},
        // Names, key usage, policy, basic constraints and path lengths.
        {"pl2leaf", 1, "", "", &K::CheckChainNames, TRUE, M({6135})},
        {"good", 1, "", "", &K::CheckChainKeyUsage, TRUE, M({6136})},
        {"certonlyleaf", 1, "", "", &K::CheckChainKeyUsage, FALSE, M({6136})},
        {"nocertsignleaf", 1, "", "", &K::CheckChainKeyUsage, FALSE, M({6137})},
        {"rep0leaf", 1, "", "", &K::CheckChainPolicyConstraints, TRUE, policyPrefix},
        {"rep3leaf", 1, "", "", &K::CheckChainPolicyConstraints, TRUE, policyPrefix},
        {"good", 1, "", "", &K::CheckChainBasicConstraints, TRUE, M({6171, 6172})},
        {"plainleaf", 1, "", "", &K::CheckChainBasicConstraints, TRUE, M({6171, 6172})},
        {"pl2leaf", 1, "", "", &K::CheckChainBasicConstraints, TRUE, M({6171, 6172})},
        {"nobcleaf", 1, "", "", &K::CheckChainBasicConstraints, FALSE, M({6171, 6172})},
        {"pl1leaf", 1, "", "", &K::CheckChainPathLength, FALSE, M({6171, 6173, 6174})},
        {"pl2leaf", 1, "", "", &K::CheckChainPathLength, TRUE, M({6171, 6173, 6174})},
    };
    CKavexBinaryFile doc;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.chain << " policy " << row.policy << " folder '" << row.folder
                                        << "' bundle '" << row.bundle << "'");
        CSettingsStore settings(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
        if (row.policy >= 0) SetPolicy(row.policy);
        SetFolder(std::string(row.folder) == "-" ? points : row.folder);
        // The bundle is written to the points folder even when the row's folder setting is empty.
        // That is how the first trust point row shows that the setting decides: trustpoints.p7b is
        // there, yet the check fails with 6132.
        withBundle(row.bundle);
        const CPkiChain chain = ChainOf(row.chain);
        // An end certificate, at least one CA and the root: a chain that came out shorter would
        // let checks pass or fail for the wrong reason, so the test stops here.
        ASSERT_GE(chain.GetCertificates().GetCount(), 3);
        // The start value shows that a check replaces the text: one that left it alone or appended
        // to it would not match the row.
        std::string message = "before";
        EXPECT_EQ((doc.*row.check)(chain, message), row.result);
        EXPECT_EQ(message, row.message);
    }

    // requireExplicitPolicy 1 in a CA of four certificates: text 5124 naming the CA.
    SetPolicy(1);
    std::string message;
    EXPECT_FALSE(doc.CheckChainPolicyConstraints(ChainOf("rep1leaf"), message));
    EXPECT_NE(message.find("Trust Policy 1"), std::string::npos) << message;
    // The bare prefix is what the passing rows leave; a refusal has to say more, here the name of
    // the CA.
    EXPECT_NE(message, policyPrefix);
    // These lengths carry the cases above: five certificates are the end certificate, three CAs
    // and the root, four have one CA less. A CA missing from the store would otherwise change what
    // the path length and policy rows test.
    EXPECT_EQ(ChainOf("pl1leaf").GetCertificates().GetCount(), 5);
    EXPECT_EQ(ChainOf("rep1leaf").GetCertificates().GetCount(), 4);

    // Names differing only in blanks, line breaks and case chain; others do not.
    const auto scripted = [](std::vector<std::pair<std::string, std::string>> names) {
        auto chain = std::make_shared<ScriptedChain>();
        for (auto& [subject, issuer] : names) chain->items.push_back(std::make_shared<NamedCertificate>(subject, issuer));
        CPkiChain wrapper;
        wrapper.Attach(chain);
        return wrapper;
    };
    // The policy is still on from above, which the FALSE results below need. Without blanks and
    // line breaks and in lower case, the first issuer becomes "cn=testsubca", the same as the
    // second subject; "CN=Root" then leads to the third.
    EXPECT_TRUE(doc.CheckChainNames(scripted({{"CN=Leaf", "CN=Test  Sub\r\nCA"}, {"cn=testsubca", "CN=Root"}, {"CN=Root", "CN=Root"}}),
                                    message));
    EXPECT_EQ(message, M({6135}));
    // Here the names still differ after that folding, "cn=testsubca" against "cn=testsubcb".
    EXPECT_FALSE(doc.CheckChainNames(scripted({{"CN=Leaf", "CN=Test Sub CA"}, {"CN=Test Sub CB", "CN=Root"}}), message));
    EXPECT_EQ(message, M({6134}));
    // No pair of names in an empty chain can disagree, so a plain loop over pairs would accept it;
    // the check has to refuse it on purpose.
    EXPECT_FALSE(doc.CheckChainNames(scripted({}), message)) << "an empty chain does not chain";
    EXPECT_FALSE(doc.CheckRootIsTrustPoint(scripted({}), message));
}

TEST_F(TrustTest, IssuerCrlsTable) {
    struct Row {
        std::vector<std::string> crls;
        BOOL result;
        std::string message;
    };
    const auto M = [](std::initializer_list<UINT> ids) { return documents::Message(ids); };
    // One CRL that checks out is enough, whatever bad ones lie beside it and in whichever order
    // they were put, and success leaves the message untouched. The texts 6177 and 6178 appear only
    // when no CRL of the CA is good.
    const Row rows[] = {
        {{}, FALSE, M({6175, 6176})},
        {{"root.crl"}, FALSE, M({6175, 6176})}, // the root's own is never looked for
        {{"inter-badsig.crl"}, FALSE, M({6177})},
        {{"inter-expired.crl"}, FALSE, M({6178})},
        {{"inter.crl"}, TRUE, "before"},
        {{"inter-expired.crl", "inter.crl"}, TRUE, "before"},
        {{"inter.crl", "inter-expired.crl"}, TRUE, "before"},
        {{"inter-badsig.crl", "inter-expired.crl"}, FALSE, ""}, // one of the two, by the store's order
    };
    CKavexBinaryFile doc;
    // The same table holds for both values: unlike the six checks above, this one does not pass
    // just because the policy is off.
    for (int policy : {0, 1}) {
        SetPolicy(policy);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "policy " << policy << ", " << row.crls.size() << " CRLs");
            // The store outlives a row, so the CRLs of the previous one must go. Only .crl files
            // are removed; the CA certificates stay, as ChainOf needs them.
            ClearCrls();
            for (const std::string& crl : row.crls) Put("CA", crl);
            std::string message = "before";
            EXPECT_EQ(doc.CheckChainCrls(ChainOf("good"), message), row.result);
            if (row.message.empty())
                EXPECT_TRUE(message == M({6177}) || message == M({6178})) << message;
            else
                EXPECT_EQ(message, row.message);
        }
    }
    // A "Ca" store that cannot be opened fails as one without CRLs.
    ClearCrls();
    Put("CA", "inter.crl");
    // The chain is built while the real stores still open, so the replaced store can affect only
    // the CRL check.
    const CPkiChain chain = ChainOf("good");
    class ClosedStore : public cs::Store {
    public:
        HRESULT Open(LONG, BSTR, LONG) override { return E_ACCESSDENIED; }
    };
    cs::testing::SupplyObjects(cs::clsid::Store, [] { return cs::ObjectPtr(std::make_shared<ClosedStore>()); });
    std::string message;
    EXPECT_FALSE(doc.CheckChainCrls(chain, message));
    EXPECT_EQ(message, M({6175, 6176}));
    cs::testing::Reset();
    // The same chain and CRL pass once the real store is back, so the failure above came from the
    // store alone.
    EXPECT_TRUE(doc.CheckChainCrls(chain, message));
}

// In chains of five and four certificates each CA below the root is looked up on its own: one
// CA's CRL that does not check out fails the whole chain however good the others' are.
TEST_F(TrustTest, IssuerCrlsOfEveryCaInLongerChains) {
    const auto M = [](std::initializer_list<UINT> ids) { return documents::Message(ids); };
    struct Chain {
        const char* leaf;
        std::vector<std::string> cas;
    };
    // The CAs listed are those between the end certificate and the root: three make a chain of
    // five, two a chain of four.
    const Chain chains[] = {{"pl2leaf", {"pl2", "pl2a", "pl2b"}}, {"rep3leaf", {"mid", "rep3"}}};
    struct Variant {
        // A suffix goes between the CA's name and ".crl": for "pl2", "-expired" puts
        // pl2-expired.crl and the empty suffix puts the good pl2.crl.
        std::vector<std::string> suffixes; // the CRLs of the CA under test, in store order
        BOOL result;
        std::string message;
    };
    // Five CAs in the two chains times six variants make 30 runs. Two bad CRLs together are left
    // out, since the text would then depend on the store's order.
    const Variant variants[] = {
        {{}, FALSE, M({6175, 6176})},
        {{"-badsig"}, FALSE, M({6177})},
        {{"-expired"}, FALSE, M({6178})},
        {{"-expired", ""}, TRUE, "before"},
        {{"", "-expired"}, TRUE, "before"},
        {{"-badsig", ""}, TRUE, "before"},
    };
    CKavexBinaryFile doc;
    for (const Chain& chain : chains) {
        for (const std::string& tested : chain.cas) {
            for (const Variant& variant : variants) {
                SCOPED_TRACE(testing::Message() << chain.leaf << ", CA " << tested << ", " << variant.suffixes.size()
                                                << " CRLs of its own" << (variant.suffixes.empty() ? "" : ", first ")
                                                << (variant.suffixes.empty() ? "" : variant.suffixes[0]));
                ClearCrls();
                for (const std::string& ca : chain.cas) {
                    // The other CAs get their good CRL, so a refusal can only come from the CA
                    // under test.
                    if (ca != tested) {
                        Put("CA", ca + ".crl");
                        continue;
                    }
                    for (const std::string& suffix : variant.suffixes) Put("CA", ca + suffix + ".crl");
                }
                std::string message = "before";
                EXPECT_EQ(doc.CheckChainCrls(ChainOf(chain.leaf), message), variant.result);
                EXPECT_EQ(message, variant.message);
            }
        }
    }
}

} // namespace
