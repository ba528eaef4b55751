// The request gate over real HTTPS: what is let through, what is refused, and the exact replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "server_harness.h"

namespace qm::test {
namespace {

// The Origin line formPost sends when no headers are given; AnswerCarriesExactBodyAndHeaders
// expects kPageOrigin echoed back in Access-Control-Allow-Origin.
const std::string kOriginHeader = std::string("Origin: ") + kPageOrigin;

// Answered without opening anything: a fresh "SessionID" and nothing else.
std::string closeRequest() {
  // Carries no SessionId, only FunctionName, so nearly every passing case in this file checks its
  // outcome through isFreshSessionAnswer.
  return jsonObject({{"FunctionName", "QuillmarkClose"}});
}

// Eight characters of 0-9 and A-Z, then "_SID".
bool isSessionId(const std::string& text) {
  // 12 is the eight checked characters plus "_SID"; checking the size first keeps text.begin() + 8
  // inside the string. "A1B2C3D4_SID" passes, "a1b2c3d4_SID" does not.
  if (text.size() != 12 || !text.ends_with("_SID")) return false;
  return std::all_of(text.begin(), text.begin() + 8,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// An answer with SessionID plus any second field, such as a result, is rejected, and the single
// field is only dereferenced once size() is known to be 1.
bool isFreshSessionAnswer(const HttpResponse& response) {
  auto answer = response.answer();
  return response.status == 200 && answer && answer->size() == 1 &&
         answer->begin()->first == "SessionID" && isSessionId(answer->begin()->second);
}

// Each test gets its own root, server and client; root is declared before server because members
// are built in declaration order and server{root} needs a constructed root.
class GateTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so no case runs against a server that never came
  // up.
  void SetUp() override { ASSERT_TRUE(server.waitServing()) << server.logText(); }

  // A good request after the case under test: the server still serves.
  void expectStillServing() {
    // A new client, so a connection of `client` that the case under test broke cannot fail this
    // check.
    HttpsClient fresh;
    EXPECT_TRUE(isFreshSessionAnswer(fresh.post(closeRequest()))) << server.logText();
    EXPECT_TRUE(server.running());
  }

  // The headers are taken by value and replace the default entirely: a case passing {} sends no
  // Origin at all.
  HttpRequest formPost(std::string_view json, std::vector<std::string> headers = {kOriginHeader}) {
    HttpRequest request;
    request.body = formBody(json);
    request.headers = std::move(headers);
    return request;
  }

  TempRoot root;
  ServerProcess server{root};
  HttpsClient client;
};

TEST_F(GateTest, PreflightForPrivateNetworkPostGets204) {
  HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.headers = {"Origin: https://page.example:9443", "Access-Control-Request-Method: POST",
                       "Access-Control-Request-Private-Network: true"};
  HttpResponse response = client.send(preflight);
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "https://page.example:9443");
  EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(response.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(response.header("Access-Control-Max-Age"), "30");
  // Unlike the 200 answers, which carry this header, the 204 has none.
  EXPECT_FALSE(response.header("X-XSS-Protection"));
  EXPECT_TRUE(response.body.empty());

  // Anything short of exactly that closes the connection without a response.
  const std::vector<std::vector<std::string>> refused = {
      {"Access-Control-Request-Method: POST"},
      {"Access-Control-Request-Method: GET", "Access-Control-Request-Private-Network: true"},
      {"Access-Control-Request-Method: POST", "Access-Control-Request-Private-Network: TRUE"},
  };
  // Only the headers change, so each refused variant also drops the Origin line; a status of 0
  // means no HTTP response was read at all.
  for (const auto& headers : refused) {
    preflight.headers = headers;
    EXPECT_EQ(client.send(preflight).status, 0) << headers.back();
  }
  // curl may send a request again when a reused connection closes without a response.
  EXPECT_GE(server.logCount("[Error] Request method error: OPTIONS"), refused.size());
}

TEST_F(GateTest, OtherMethodsCloseTheConnection) {
  // Lowercase "post" is refused like GET, so the method is matched with its case.
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "post"}) {
    HttpRequest request;
    request.method = method;
    request.target = "/any/path";
    HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 0) << method;
    EXPECT_NE(response.code, CURLE_OK) << method;
    // The log is polled rather than checked once, as the refusal may be written after the client
    // already sees the connection closed.
    EXPECT_TRUE(server.waitLog(std::string("[Error] Request method error: ") + method)) << method;
  }
  expectStillServing();
}

