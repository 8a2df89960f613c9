// Fuzz target: a certificate file from anyone: imported as text or bytes (PEM, DER, Base64,
// bundles), and loaded as a file (PKCS #12 with a password, or any of the others) into a
// certificate and into a store.
#include "platform/certstore/certstore.h"
#include "platform/certstore/internal.h"
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <cstdint>
#include <string>

namespace cs = hv::certstore;

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hv::testing::ProcessSandbox();
    cs::detail::LoadLegacyProvider();
    g_file = hv::testing::ProcessSandbox() + "/fuzz.pfx";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BSTR bytes = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size));
    {
        cs::Certificate cert;
        (void)cert.Import(bytes);
    }
    SysFreeString(bytes);
    cs::TakeErrorDescription();
    if (hv::files::ReplaceFileContents(g_file, data, size) != ERROR_SUCCESS) return 0;
    BSTR file = hv::com::BstrFromUtf8(g_file), password = hv::com::BstrFromUtf8("password"),
         none = hv::com::BstrFromUtf8("");
    {
        cs::Certificate cert;
        (void)cert.Load(file, password, 0, 0);
        cs::TakeErrorDescription();
        cs::Store memory;
        if (SUCCEEDED(memory.Open(cs::kMemoryStore, none, cs::kOpenReadWrite))) (void)memory.Load(file, password, 0);
        cs::TakeErrorDescription();
    }
    SysFreeString(file);
    SysFreeString(password);
    SysFreeString(none);
    cs::testing::Reset();
    return 0;
}
