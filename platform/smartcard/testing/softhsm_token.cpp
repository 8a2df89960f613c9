/*
 * Builds a SoftHSM2 token for a test by running command-line tools; a step gives false when a tool
 * it depends on fails. Init makes the working folder and the configuration, and InitBeside borrows
 * both, with the PIN, from a token already made; one of them must come before the other steps.
 * AddCertificate has openssl make a certificate and key as files, then hands them to Write, which
 * puts them on the token. Write, Delete and Remove pick the token by its label, so two tokens in
 * one configuration need different labels.
 */
#include "platform/smartcard/testing/softhsm_token.h"

#include "platform/testing/sandbox.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace hv::smartcard::testing {
namespace {
using hv::testing::RunCommand;

bool Run(const std::vector<std::string>& argv) {
    std::string output;
    return RunCommand(argv, &output) == 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the high half of each byte first: 0x3F becomes "3F", and the 20 bytes of SHA-1 give 40
// digits. Upper case matters, since the tests compare this text with the library's thumbprints.
std::string Sha1Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned i = 0; i < n; ++i)
        r += kDigits[md[i] >> 4], r += kDigits[md[i] & 15];
    return r;
}
} // namespace

std::string SoftToken::Missing() {
    struct stat st;
    if (stat(kSoftHsmModule, &st) != 0) return "the SoftHSM2 module is not installed";
    for (const char* tool : {"softhsm2-util", "pkcs11-tool", "openssl"})
        if (!hv::testing::HaveProgram(tool)) return std::string(tool) + " is not installed";
    return {};
}

bool SoftToken::Init(const std::string& label, const std::string& pin) {
    m_dir = hv::testing::MakeTempDir("softhsm");
    m_label = label;
    m_pin = pin;
    const std::string tokens = m_dir + "/tokens";
    mkdir(tokens.c_str(), 0700);
    const std::string conf = m_dir + "/softhsm2.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before softhsm2-util needs it.
    std::ofstream(conf) << "directories.tokendir = " << tokens
                        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // The variable is process-wide, so it also steers the SoftHSM2 module once a test loads it
    // here; Init must run before that.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    return Run(
        {"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin", pin});
}

bool SoftToken::InitBeside(const SoftToken& first, const std::string& label) {
    m_dir = first.m_dir;
    m_pin = first.m_pin;
    m_label = label;
    m_serial = first.m_serial + 100; // certificates made here keep serials of their own
    return Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "87654321", "--pin",
                m_pin});
}

bool SoftToken::Remove() {
    return Run({"softhsm2-util", "--delete-token", "--token", m_label});
}

bool SoftToken::AddCertificate(const std::string& commonName, const std::string& id, bool withKey,
                               SoftCertificate& out, const std::string& serial) {
    // The counter goes up first, so a new token starts with cert1 and serial 4097. A token made
    // beside it after that one certificate starts from 101: its first files are cert102 and its
    // serial is 4198, which keeps the two apart in the shared folder.
    const std::string base = m_dir + "/cert" + std::to_string(++m_serial);
    out.certPem = base + ".pem";
    out.certDer = base + ".der";
    out.keyPem = base + ".key";
    if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", out.keyPem, "-out",
              out.certPem, "-subj", "/CN=" + commonName, "-days", "365", "-set_serial",
              serial.empty() ? std::to_string(4096 + m_serial) : serial}) ||
        !Run({"openssl", "x509", "-in", out.certPem, "-outform", "DER", "-out", out.certDer}))
        return false;
    out.thumbprint = Sha1Hex(ReadAll(out.certDer));
    return Write(out, id, withKey);
}

bool SoftToken::Write(const SoftCertificate& cert, const std::string& id, bool withKey) {
    const std::vector<std::string> common = {"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                             m_label,       "--login",  "--pin",        m_pin};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = common;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    if (!Run(with({"--write-object", cert.certDer, "--type", "cert", "--id", id, "--label", "cert " + id})))
        return false;
    if (!withKey) return true;
    const std::string keyDer = cert.keyPem + ".der";
    return Run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", cert.keyPem, "-outform", "DER", "-out",
                keyDer}) &&
           Run(with({"--write-object", keyDer, "--type", "privkey", "--id", id, "--label", "key " + id}));
}

bool SoftToken::Delete(const std::string& id) {
    const std::vector<std::string> common = {
        "pkcs11-tool", "--module", kSoftHsmModule,    "--token-label", m_label, "--login",
        "--pin",       m_pin,      "--delete-object", "--id",          id,      "--type"};
    // The last argument is the object type and is swapped for the second run. Only the
    // certificate's removal decides the result, because a certificate written without its key has
    // no privkey object to delete.
    auto argv = common;
    argv.push_back("cert");
    const bool cert = Run(argv);
    argv.back() = "privkey";
    Run(argv);
    return cert;
}

} // namespace hv::smartcard::testing
