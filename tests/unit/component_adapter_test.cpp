// The crypto component as the adapter library drives it: named JSON functions in, result texts
// out, failures as "61011" with the reason left in get_lastError.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "../fixtures/component_token/token_fixture.h"
#include "adapter/adapter_api.h"
#include "platform/dynlib.h"
#include "util/json_map.h"
#include "util/tool.h"

namespace qm::test {
namespace {

class ComponentThroughAdapter : public ::testing::Test {
 protected:
  // The token folder is made once for the whole suite and passed to useTokenFolder before any test
  // opens the adapter library. SetUp then only checks that the folder is ready.
  static void SetUpTestSuite() {
    token_ = new TokenFolder();
    useTokenFolder(*token_);
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(token_->ready());
    // The adapter is loaded fresh for each test. If the library cannot be opened, the test stops
    // before any call is resolved or made.
    library_ =
        platform::DynamicLibrary::open(componentBinDir() + "/KVL/KVLZDGPKICryptATLAdapter.so");
    ASSERT_TRUE(library_);
    // Every run call goes through this one entry point. It takes a JSON map of named parameters
    // and a function name, and answers with text.
    call_ = library_->function<CallJsonMapMethodFunction>(adapter::kCallJsonMapMethodName);
    ASSERT_NE(call_, nullptr);
  }
  void TearDown() override {
    // Releasing after each test hands the next test a fresh component. It is skipped when SetUp
    // failed before the entry point was resolved, since there is nothing to call.
    if (call_ != nullptr) run("Quillmark_Release", {});
  }

  // Each value is set as a string, including numbers and flags such as "0" or "true". A null
  // result becomes "<null>", so it fails a comparison visibly instead of crashing.
  std::string run(const char* function,
                  std::initializer_list<std::pair<const char*, std::string>> parameters) {
    json::JsonMap map = json::JsonMap::create();
    for (const auto& [key, value] : parameters) map.set(key, value.c_str());
    // Converting the result to std::string copies the text before the next call through the
    // adapter.
    const char* result = call_(map.get(), function);
    return result != nullptr ? result : "<null>";
  }

  static TokenFolder* token_;
  std::optional<platform::DynamicLibrary> library_;
  CallJsonMapMethodFunction call_ = nullptr;
};
TokenFolder* ComponentThroughAdapter::token_ = nullptr;

TEST_F(ComponentThroughAdapter, ListsSignsAndReportsFailures) {
  std::string listed = run("GPKI_EnumCertsToString", {{"iFlags", "0"}});
  ASSERT_GT(listed.size(), 100u) << listed;
  // Each listed certificate is followed by ';', and a real certificate makes the text run well
  // past 100 characters.
  ASSERT_EQ(listed.back(), ';');
  // The VARIANT form reaches the page as the same text.
  EXPECT_EQ(run("GPKI_EnumCerts", {{"iFlags", "0"}}), listed);
  // With one certificate on the token, dropping the final ';' leaves exactly that certificate's
  // text.
  std::string certificate = listed.substr(0, listed.size() - 1);
  // "Demo User" is the CN alone, the form that flag 1 gives when the component is called directly.
  EXPECT_EQ(run("CAPICertGetSubject", {{"strCert", certificate}, {"iFlags", "true"}}), "Demo User");

  // A wrong PIN answers only "61011". The reason, 3002, is read by a separate get_lastError call,
  // and the card's wrong-PIN count goes up to 1.
  EXPECT_EQ(run("GPKI_VerifyPIN", {{"bPIN", "999999"}, {"iFlags", "0"}}), "61011");
  EXPECT_EQ(run("get_lastError", {}), "3002");
  EXPECT_EQ(run("GPKI_GetErrorPINCount", {}), "1");

  // The correct PIN in sOptPIN logs in and signs in one call. get_lastError then goes back to 0.
  std::string signature = run("GPKI_SignData", {{"sOptPIN", kTokenPin},
                                                {"sData", "hello"},
                                                {"signcodepage", "65001"},
                                                {"iFlags", "0"},
                                                {"iHashFlag", "0"}});
  EXPECT_GT(signature.size(), 1000u) << signature;
  EXPECT_EQ(run("get_lastError", {}), "0");
  EXPECT_EQ(run("CryptSignatureGetAlgorithm",
                {{"strSignature", signature}, {"iFlags", "0"}, {"index", "0"}}),
            "RSA-SHA256");

  // Text that is not Base64 fails with 1003 before any certificate parsing is reported.
  EXPECT_EQ(run("CAPICertGetIssuer", {{"strCert", "not a certificate"}, {"iFlags", "0"}}), "61011");
  EXPECT_EQ(run("get_lastError", {}), "1003");
  // The empty codePage below falls back to the 950 set here. The two UTF-8 characters are
  // therefore encoded as their four CP950 bytes, giving "pKSk5Q==".
  EXPECT_EQ(run("SetCodePage", {{"codePage", "950"}}), "0");
  EXPECT_EQ(run("GPKI_Base64Encode", {{"srcData", "\xE4\xB8\xAD\xE6\x96\x87"}, {"codePage", ""}}),
            "pKSk5Q==");
}

// A PIN marked encrypted that cannot be deciphered (no share secret here) is no PIN: the card's
// wrong-PIN count must not move.
TEST_F(ComponentThroughAdapter, UndecipherablePinIsNotTriedOnTheCard) {
  // The count is read first, so the check does not depend on what earlier calls left on the card.
  const std::string before = run("GPKI_GetErrorPINCount", {});
  // The hex text is flagged as encrypted but cannot be deciphered. It must fail before it is ever
  // offered to the card as a PIN.
  EXPECT_EQ(run("GPKI_VerifyPIN", {{"bPIN", "00112233445566778899AABBCCDDEEFF"},
                                   {"bPIN_QuillmarkEncryptFlag", "true"},
                                   {"iFlags", "0"}}),
            "61011");
  EXPECT_NE(run("get_lastError", {}), "3002");  // not a wrong PIN
  EXPECT_EQ(run("GPKI_GetErrorPINCount", {}), before);
}

}  // namespace
}  // namespace qm::test
