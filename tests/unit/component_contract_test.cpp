// What every crypto component owes its callers, run on the real component over the software
// token and on the scripted component that the adapter, session and server tests use in its
// place. A case holds the calls and the checks once; the scripted column is the script that makes
// the scripted component stand for the same token. Where the two legitimately differ, the case
// says so (`scriptedDiffers`) and checks only what both promise.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "../fixtures/component_token/token_fixture.h"
#include "../fixtures/scripted_component/scripted_component.h"
#include "temp_root.h"
#include "util/tool.h"

namespace qm::test {
namespace {

using com::BSTR;
using com::HRESULT;

constexpr int kPinEmpty = 3001, kPinIncorrect = 3002, kNotCertificate = 1004;

HRESULT hresultOf(int error) {
  return static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(error));
}

// Script lines for a method that fails with `error`, as the component reports it.
std::string failing(const char* method, int error) {
  char hresult[16];
  std::snprintf(hresult, sizeof hresult, "0x%08X", static_cast<unsigned>(hresultOf(error)));
  return std::string(method) + " fail " + hresult + "\nget_lastError int " + std::to_string(error) +
         "\n";
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

// The demo CA's certificate body stands for "a certificate" where the scripted component lists
// one: Base64 DER of a few hundred bytes, as the token's own.
std::string demoCertificateBase64() {
  std::ifstream in(gToken->caFile());
  std::string body;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-----", 0) != 0) body += line;
  }
  return body;
}

enum class Kind { kReal, kScripted };

// One call's outcome as a caller sees it.
struct Outcome {
  HRESULT result = 0;
  std::optional<std::string> text;  // set when a text method handed out a text
  std::int32_t number = -12345;
  std::int32_t lastError = -1;
};

class Component {
 public:
  explicit Component(component::IZDGPKICrypt* crypt) : crypt_(crypt) {}
  component::IZDGPKICrypt* operator->() const { return crypt_; }

  Outcome text(const std::function<HRESULT(BSTR*)>& call) const {
    Outcome outcome;
    BSTR out = nullptr;
    outcome.result = call(&out);
    if (out != nullptr) outcome.text = take(out);
    crypt_->get_lastError(&outcome.lastError);
    return outcome;
  }
  Outcome number(const std::function<HRESULT(std::int32_t*)>& call) const {
    Outcome outcome;
    outcome.result = call(&outcome.number);
    crypt_->get_lastError(&outcome.lastError);
    return outcome;
  }

 private:
  component::IZDGPKICrypt* crypt_;
};

struct Case {
  const char* name;
  // Directives that make the scripted component answer as the token does.
  std::function<std::string()> script;
  std::function<void(const Component&, Kind)> check;
};

// A failure as both components report it: a failed HRESULT that carries the reason in its low
// 16 bits, the same reason in get_lastError, and no text handed out.
void expectFailure(const Outcome& outcome, int error) {
  EXPECT_EQ(outcome.result, hresultOf(error));
  EXPECT_EQ(outcome.lastError, error);
  EXPECT_FALSE(outcome.text) << *outcome.text;
}

void expectValidCms(const std::string& base64, const std::string& data) {
  const std::string der = tool::base64Decode(base64);
  gnutls_pkcs7_t pkcs7;
  ASSERT_GE(gnutls_pkcs7_init(&pkcs7), 0);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                    static_cast<unsigned>(der.size())};
  ASSERT_GE(gnutls_pkcs7_import(pkcs7, &in, GNUTLS_X509_FMT_DER), 0);
  gnutls_x509_trust_list_t trust;
  gnutls_x509_trust_list_init(&trust, 0);
  ASSERT_GT(gnutls_x509_trust_list_add_trust_file(trust, gToken->caFile().c_str(), nullptr,
                                                  GNUTLS_X509_FMT_PEM, 0, 0),
            0);
  EXPECT_EQ(gnutls_pkcs7_verify(pkcs7, trust, nullptr, 0, 0, nullptr, 0), 0);
  gnutls_datum_t embedded{};
  ASSERT_GE(gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(embedded.data), embedded.size), data);
  gnutls_free(embedded.data);
  gnutls_x509_trust_list_deinit(trust, 1);
  gnutls_pkcs7_deinit(pkcs7);
}