TEST_F(GateTest, AnswerCarriesExactBodyAndHeaders) {
  HttpResponse response =
      client.send(formPost(closeRequest(), {kOriginHeader, "Connection: keep-alive"}));
  ASSERT_EQ(response.status, 200);
  std::string id = response.value("SessionID");
  EXPECT_TRUE(isSessionId(id)) << response.body;
  // value() gave the plain id while the body holds its Base64 form, with exactly one space after
  // the colon.
  EXPECT_EQ(response.body, "{\"SessionID\": \"" + tool::base64Encode(id) + "\"}");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kPageOrigin);
  EXPECT_EQ(response.header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(response.header("Keep-Alive"), "timeout=15, max=100");
  EXPECT_FALSE(response.header("Content-Type"));

  // The keep-alive header only for a request that asks for it, in any case; the connection is
  // reused either way (HTTP/1.1).
  response = client.send(formPost(closeRequest(), {kOriginHeader, "Connection: Keep-ALIVE"}));
  // "Keep-ALIVE" still earns the header, so the token is compared without regard to case.
  EXPECT_EQ(response.header("Keep-Alive"), "timeout=15, max=100");
  EXPECT_EQ(response.newConnections, 0);
  response = client.send(formPost(closeRequest(), {kOriginHeader}));
  EXPECT_FALSE(response.header("Keep-Alive"));
  EXPECT_EQ(response.newConnections, 0);
  // A request asking to close is answered normally, just without the Keep-Alive header.
  response = client.send(formPost(closeRequest(), {kOriginHeader, "Connection: close"}));
  EXPECT_TRUE(isFreshSessionAnswer(response));
  EXPECT_FALSE(response.header("Keep-Alive"));
}

TEST_F(GateTest, HostMustNameThisMachine) {
  // 15 characters of "localhost:56454" plus 55 x's give 70, longer than the 63 characters the log
  // keeps below.
  const std::string longHost = "localhost:56454" + std::string(55, 'x');  // 70 characters
  struct Case {
    bool ipv6;
    std::string host;  // empty: the client's own "localhost:<port>"
    bool local;
    std::string target = "/";
  } cases[] = {
      {true, "[::1]:56454", false},
      {true, "", true},
      {false, "127.0.0.1:56454", true},
      {false, longHost, true},
      {false, "evil.example:56454", false},
      {false, "localhost", false},
      {false, "LOCALHOST:56454", false},
      // DNS rebinding: a query argument cannot stand in for the header.
      {false, "rebind.example.net:56454", false, "/?Host=localhost:56454"},
  };
  // Case host is pushed after the default Origin; an empty host leaves the client's own Host line
  // in place.
  for (const Case& c : cases) {
    HttpRequest request = formPost(closeRequest());
    request.ipv6 = c.ipv6;
    request.target = c.target;
    if (!c.host.empty()) request.headers.push_back("Host: " + c.host);
    HttpResponse response = client.send(request);
    if (c.local) {
      EXPECT_TRUE(isFreshSessionAnswer(response)) << c.host << " " << response.body;
    } else {
      // A refused host still gets status 200 with an error result and no CORS header, unlike a bad
      // method, which closes the connection.
      EXPECT_EQ(response.status, 200) << c.host;
      EXPECT_EQ(response.body, R"({"result": "NjE5MDQ="})") << c.host;  // 61904
      EXPECT_FALSE(response.header("Access-Control-Allow-Origin")) << c.host;
    }
  }
  // The logged Host is cut after 63 characters: the 63-character prefix is there, the 64-character
  // one is not.
  EXPECT_TRUE(server.logHas("[Normal] Host: " + longHost.substr(0, 63)));
  EXPECT_FALSE(server.logHas("[Normal] Host: " + longHost.substr(0, 64)));
  // Five cases in the table are non-local ([::1] named explicitly, evil, bare localhost,
  // LOCALHOST, rebind), one warning each.
  EXPECT_EQ(server.logCount("[Warning] This connection is NOT from localhost"), 5u);
}

