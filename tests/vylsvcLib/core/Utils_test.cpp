/*
 * Checks the byte-level helpers: the CRC-32C, the reversal of bytes within 32-bit words, and the
 * creation, conversion and wiping of safe arrays. Converting a received array copies its bytes and
 * reverses each word, so the length rule of the swap applies to the conversion too. Failures are
 * expected as exceptions, and the tests that open a TraceRecorder also look for the same text in
 * the trace. Faults are injected into the platform's safe array calls to reach the failure paths
 * of the creation.
 */
#include "core/Utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "platform/errors.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

class UtilsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST(Crc32c, MatchesTheStandardCheckValueAndTheSimulatorsBitwiseCode) {
    const std::string digits = "123456789";
    // The published check value of CRC-32C for these nine digits.
    EXPECT_EQ(Crc32c(reinterpret_cast<const BYTE*>(digits.data()), digits.size()), 0xE3069283u);
    EXPECT_EQ(Crc32c(nullptr, 0), 0u);
    std::vector<BYTE> bytes(301);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 37 + 11);
    // The lengths cover less than one word, exactly one word, a longer even block, and 301 bytes,
    // which leave one byte over after 75 words.
    for (size_t n : {1u, 3u, 4u, 64u, 301u})
        EXPECT_EQ(Crc32c(bytes.data(), n), sim::xlbus::Crc32c(bytes.data(), n)) << n;
}

