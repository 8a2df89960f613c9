// The trust tests' PKI (made by the certificate store tests' script), its certificates put
// into the user's stores, the trust settings, and scripted chains.
#pragma once

#include "certificates/cert_pki.h"
#include "documents/binary_files.h"
#include "documents/tests/document_test_support.h"
#include "documents/trust_texts.h"
#include "platform/files/changes.h"
#include "shared/core/settings_store.h"

#include <filesystem>
#include <memory>

namespace documents_testing {

namespace cs = hv::certstore;

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"openssl", "sh"})
            if (!hv::testing::HaveProgram(program)) GTEST_SKIP() << "needs " << program;
        pki = hv::testing::MakeTempDir("pki");
        ASSERT_NO_FATAL_FAILURE(CopyPki(pki));
        ASSERT_FALSE(documents::Message({6131}).empty()) << "the text library is not found";
        Put("Root", "root.crt");
        for (const char* ca : {"inter", "sub", "pl1", "pl1a", "pl1b", "pl2", "pl2a", "pl2b", "mid", "rep0", "rep1",
                               "rep3", "certonly", "nocertsign", "nobc"})
            Put("CA", std::string(ca) + ".crt");
    }
    void TearDown() override { cs::testing::Reset(); }

    // The PKI takes dozens of keys and CRLs to make: it is made once per test program, in a
    // folder of the process's own, and each test works on a copy of it in its sandbox.
    static void CopyPki(const std::string& to) {
        static std::string made;
        static std::string failure;
        if (made.empty() && failure.empty()) {
            const std::string dir = hv::testing::ProcessSandbox() + "/trust-pki";
            std::filesystem::create_directories(dir);
            std::string out;
            if (hv::testing::RunCommand({"sh", std::string(HV_SOURCE_DIR) + "/platform/certstore/tests/make_pki.sh", dir},
                                        &out) == 0)
                made = dir;
            else
                failure = out.empty() ? "make_pki.sh failed" : out;
        }
        ASSERT_TRUE(failure.empty()) << failure;
        std::filesystem::copy(made, to,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }

    void Put(const char* store, const std::string& file) {
        CPkiStore s;
        ASSERT_EQ(s.Open(cs::kCurrentUserStore, store, cs::kOpenReadWrite), S_OK);
        ASSERT_EQ(s.Import(Buffer(ReadFile(pki + "/" + file))), S_OK) << file;
    }
    void ClearCrls() {
        const std::string folder = cs::StoreFolder(cs::kCurrentUserStore, "CA");
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".crl") hv::files::RemoveFile(entry.path().string());
    }
    static void SetPolicy(int on) {
        CSettingsStore settings(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
        ASSERT_TRUE(settings.WriteInt("Config", "DoD_JICT", on));
    }
    static void SetFolder(const std::string& folder) {
        CSettingsStore settings(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
        ASSERT_TRUE(settings.WriteString("TapwiseManager", "TapwiseFolder", folder));
    }
    CPkiCertificate Certificate(const std::string& name) {
        CPkiCertificate cert;
        EXPECT_EQ(cert.Import(Buffer(ReadFile(pki + "/" + name + ".crt"))), S_OK) << name;
        return cert;
    }
    // The chain the library builds from the stores for an end certificate.
    CPkiChain ChainOf(const std::string& name) {
        CPkiChain chain;
        chain.Build(Certificate(name));
        return chain;
    }

    std::string pki;
};

// A certificate whose names the test gives.
class NamedCertificate : public cs::Certificate {
public:
    NamedCertificate(std::string subject, std::string issuer) : m_subject(std::move(subject)), m_issuer(std::move(issuer)) {}
    HRESULT get_SubjectName(BSTR* out) override {
        *out = hv::com::BstrFromUtf8(m_subject.c_str());
        return S_OK;
    }
    HRESULT get_IssuerName(BSTR* out) override {
        *out = hv::com::BstrFromUtf8(m_issuer.c_str());
        return S_OK;
    }

private:
    std::string m_subject, m_issuer;
};

// A chain answering the certificates, statuses and texts the test gives (element 0: the
// whole chain); its build answers `built` and sets the last error to `code` when false.
class ScriptedChain : public cs::Chain {
public:
    HRESULT Certificates(std::shared_ptr<cs::Certificates>* out) override {
        auto certs = std::make_shared<cs::Certificates>();
        certs->items = items;
        *out = certs;
        return S_OK;
    }
    HRESULT get_Status(LONG index, LONG* out) override {
        if (failStatus) return E_FAIL;
        *out = index >= 0 && static_cast<size_t>(index) < status.size() ? status[static_cast<size_t>(index)] : 0;
        return S_OK;
    }
    HRESULT Build(std::shared_ptr<cs::Certificate>, VARIANT_BOOL* out) override {
        if (!built) SetLastError(static_cast<DWORD>(code));
        *out = built ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT ExtendedErrorInfo(LONG, BSTR* out) override {
        *out = errorText.empty() ? nullptr : hv::com::BstrFromUtf8(errorText.c_str());
        return S_OK;
    }
    std::vector<std::shared_ptr<cs::Certificate>> items;
    std::vector<LONG> status;
    std::string errorText;
    bool built = true;
    bool failStatus = false;
    HRESULT code = S_OK;
};

} // namespace documents_testing