TEST_F(GateTest, OriginComesFromOriginOrReferer) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::optional<std::string> allowedOrigin;  // nullopt: the 61012 answer
    std::string extraFields = {};              // appended to the form body
  } cases[] = {
      {"/", {"Origin: https://a.example:8443"}, "https://a.example:8443"},
      {"/",
       {"Origin: null", "Referer: https://page.example:9443/dir/index.html?x=1"},
       "https://page.example:9443"},
      {"/", {"Referer: http://page.example/"}, "http://page.example"},
      // A page names neither its origin nor its referer itself: query and form fields of those
      // names count for nothing.
      {"/?origin=https://query.example", {"Origin: https://a.example"}, "https://a.example"},
      {"/?Origin=https://bank.example.com", {}, std::nullopt},
      {"/?Referer=https://bank.example.com/x", {"Origin: null"}, std::nullopt},
      {"/", {}, std::nullopt, "&Origin=https%3A%2F%2Fbank.example.com"},
      {"/", {}, std::nullopt},
      {"/", {"Origin: null", "Referer: null"}, std::nullopt},
      {"/", {"Referer: page.example"}, std::nullopt},
  };
  // Case headers replace the default, so cases with {} send neither Origin nor Referer.
  for (const Case& c : cases) {
    HttpRequest request = formPost(closeRequest(), c.headers);
    request.target = c.target;
    // The extra fields become a second form field after Parameter, which must not count as an
    // origin.
    request.body += c.extraFields;
    HttpResponse response = client.send(request);
    ASSERT_EQ(response.status, 200) << c.target;
    if (c.allowedOrigin) {
      EXPECT_TRUE(isFreshSessionAnswer(response)) << response.body;
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), *c.allowedOrigin);
    } else {
      EXPECT_EQ(response.result(), "61012");
      EXPECT_FALSE(response.header("Access-Control-Allow-Origin"));
    }
  }
  // Logged for the case whose Origin is null and whose Referer names page.example:9443.
  EXPECT_TRUE(server.logHas("[Normal] New Origin: https://page.example:9443"));
  EXPECT_TRUE(server.logHas("[Warning] UrlList error: "));
}

TEST_F(GateTest, Ipv4PeerOtherThan127001IsRefused) {
  HttpRequest request = formPost(closeRequest());
  // Still a loopback address, so only the peer-address check can be what refuses it.
  request.localAddress = "127.0.0.2";
  HttpResponse response = client.send(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.code, CURLE_OK);
  EXPECT_TRUE(server.waitLog("[Warning] Illegal connection ip: 127.0.0.2"));
  expectStillServing();
}

TEST_F(GateTest, OnlyTls12And13AreSpoken) {
  const std::string output = root.path() + "/gnutls-cli.txt";
  const int port = kPorts[0];
  // A nonzero result means the handshake failed; only the 1.2 and 1.3 priority strings must
  // succeed.
  EXPECT_NE(gnutlsHandshake("NORMAL:-VERS-ALL:+VERS-TLS1.0", port, client.caFile(), output), 0);
  EXPECT_NE(gnutlsHandshake("NORMAL:-VERS-ALL:+VERS-TLS1.1", port, client.caFile(), output), 0);
  EXPECT_EQ(gnutlsHandshake("NORMAL:-VERS-ALL:+VERS-TLS1.2", port, client.caFile(), output), 0);
  EXPECT_EQ(gnutlsHandshake("NORMAL:-VERS-ALL:+VERS-TLS1.3", port, client.caFile(), output), 0);
  // This system gets the ECDSA certificate.
  std::ifstream transcript(output);
  // Read after all four handshakes, so the text comes from the output of the last call.
  std::string text((std::istreambuf_iterator<char>(transcript)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("subject `CN=localhost"), std::string::npos);
  EXPECT_NE(text.find("EC/ECDSA key 384 bits"), std::string::npos);
  EXPECT_EQ(text.find("RSA key"), std::string::npos);
  // OR-ing the minimum and maximum of one version pins curl to exactly that version.
  const std::pair<long, const char*> versions[] = {
      {long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2}, "TLS 1.2"},
      {long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3}, "TLS 1.3"},
  };
  for (auto [version, name] : versions) {
    HttpRequest request = formPost(closeRequest());
    request.tlsVersion = version;
    EXPECT_TRUE(isFreshSessionAnswer(client.send(request))) << name;
    EXPECT_TRUE(server.logHas(std::string("[Normal] TLS version: ") + name));
  }
  EXPECT_FALSE(server.logHas("Insecure connection"));
}