const Case kCases[] = {
    {"CardDetection", [] { return "GPKI_GetSlotCount int 1\nGPKI_DetectCard int 1\n"; },
     [](const Component& c, Kind) {
       Outcome slots = c.number([&](auto* out) { return c->GPKI_GetSlotCount(out); });
       EXPECT_EQ(slots.result, com::S_OK);
       EXPECT_EQ(slots.number, 1);
       Outcome card = c.number([&](auto* out) { return c->GPKI_DetectCard(0, out); });
       EXPECT_EQ(card.result, com::S_OK);
       EXPECT_EQ(card.number, 1);
     }},
    // The VARIANT list and the text list name the same certificates: a zero-based array of
    // BSTRs, and each text followed by ';'.
    {"CertificateListing",
     [] {
       const std::string cert = scriptEscape(demoCertificateBase64());
       return "GPKI_EnumCerts array s:" + cert + "\nGPKI_EnumCertsToString text " + cert +
              ";\nget_lastError int 0\n";
     },
     [](const Component& c, Kind) {
       com::VARIANT list;
       com::variantInit(&list);
       ASSERT_EQ(c->GPKI_EnumCerts(0, &list), com::S_OK);
       ASSERT_EQ(list.vt, com::VT_ARRAY | com::VT_VARIANT);
       ASSERT_NE(list.parray, nullptr);
       ASSERT_EQ(list.parray->rgsabound[0].cElements, 1u);
       EXPECT_EQ(list.parray->rgsabound[0].lLbound, 0);
       const auto* items = static_cast<const com::VARIANT*>(list.parray->pvData);
       ASSERT_EQ(items[0].vt, com::VT_BSTR);
       const std::string certificate = com::bstrToUtf8(items[0].bstrVal).value_or("");
       com::variantClear(&list);
       EXPECT_GT(certificate.size(), 300u);
       EXPECT_FALSE(tool::base64Decode(certificate).empty());

       Outcome text = c.text([&](BSTR* out) { return c->GPKI_EnumCertsToString(0, out); });
       EXPECT_EQ(text.result, com::S_OK);
       EXPECT_EQ(text.text, certificate + ";");
       EXPECT_EQ(text.lastError, 0);
     }},
    {"WrongPinIsRefusedWithItsReason",
     [] { return failing("GPKI_VerifyPIN", kPinIncorrect) + "GPKI_GetErrorPINCount int 1\n"; },
     [](const Component& c, Kind) {
       Outcome wrong =
           c.number([&](auto* out) { return c->GPKI_VerifyPIN(Text("000000"), 0, out); });
       EXPECT_EQ(wrong.result, hresultOf(kPinIncorrect));
       EXPECT_EQ(wrong.lastError, kPinIncorrect);
       Outcome count = c.number([&](auto* out) { return c->GPKI_GetErrorPINCount(out); });
       EXPECT_EQ(count.number, 1);
       // The token's count goes back with the right PIN, so later cases start clean.
       std::int32_t ignored = 0;
       c->GPKI_VerifyPIN(Text(kTokenPin), 0, &ignored);
     }},
    {"SigningWithoutPinIsRefused", [] { return failing("GPKI_SignData", kPinEmpty); },
     [](const Component& c, Kind) {
       expectFailure(c.text([&](BSTR* out) {
         return c->GPKI_SignData(Text(""), Text("no pin"), Text("65001"), 0, 0, out);
       }),
                     kPinEmpty);
     }},
    // Base64 that is no DER certificate.
    {"NotACertificateIsRefused", [] { return failing("CAPICertGetSubject", kNotCertificate); },
     [](const Component& c, Kind) {
       expectFailure(c.text([&](BSTR* out) {
         return c->CAPICertGetSubject(Text(tool::base64Encode("hello world")), 0, out);
       }),
                     kNotCertificate);
     }},
    // Differs: the scripted component answers the text its script gives, with no cryptography
    // behind it; only the real signature is checked against the demo CA.
    {"SignedDataVerifies",
     [] {
       return "GPKI_SignData text " + scriptEscape(demoCertificateBase64()) +
              "\nget_lastError int 0\n";
     },
     [](const Component& c, Kind kind) {
       Outcome signature = c.text([&](BSTR* out) {
         return c->GPKI_SignData(Text(kTokenPin), Text("hello"), Text("65001"), 0, 0, out);
       });
       EXPECT_EQ(signature.result, com::S_OK);
       EXPECT_EQ(signature.lastError, 0);
       ASSERT_TRUE(signature.text);
       EXPECT_FALSE(tool::base64Decode(*signature.text).empty());
       if (kind == Kind::kReal) expectValidCms(*signature.text, "hello");
     }},
};

class ComponentContract : public ::testing::TestWithParam<std::tuple<Kind, std::size_t>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gToken != nullptr && gToken->ready()) << "software token not made";
    const auto [kind, index] = GetParam();
    if (kind == Kind::kReal) {
      root_.setEnv("QUILLMARK_COMPONENT_DIR", componentBinDir() + "/components");
    } else {
      root_.setEnv("QUILLMARK_COMPONENT_DIR", componentBinDir() + "/" + kComponentDirFromBin);
      std::ofstream(root_ / "script.txt") << kCases[index].script();
      root_.setEnv(kScriptVariable, root_ / "script.txt");
      root_.setEnv(kRecordVariable, std::nullopt);
    }
  }

  support::TempRoot root_{"contract"};
};

TEST_P(ComponentContract, Holds) {
  const auto [kind, index] = GetParam();
  ComponentRef crypt;
  ASSERT_NE(crypt.get(), nullptr) << "component not created";
  kCases[index].check(Component(crypt.get()), kind);
}

std::string caseName(const ::testing::TestParamInfo<ComponentContract::ParamType>& info) {
  const Kind kind = std::get<0>(info.param);
  return std::string(kind == Kind::kReal ? "Real" : "Scripted") + "_" +
         kCases[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(BothComponents, ComponentContract,
                         ::testing::Combine(::testing::Values(Kind::kReal, Kind::kScripted),
                                            ::testing::Range<std::size_t>(0, std::size(kCases))),
                         caseName);

}  // namespace
}  // namespace qm::test
