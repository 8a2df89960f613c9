// The wrappers the document library's trust checks use: the utilities object, the
// extensions collection's assignment, and the creations a test can script.
#include "certificates/cert_pki.h"

#include <gtest/gtest.h>

#include <string>

namespace cs = hv::certstore;

namespace {

// Turns a thrown _com_error into its HRESULT so a test can compare it. Exceptions of other types
// pass through and fail the test.
template <class F> HRESULT CodeOf(F f) {
    try {
        f();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

class Additions : public ::testing::Test {
protected:
    // Scripted failures and supplied objects outlive the wrappers they affect, so without this
    // reset one test's script would reach the next.
    void TearDown() override { cs::testing::Reset(); }
};

TEST_F(Additions, UtilitiesTurnByteLengthStringsIntoByteArrays) {
    CPkiUtilities utilities;
    ASSERT_FALSE(utilities.IsEmpty());
    // Odd lengths and zero bytes: a byte-length string is bytes, not characters.
    const std::string cases[] = {std::string("\x30\x03\x80\x01\x01", 5), std::string("a\0b", 3), "x"};
    // The lengths are 5, 3 and 1. The first two are given explicitly, since a plain literal would
    // end "a\0b" at its zero byte; and being odd, none of them could be expressed as a whole
    // number of two-byte characters.
    for (const std::string& bytes : cases) {
        BSTR b = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
        const CByteBuffer out = utilities.BinaryStringToByteArray(b);
        SysFreeString(b);
        ASSERT_EQ(out.GetLength(), bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetData()), out.GetLength()), bytes);
    }
    EXPECT_EQ(utilities.BinaryStringToByteArray(nullptr).GetLength(), 0u);

    cs::ObjectPtr made;
    ASSERT_EQ(cs::CreateObject("{22a85ce1-f011-4231-b9e4-7e7a0438f71b}", &made), S_OK);
    EXPECT_NE(std::dynamic_pointer_cast<cs::Utilities>(made), nullptr) << "identifiers compare without case";
    // The wrapper turns a null string into an empty buffer, but the object beneath still insists
    // on an output pointer.
    EXPECT_EQ(cs::Utilities().BinaryStringToByteArray(nullptr, nullptr), E_POINTER);
}

TEST_F(Additions, UtilitiesCreationFailureLeavesTheConstructorWithTheLibrarysCode) {
    cs::testing::FailCreation(cs::clsid::Utilities, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CodeOf([] { CPkiUtilities u; }), REGDB_E_CLASSNOTREG);
    cs::testing::FailCreation(cs::clsid::Utilities, E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([] { CPkiUtilities u; }), E_OUTOFMEMORY);
    // A code of 0 withdraws the scripted failure, so the next creation succeeds.
    cs::testing::FailCreation(cs::clsid::Utilities, 0);
    CPkiUtilities made;
    // A failed re-creation keeps the object already held.
    cs::testing::FailCreation(cs::clsid::Utilities, E_ACCESSDENIED);
    // Keeping this reference also keeps the first object alive, so the replacement cannot be given
    // the same address and the inequality check below is meaningful.
    const auto before = made.GetInterface();
    EXPECT_EQ(CodeOf([&] { made.Create(); }), E_ACCESSDENIED);
    EXPECT_EQ(made.GetInterface(), before);
    cs::testing::FailCreation(cs::clsid::Utilities, 0);
    EXPECT_EQ(made.Create(), S_OK);
    EXPECT_NE(made.GetInterface(), before) << "a new creation replaces the held object";
}

TEST_F(Additions, ExtensionsAssignmentSharesTheOtherCollection) {
    auto first = std::make_shared<cs::Extensions>();
    auto second = std::make_shared<cs::Extensions>();
    second->items.push_back(std::make_shared<cs::Extension>());
    CPkiExtensions a, b;
    a.Attach(first);
    b.Attach(second);
    EXPECT_EQ(&a.Assign(b), &a);
    EXPECT_EQ(a.GetInterface(), second);
    EXPECT_EQ(a.GetCount(), 1);
    EXPECT_EQ(first.use_count(), 1) << "the old collection is released";
    // The three owners are the local variable, a and b. Assigning a to itself must leave that at
    // 3, and assigning an empty collection drops a's share, leaving 2.
    EXPECT_EQ(second.use_count(), 3) << "the new one is held by both";
    a.Assign(a);
    EXPECT_EQ(second.use_count(), 3);
    CPkiExtensions empty;
    a.Assign(empty);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(second.use_count(), 2);
}

// A scripted chain, as the trust checks' tests give them.
class ScriptedChain : public cs::Chain {
public:
    // Only index 0 reports 0x40, a value the test can recognise as coming from this class when it
    // asks through the wrapper.
    HRESULT get_Status(LONG index, LONG* out) override {
        *out = index == 0 ? 0x40 : 0;
        return S_OK;
    }
};

TEST_F(Additions, TestsSupplyTheObjectsACreationGives) {
    // The supplier is a function, called when a wrapper creates its object, so it has to be in
    // place before CPkiChain is constructed.
    cs::testing::SupplyObjects(cs::clsid::Chain, [] { return cs::ObjectPtr(std::make_shared<ScriptedChain>()); });
    CPkiChain chain;
    EXPECT_NE(std::dynamic_pointer_cast<ScriptedChain>(chain.GetInterface()), nullptr);
    EXPECT_EQ(chain.GetStatus(0), 0x40);
    // A null supplier brings back the ordinary creation: the next chain is no longer a
    // ScriptedChain.
    cs::testing::SupplyObjects(cs::clsid::Chain, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ScriptedChain>(CPkiChain().GetInterface()), nullptr);
    cs::testing::SupplyObjects(cs::clsid::Chain, [] { return cs::ObjectPtr(std::make_shared<ScriptedChain>()); });
    cs::testing::Reset();
    EXPECT_EQ(std::dynamic_pointer_cast<ScriptedChain>(CPkiChain().GetInterface()), nullptr) << "reset stops it";
    // A failure set for the class comes first.
    cs::testing::SupplyObjects(cs::clsid::Chain, [] { return cs::ObjectPtr(std::make_shared<ScriptedChain>()); });
    cs::testing::FailCreation(cs::clsid::Chain, E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([] { CPkiChain c; }), E_OUTOFMEMORY);
}

} // namespace