TEST_F(UtilsTest, ArrayDwordSwapReversesEachWordAndRefusesPartialWords) {
    std::vector<BYTE> b = {1, 2, 3, 4, 5, 6, 7, 8};
    ArrayDwordSwap(b.data(), 8);
    EXPECT_EQ(b, (std::vector<BYTE>{4, 3, 2, 1, 8, 7, 6, 5}));
    ArrayDwordSwap(b.data(), 0);
    // Minus four is a multiple of four, so it is accepted like zero and changes nothing; minus
    // three below is refused.
    ArrayDwordSwap(b.data(), -4);
    EXPECT_EQ(b, (std::vector<BYTE>{4, 3, 2, 1, 8, 7, 6, 5}));

    TraceRecorder rec;
    for (int size : {10, 3, -3}) {
        try {
            ArrayDwordSwap(b.data(), size);
            ADD_FAILURE() << size;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Trying to swap array of size that is not a multiple of 4!");
        }
    }
    // The size is checked before any byte moves: with 10, the two whole words that would fit are
    // untouched as well.
    EXPECT_EQ(b, (std::vector<BYTE>{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(rec.Count(TRACE_LEVEL_ERROR, "Utils", "ArrayDwordSwap",
                        "Trying to swap array of size that is not a multiple of 4!"),
              3u)
        << rec.Dump();
}

TEST_F(UtilsTest, InitSafeArrayMakesAZeroedByteVector) {
    auto array = InitSafeArray(12);
    ASSERT_TRUE(array);
    VARTYPE vt = 0;
    SafeArrayGetVartype(array.get(), &vt);
    EXPECT_EQ(vt, VT_UI1);
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(array.get(), 1, &lower);
    SafeArrayGetUBound(array.get(), 1, &upper);
    EXPECT_EQ(lower, 0);
    // The upper bound is inclusive, so twelve elements end at 11.
    EXPECT_EQ(upper, 11);
    EXPECT_EQ(testwire::ByteArrayContents(array.get()), std::vector<BYTE>(12, 0));
}

TEST_F(UtilsTest, InitSafeArrayFailuresAreLoggedAndThrown) {
    struct Case {
        const char* fault;
        const char* text;
    } cases[] = {{"SafeArrayCreate", "Out of memory when trying to create safe array"},
                 {"SafeArrayAccessData", "Failed zeroing the safe array"}};
    for (const auto& c : cases) {
        // Each fault gets its own machine, so the fault of the first case cannot affect the
        // second. The recorder is opened after the reset to listen on the new machine.
        auto& m = platform::testing::FreshMachine();
        TraceRecorder rec;
        m.faults().Inject(c.fault, E_OUTOFMEMORY);
        try {
            InitSafeArray(16);
            ADD_FAILURE() << c.fault;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "InitSafeArray", c.text)) << rec.Dump();
    }
}

TEST_F(UtilsTest, SafeArrayToByteArrayGivesHostFormWithChecksumWord) {
    auto v = testwire::ByteArrayVariant({1, 2, 3, 4, 5, 6, 7, 8});
    // The last word is reversed and kept in the result like the one before it.
    EXPECT_EQ(SafeArrayToByteArray(*v), (std::vector<BYTE>{4, 3, 2, 1, 8, 7, 6, 5}));
    // The received array itself is left as it was.
    EXPECT_EQ(testwire::ByteArrayContents(v->parray), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Bounds other than 0 count the same way.
    auto shifted = testwire::ByteArrayVariant({1, 2, 3, 4}, 5);
    EXPECT_EQ(SafeArrayToByteArray(*shifted), (std::vector<BYTE>{4, 3, 2, 1}));
    // An array without elements is valid and gives an empty vector, not an exception.
    EXPECT_TRUE(SafeArrayToByteArray(*testwire::ByteArrayVariant({})).empty());
}

TEST_F(UtilsTest, SafeArrayToByteArrayRefusesOtherValuesAndPartialWords) {
    TraceRecorder rec;
    auto ten = testwire::ByteArrayVariant(std::vector<BYTE>(10, 7));
    try {
        // Ten bytes pass the type check and fail only in the swap, which is why the error is
        // traced under ArrayDwordSwap.
        SafeArrayToByteArray(*ten);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Trying to swap array of size that is not a multiple of 4!");
    }
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "ArrayDwordSwap",
                        "Trying to swap array of size that is not a multiple of 4!"));

    platform::Variant number(std::int32_t{5});
    EXPECT_THROW(SafeArrayToByteArray(*number), std::invalid_argument);
    // Two 32-bit elements take eight bytes, a valid length, so only the element type can cause the
    // refusal.
    platform::SafeArrayPtr longs(SafeArrayCreateVector(VT_I4, 0, 2));
    platform::Variant longArray(std::move(longs));
    EXPECT_THROW(SafeArrayToByteArray(*longArray), std::invalid_argument);
    EXPECT_THROW(SafeArrayToByteArray(static_cast<SAFEARRAY*>(nullptr)), std::invalid_argument);
}

// A message value of another type than bytes is no byte array to wipe: its elements stay theirs.
TEST_F(UtilsTest, WipeByteArrayZeroesBytesOnlyAndLeavesOtherArraysWhole) {
    platform::Variant bytes = testwire::ByteArrayVariant({1, 2, 3, 4});
    WipeByteArray(bytes->parray);
    EXPECT_EQ(testwire::ByteArrayContents(bytes->parray), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // The elements are BSTR pointers. Zeroing their memory would leave null pointers behind and
    // lose the strings, which the checks below would notice.
    platform::SafeArrayPtr texts(SafeArrayCreateVector(VT_BSTR, 0, 2));
    for (LONG i = 0; i < 2; ++i) {
        platform::Bstr text(i == 0 ? L"ctrl0" : L"message");
        // Putting an element copies the string, so the local Bstr may go out of scope.
        ASSERT_EQ(SafeArrayPutElement(texts.get(), &i, text.get()), S_OK);
    }
    WipeByteArray(texts.get());
    for (LONG i = 0; i < 2; ++i) {
        BSTR text = nullptr;
        // The element comes back as a copy that the caller owns and has to free.
        ASSERT_EQ(SafeArrayGetElement(texts.get(), &i, &text), S_OK);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text), i == 0 ? L"ctrl0" : L"message");
        SysFreeString(text);
    }
    // A null array is accepted; the call only has to return.
    WipeByteArray(nullptr);
}

}  // namespace