TEST_F(GateTest, MalformedPostsCloseTheConnection) {
  std::string twoHundredKeys = "{";
  // 200 pairs like "k0":"v", each followed by a comma; the last comma becomes the closing brace,
  // giving valid JSON.
  for (int i = 0; i < 200; ++i) twoHundredKeys += "\"k" + std::to_string(i) + "\":\"v\",";
  twoHundredKeys.back() = '}';
  // A request whose Base64 text holds a "+" early: sent unescaped the form turns it into a
  // space, and the decoding stops there.
  std::string withPlus;
  // pad grows by one '>' per round until the Base64 text holds a '+' more than eight characters
  // before its end; that first padding is kept.
  for (int pad = 0; withPlus.empty(); ++pad) {
    std::string json =
        jsonObject({{"FunctionName", "QuillmarkClose"}, {"p", std::string(pad, '>') + "?"}});
    std::string encoded = tool::base64Encode(json);
    if (encoded.find('+') < encoded.size() - 8) withPlus = encoded;
  }
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
  } cases[] = {
      {"no Parameter", "Other=" + formEscape(tool::base64Encode(closeRequest())), {}},
      {"not Base64", "Parameter=!!!!", {}},
      {"Base64 of non-JSON", "Parameter=" + formEscape(tool::base64Encode("<html>}</html>")), {}},
      {"single token", "Parameter=" + formEscape(tool::base64Encode("{}")), {}},
      {"200 keys", "Parameter=" + formEscape(tool::base64Encode(twoHundredKeys)), {}},
      {"unescaped plus", "Parameter=" + withPlus, {}},
      {"no content type", formBody(closeRequest()), {"Content-Type:"}},
      {"text content type", formBody(closeRequest()), {"Content-Type: text/plain"}},
  };
  // Each case's Origin is added after its own headers; an empty "Content-Type:" line in curl
  // removes the header curl would otherwise send.
  for (const Case& c : cases) {
    HttpRequest request;
    request.body = c.body;
    request.headers = c.headers;
    request.headers.push_back(kOriginHeader);
    HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 0) << c.name << ": " << response.body;
  }
  // The same text with its '+' escaped is answered, so the unescaped case failed through the '+'
  // alone.
  HttpRequest escaped = formPost("");
  escaped.body = "Parameter=" + formEscape(withPlus);
  EXPECT_TRUE(isFreshSessionAnswer(client.send(escaped)));
  // Six, not eight: not every refused case has to reach this log line.
  EXPECT_GE(server.logCount("[Error] Memory allocate fail at file: "), 6u);
  expectStillServing();
}

TEST_F(GateTest, LargeParameterIsAnswered) {
  // 7,600,000 characters grow to about 10.1 MB in Base64, over 10 MB yet far under the 64 MiB cap.
  std::string json =
      jsonObject({{"FunctionName", "QuillmarkClose"}, {"filler", std::string(7'600'000, 'q')}});
  HttpRequest request = formPost(json);
  ASSERT_GT(request.body.size(), 10'000'000u);
  EXPECT_TRUE(isFreshSessionAnswer(client.send(request)));
  expectStillServing();
}

