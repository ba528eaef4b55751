// The crypto component when the card in use is pulled and another one with the same label put
// in its place between two calls. A program of its own: the token module reads its
// configuration once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../fixtures/component_token/token_fixture.h"

namespace qm::test {
namespace {

using com::BSTR;

constexpr int kTokenRemoved = 2002;

TEST(ComponentTokenSwap, AnotherCardWithTheSameLabelIsNoticedBeforeTheNextOperation) {
  TokenFolder token;
  ASSERT_TRUE(token.ready());
  useTokenFolder(token);
  ComponentRef crypt;
  ASSERT_NE(crypt.get(), nullptr);

  std::int32_t value = -1;
  BSTR out = nullptr;
  ASSERT_EQ(crypt->GPKI_VerifyPIN(Text(kTokenPin), 0, &value), com::S_OK);
  ASSERT_EQ(crypt->GPKI_PureSign(nullptr, Text("data"), Text(""), 0, 0, &out), com::S_OK);
  take(out);

  token.removeToken();
  const std::string command = "SOFTHSM2_CONF='" + token.conf() +
                              "' softhsm2-util --init-token --free --label '" + kTokenLabel +
                              "' --pin 654321 --so-pin 87654321 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The kept login and keys belong to the old card: none of them may sign on the new one.
  EXPECT_LT(crypt->GPKI_PureSign(nullptr, Text("data"), Text(""), 0, 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(crypt.lastError(), kTokenRemoved);
  // And the old card's PIN logs in nowhere.
  EXPECT_LT(crypt->GPKI_VerifyPIN(Text(kTokenPin), 0, &value), 0);
}

}  // namespace
}  // namespace qm::test
