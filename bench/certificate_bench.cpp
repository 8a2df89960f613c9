// Certificate files beside OpenSSL reading the same bytes, so the ratios can be read from
// one run on one machine:
//   - a PEM bundle of 500, 1,000 and 4,000 certificates imported into a memory store (what a
//     store's Load and Import do with a bundle), beside OpenSSL only parsing it. A store that
//     loads in time linear in the bundle keeps the same bytes per second at every size: the
//     "4000 / 500" ratio stays near 1 (a quadratic store falls towards 500/4000 = 0.125);
//   - a PKCS #12 file (a key, its certificate and two more, 50,000 iterations for its
//     integrity check, its certificates and its key) loaded into a memory store, beside
//     OpenSSL's PKCS12_parse of the same file: the same derivations, once each.
// The certificates are made here with OpenSSL (one P-256 key, self-signed, a serial and a
// name of their own each); everything the store touches lives in a sandbox of the run.
#include "bench/ratio_reporter.h"
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/certstore/tests/certstore_test_support.h"
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cs = hv::certstore;

namespace {

constexpr int kMostCertificates = 4000;
constexpr int kPkcs12Iterations = 50000;
const char kPassword[] = "bench password";

X509* MakeCertificate(EVP_PKEY* key, long serial) {
    return cs::testing::MakeCertificate(key, serial, "Bundle certificate " + std::to_string(serial), 365);
}

struct Fixtures {
    std::vector<std::string> pem; // one PEM block per certificate
    std::string pkcs12Path;
    int64_t pkcs12Bytes = 0;
    Fixtures() {
        hv::testing::ProcessSandbox(); // the store's key folder and everything else live there
        EVP_PKEY* key = EVP_EC_gen("P-256");
        for (int i = 1; i <= kMostCertificates; ++i) {
            X509* cert = MakeCertificate(key, i);
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, cert);
            pem.push_back(cs::detail::BioBytes(bio));
            BIO_free(bio);
            X509_free(cert);
        }
        // The PKCS #12 file: its own key and certificate, and two more certificates.
        EVP_PKEY* own = EVP_EC_gen("P-256");
        X509* cert = MakeCertificate(own, 100000);
        STACK_OF(X509)* ca = sk_X509_new_null();
        sk_X509_push(ca, MakeCertificate(key, 100001));
        sk_X509_push(ca, MakeCertificate(key, 100002));
        PKCS12* p12 =
            PKCS12_create(kPassword, "bench", own, cert, ca, 0, 0, kPkcs12Iterations, kPkcs12Iterations, 0);
        pkcs12Path = hv::testing::ProcessSandbox() + "/bench.pfx";
        const std::string der = cs::detail::DerOf(i2d_PKCS12, p12);
        pkcs12Bytes = static_cast<int64_t>(der.size());
        hv::files::ReplaceFileContents(pkcs12Path, der);
        PKCS12_free(p12);
        sk_X509_pop_free(ca, X509_free);
        X509_free(cert);
        EVP_PKEY_free(own);
        EVP_PKEY_free(key);
    }
    std::string Bundle(int n) const {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += pem[static_cast<size_t>(i)];
        return out;
    }
};

const Fixtures& Get() {
    static const Fixtures fixtures;
    return fixtures;
}

using cs::testing::BytesString;
using cs::testing::Owned;

void BM_StoreImportBundle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string bundle = Get().Bundle(n);
    Owned encoded(BytesString(bundle));
    Owned none(hv::com::BstrFromUtf8(""));
    for (auto _ : state) {
        cs::Store store;
        store.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite);
        if (FAILED(store.Import(encoded.b))) {
            state.SkipWithError("the bundle did not import");
            break;
        }
        std::shared_ptr<cs::Certificates> certs;
        store.Certificates(&certs);
        if (!certs || certs->items.size() != static_cast<size_t>(n)) {
            state.SkipWithError("the store does not hold every certificate");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bundle.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_StoreImportBundle)->Arg(500)->Arg(1000)->Arg(kMostCertificates)->Unit(benchmark::kMillisecond);

void BM_OpenSslReadBundle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string bundle = Get().Bundle(n);
    for (auto _ : state) {
        BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
        int read = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            ++read;
            X509_free(cert);
        }
        BIO_free(bio);
        if (read != n) {
            state.SkipWithError("OpenSSL did not read every certificate");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bundle.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_OpenSslReadBundle)->Arg(500)->Arg(1000)->Arg(kMostCertificates)->Unit(benchmark::kMillisecond);

void BM_StoreLoadPkcs12(benchmark::State& state) {
    Owned file(hv::com::BstrFromUtf8(Get().pkcs12Path)), password(hv::com::BstrFromUtf8(kPassword)),
        none(hv::com::BstrFromUtf8(""));
    for (auto _ : state) {
        cs::Store store;
        store.Open(cs::kMemoryStore, none.b, cs::kOpenReadWrite);
        if (FAILED(store.Load(file.b, password.b, 0))) {
            state.SkipWithError("the PKCS #12 file did not load");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Get().pkcs12Bytes);
}
BENCHMARK(BM_StoreLoadPkcs12)->Unit(benchmark::kMillisecond);

void BM_OpenSslPkcs12Parse(benchmark::State& state) {
    for (auto _ : state) {
        std::string bytes;
        cs::detail::ReadFile(Get().pkcs12Path, bytes);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        const int ok = p12 ? PKCS12_parse(p12, kPassword, &key, &cert, &ca) : 0;
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
        if (!ok) {
            state.SkipWithError("OpenSSL did not parse the PKCS #12 file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Get().pkcs12Bytes);
}
BENCHMARK(BM_OpenSslPkcs12Parse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bench::DefaultToInterleavedRepetitions(args, &argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Get(); // made before the first run, outside every measurement
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (medians; runs: the lowest and highest of runs paired in turn):\n");
    for (const char* n : {"500", "1000", "4000"})
        reporter.PrintRatio((std::string("store import / OpenSSL read, ") + n + " certificates").c_str(),
                            std::string("BM_StoreImportBundle/") + n,
                            std::string("BM_OpenSslReadBundle/") + n);
    // Bytes per second at 4,000 against 500 and 1,000: linear time keeps it near 1 (a busy
    // machine moves it by a third either way), quadratic time at 0.125 and 0.25.
    reporter.PrintGoal("store import rate, 4000 / 500 certificates", "BM_StoreImportBundle/4000",
                       "BM_StoreImportBundle/500", 0.5);
    reporter.PrintGoal("store import rate, 4000 / 1000 certificates", "BM_StoreImportBundle/4000",
                       "BM_StoreImportBundle/1000", 0.5);
    // Files per second: the store at least nine tenths of OpenSSL's rate.
    reporter.PrintGoal("PKCS #12 load, store / OpenSSL", "BM_StoreLoadPkcs12", "BM_OpenSslPkcs12Parse", 0.9);
    benchmark::Shutdown();
    return reporter.errors ? 1 : 0;
}