// The process's peak resident memory in bytes; 0 when unreadable.
std::size_t peakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:   2048 kB" gives 2048 * 1024; stoull skips the leading spaces and stops at " kB". A
    // vanished process or missing line gives 0.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(GateTest, ParameterOverTheLimitIsRefusedEarly) {
  // 64 * 1024 * 1024 = 67108864, the number in the expected log line; the body exceeds it by 4096
  // bytes.
  constexpr std::size_t kLimit = 64 * 1024 * 1024;  // the server's cap on a collected Parameter
  HttpRequest request = formPost("");
  request.body = "Parameter=" + std::string(kLimit + 4096, 'A');
  HttpResponse response = client.send(request);
  EXPECT_NE(response.code, CURLE_OK);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(server.logCount("[Warning] Parameter too long, connection closed: 67108864"), 1u);
  // Collecting the whole body and decoding it used to cost about three times its size.
  std::size_t peak = peakMemory(server.id());
  EXPECT_GT(peak, 0u);
  // About 1.5 times the 64 MiB body, roughly 100 MB: the server must refuse before holding the
  // whole body, let alone a decoded copy.
  EXPECT_LT(peak, request.body.size() * 3 / 2);
  expectStillServing();
}

// Sixteen bodies, each under the limit of a connection, are far over what the server buffers in
// all: those beyond the budget are refused as an oversized one is, the others are answered, and
// the server stays small and serving.
TEST_F(GateTest, ManyLargeBodiesAtOnceStayWithinTheBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string json =
      jsonObject({{"FunctionName", "QuillmarkClose"}, {"filler", std::string(45'000'000, 'q')}});
  // Shared so the sixteen requests send one copy of the 60 MB body rather than sixteen.
  auto body = std::make_shared<const std::string>(formBody(json));
  ASSERT_GT(body->size(), 60'000'000u);
  ASSERT_LT(body->size(), 64 * kMiB);
  std::vector<HttpRequest> requests(16);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].ipv6 = i % 2 == 1;  // the budget is the server's, across its listeners
    requests[i].sharedBody = body;
    requests[i].headers = {kOriginHeader};
  }
  std::size_t answered = 0;
  std::size_t refused = 0;
  // A response that is neither a fresh answer nor a bare close counts in neither tally, and the
  // sum check below then fails.
  for (const HttpResponse& response : sendAtOnce(requests)) {
    if (isFreshSessionAnswer(response)) {
      ++answered;
    } else if (response.code != CURLE_OK && response.body.empty()) {  // closed, no answer
      ++refused;
    }
  }
  EXPECT_EQ(answered + refused, requests.size());
  EXPECT_GE(answered, 1u);
  EXPECT_GE(refused, 1u);
  // 268435456 is 256 MiB: about four 60 MB bodies fit at once, so with sixteen at once some must
  // be refused, each logged once.
  EXPECT_EQ(server.logCount("[Warning] Request bodies over budget, connection closed: 268435456"),
            refused);
  std::size_t peak = peakMemory(server.id());
  std::printf("16 bodies of %zu bytes: %zu answered, %zu refused, server peak %zu MiB\n",
              body->size(), answered, refused, peak / kMiB);
  EXPECT_GT(peak, 0u);
  // All sixteen bodies held together would be near 960 MB.
  EXPECT_LT(peak, 512 * kMiB);
  expectStillServing();
}

std::size_t openDescriptors(int pid) {
  std::error_code ignored;
  // An unreadable fd folder leaves the iterator at its end, so the count is 0.
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ignored);
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

// Connections that never send a byte hold a listener's places only until they time out, and
// never more places than its limit, so they cannot take every descriptor of the server.
TEST_F(GateTest, IdleConnectionsAreLimitedAndTimeOut) {
  constexpr std::size_t kLimit = 128;  // the server's connections per listener
  std::size_t before = openDescriptors(server.id());
  std::vector<TcpEnd> idle;
  // 144 connections: 16 beyond the limit, which must get no descriptor of their own.
  for (std::size_t i = 0; i < kLimit + 16; ++i) {
    idle.push_back(TcpEnd::connected(kPorts[0]));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  // Polls every 20 ms for up to 5 s until the server holds 128 more descriptors than before.
  for (int waited = 0; waited < 5000 && openDescriptors(server.id()) < before + kLimit;
       waited += 20) {
    sleepMs(20);
  }
  sleepMs(200);
  std::size_t held = openDescriptors(server.id()) - before;
  EXPECT_GE(held, kLimit);
  EXPECT_LE(held, kLimit + 4);  // a log file may be open too
  // The [::1] listener serves at once; the crowded one once the idle connections timed out.
  HttpRequest overIpv6 = formPost(closeRequest());
  overIpv6.ipv6 = true;
  // The [::1] listener has its own limit, so it is not crowded out by the 144 IPv4 connections.
  EXPECT_TRUE(isFreshSessionAnswer(client.send(overIpv6)));
  // Waits up to 30 s for the server to drop the oldest idle connection.
  for (int waited = 0; waited < 30000 && !idle.front().closedByPeer(); waited += 100) {
    sleepMs(100);
  }
  EXPECT_TRUE(idle.front().closedByPeer());
  EXPECT_TRUE(isFreshSessionAnswer(client.post(closeRequest(), kPorts[0])));
}

TEST_F(GateTest, BinaryHeaderBytesDoNotHarm) {
  std::string binary;
  // Every byte value but NUL, CR and LF, which would end the header line; only the server's
  // survival is checked, not its reply.
  for (int c = 1; c < 256; ++c) {
    if (c != '\r' && c != '\n') binary += static_cast<char>(c);
  }
  for (const char* name : {"Origin", "Referer", "Host", "Connection", "X-Other"}) {
    HttpRequest request = formPost(closeRequest(), {std::string(name) + ": http" + binary});
    client.send(request);
    ASSERT_TRUE(server.running()) << name;
  }
  expectStillServing();
}

TEST_F(GateTest, BodyCutOffMidwayLeavesNoTraceInTheNextRequest) {
  // Half a Parameter: if it stayed behind, the next request's text would be spoiled.
  HttpRequest cut = formPost(
      jsonObject({{"FunctionName", "QuillmarkClose"}, {"filler", std::string(60'000, 'z')}}));
  // The client aborts after sending half the body, hence CURLE_ABORTED_BY_CALLBACK rather than a
  // server error.
  cut.abortAfter = cut.body.size() / 2;
  HttpResponse response = client.send(cut);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.code, CURLE_ABORTED_BY_CALLBACK);
  for (bool ipv6 : {false, true}) {
    HttpRequest next = formPost(closeRequest());
    next.ipv6 = ipv6;
    EXPECT_TRUE(isFreshSessionAnswer(client.send(next))) << ipv6;
  }
}

TEST_F(GateTest, TwoHundredConnectionsAtOnce) {
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 200; ++i) {
    HttpRequest request = formPost(closeRequest());
    // Alternating halves the load: 100 connections per listener, under its 128.
    request.ipv6 = i % 2 == 1;
    requests.push_back(request);
  }
  std::set<std::string> ids;
  for (const HttpResponse& response : sendAtOnce(requests)) {
    EXPECT_TRUE(isFreshSessionAnswer(response)) << response.code << " " << response.body;
    ids.insert(response.value("SessionID"));
  }
  // Every one of the 200 answers carried a distinct id.
  EXPECT_EQ(ids.size(), requests.size());
  expectStillServing();
}

TEST_F(GateTest, ThousandsOfMalformedRequestsLeaveTheServerServing) {
  std::vector<HttpRequest> malformed(4);
  malformed[0].method = "GET";
  malformed[1].body = "Parameter=%%%";
  malformed[2].body = formBody("[1,2");
  malformed[3].method = "OPTIONS";
  malformed[3].headers = {"Access-Control-Request-Method: POST"};
  constexpr int kRequests = 3000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int sent = 0;
  int answered = 0;
  for (; sent < kRequests && std::chrono::steady_clock::now() < deadline; ++sent) {
    // Kind is sent % 4 and the stack is sent % 2, so GET and the bad JSON always go over IPv4 and
    // the bad escape and the bare preflight over IPv6.
    HttpRequest request = malformed[sent % malformed.size()];
    request.ipv6 = sent % 2 == 1;
    answered += client.send(request).status != 0 ? 1 : 0;
  }
  // The three-minute deadline may end the loop early, but at least 500 requests must have been
  // sent.
  EXPECT_GT(sent, 500);
  EXPECT_EQ(answered, 0);
  expectStillServing();
}

}  // namespace
}  // namespace qm::test
