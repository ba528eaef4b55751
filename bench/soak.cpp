// Soak: eight pages at once against the real server and the real component on the demo token,
// over all three ports and both address families (IPv6 only where the machine has ::1), each with
// its own session, mixing echo, channel values, certificate listing and signing. Every answer is
// checked against what that page expects; an answer that carries another page's data counts as
// crossed. The server's resident memory and open descriptors are sampled throughout and their
// slope after warm-up is reported.
//
// Usage: soak [seconds (default 300)] [rounds per page (default unlimited)] [pages (default 8)]
// Exit status 0 when every answer was right and every page finished.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 300;
  long rounds = 0;  // 0: until the time is up
  int pages = 8;
};

// The harness's environment with the real component and the demo token under the root.
std::vector<std::string> realComponentEnvironment(const TempRoot& root) {
  std::vector<std::string> environment;
  for (std::string& entry : root.environment()) {
    if (entry.starts_with("QUILLMARK_COMPONENT_DIR=")) {
      entry = "QUILLMARK_COMPONENT_DIR=" + binDir() + "/components";
    }
    environment.push_back(std::move(entry));
  }
  environment.push_back("XDG_DATA_HOME=" + root.path() + "/home/.local/share");
  environment.push_back("SOFTHSM2_CONF=");
  environment.push_back("QUILLMARK_PKCS11_MODULE=");
  return environment;
}

bool hasIpv6Loopback() {
  std::ifstream in("/proc/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("00000000000000000000000000000001")) return true;
  }
  return false;
}

// The embedded content of a CMS SignedData that verifies against the CA; nullopt otherwise.
std::optional<std::string> verifiedContent(const std::string& base64, const std::string& caFile) {
  std::string der = tool::base64Decode(base64);
  gnutls_pkcs7_t pkcs7 = nullptr;
  gnutls_x509_trust_list_t trust = nullptr;
  std::optional<std::string> content;
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(der.data()),
                    static_cast<unsigned>(der.size())};
  gnutls_datum_t embedded{};
  if (gnutls_pkcs7_init(&pkcs7) >= 0 && gnutls_pkcs7_import(pkcs7, &in, GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_trust_list_init(&trust, 0) >= 0 &&
      gnutls_x509_trust_list_add_trust_file(trust, caFile.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0,
                                            0) > 0 &&
      gnutls_pkcs7_verify(pkcs7, trust, nullptr, 0, 0, nullptr, 0) == 0 &&
      gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded) >= 0) {
    content = std::string(reinterpret_cast<char*>(embedded.data), embedded.size);
    gnutls_free(embedded.data);
  }
  if (trust != nullptr) gnutls_x509_trust_list_deinit(trust, 1);
  if (pkcs7 != nullptr) gnutls_pkcs7_deinit(pkcs7);
  return content;
}

struct Tally {
  std::atomic<long> answers{0};
  std::atomic<long> wrong{0};
  std::atomic<long> crossed{0};
  std::atomic<long> failed{0};  // no answer at all (transport)
  std::mutex lock;
  std::vector<std::string> samples;  // the first few wrong answers, for the report

  void bad(bool cross, const std::string& what) {
    (cross ? crossed : wrong)++;
    std::lock_guard hold(lock);
    if (samples.size() < 10) samples.push_back(what);
  }
};

class Page {
 public:
  Page(int index, int port, bool ipv6, const std::string& caFile, Tally& tally)
      : index_(index), port_(port), ipv6_(ipv6), caFile_(caFile), tally_(tally) {}

  // Pages' own data carries this mark: "p<index>-"; another page's mark in an answer is a cross.
  std::string mark(int page) const { return "p" + std::to_string(page) + "-"; }

  bool open() {
    HttpResponse answer = send(jsonObject({{"FunctionName", "QuillmarkEcho"},
                                           {"PathID", kPathId},
                                           {"minServerVersion", kServerVersion}}));
    id_ = answer.value("SessionID");
    if (id_ == "<none>" || answer.result() != "0") return false;
    // The login stays with the session's component.
    return call({{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "123456"}, {"iFlags", "0"}})
               .result() == "0";
  }

  void round(long number, const std::string& certificates) {
    const std::string own = mark(index_) + std::to_string(number);
    // Echo on the open session: its versions, and never another session's id.
    HttpResponse echo = call({{"FunctionName", "QuillmarkEcho"}});
    std::string echoId = echo.value("SessionID");
    check(echo.result() == "0" && echo.value("ServerVersion") == kServerVersion &&
              (echoId == "<none>" || echoId == id_),
          echoId != "<none>" && echoId != id_, "echo", echo);

    // A channel value of this page, read back.
    std::string channel = "soak-" + std::to_string(index_);
    HttpResponse stored = call({{"FunctionName", "setQuillmarkValue"},
                                {"channel", channel},
                                {"domain_list", ".example"},
                                {"timeout", "5"},
                                {"value", own}});
    check(stored.result() == "0", false, "store", stored);
    HttpResponse read = call({{"FunctionName", "getQuillmarkValue"}, {"channel", channel}});
    check(read.result() == own, crossedFrom(read.result()), "read", read);

    // The certificate list is the same for every page.
    HttpResponse listed = call({{"FunctionName", "GPKI_EnumCertsToString"}, {"iFlags", "0"}});
    check(listed.result() == certificates, false, "list", listed);

    // A signature over this page's text, verified, with this page's text inside.
    HttpResponse signature = call({{"FunctionName", "GPKI_SignData"},
                                   {"sOptPIN", ""},
                                   {"sData", own},
                                   {"signcodepage", "65001"},
                                   {"iFlags", "0"},
                                   {"iHashFlag", "0"}});
    std::optional<std::string> content = verifiedContent(signature.result(), caFile_);
    check(content && *content == own, content && crossedFrom(*content), "sign", signature);
  }

  void close() { call({{"FunctionName", "QuillmarkClose"}}); }

  HttpResponse call(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string json = jsonObject(pairs);
    json.insert(1, "\"SessionId\":\"" + jsonEscape(id_) + "\",");
    return send(json);
  }

 private:
  HttpResponse send(const std::string& json) {
    HttpRequest request;
    request.port = port_;
    request.ipv6 = ipv6_;
    request.headers = {std::string("Origin: ") + kPageOrigin};
    request.body = formBody(json);
    return client_.send(request);
  }

  bool crossedFrom(const std::string& text) const {
    for (int page = 0; page < 64; ++page) {
      if (page != index_ && text.starts_with(mark(page))) return true;
    }
    return false;
  }

  void check(bool right, bool crossed, const char* step, const HttpResponse& answer) {
    ++tally_.answers;
    if (answer.status == 0) {
      ++tally_.failed;
      std::lock_guard hold(tally_.lock);
      if (tally_.samples.size() < 10) {
        tally_.samples.push_back("page " + std::to_string(index_) + " " + step + ": no answer (" +
                                 curl_easy_strerror(answer.code) + ")");
      }
      return;
    }
    if (!right) {
      tally_.bad(crossed,
                 "page " + std::to_string(index_) + " " + step + ": " + answer.body.substr(0, 200));
    }
  }

  int index_;
  int port_;
  bool ipv6_;
  std::string caFile_;
  Tally& tally_;
  HttpsClient client_;
  std::string id_;
};

struct Sample {
  double seconds;
  long rssKb;
  long descriptors;
};

std::optional<Sample> sampleProcess(int pid, double seconds) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  if (rss < 0) return std::nullopt;
  long descriptors = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++descriptors;
  }
  return Sample{seconds, rss, descriptors};
}

// Least-squares slope per minute of the samples after the first quarter (warm-up).
std::pair<double, double> slopes(const std::vector<Sample>& samples) {
  std::size_t first = samples.size() / 4;
  double n = 0, sx = 0, sr = 0, sd = 0, sxx = 0, sxr = 0, sxd = 0;
  for (std::size_t i = first; i < samples.size(); ++i) {
    double x = samples[i].seconds / 60.0;
    n += 1;
    sx += x;
    sr += samples[i].rssKb;
    sd += samples[i].descriptors;
    sxx += x * x;
    sxr += x * samples[i].rssKb;
    sxd += x * samples[i].descriptors;
  }
  double denominator = n * sxx - sx * sx;
  if (n < 2 || denominator == 0) return {0, 0};
  return {(n * sxr - sx * sr) / denominator, (n * sxd - sx * sd) / denominator};
}

int soak(const Options& options) {
  TempRoot root(1);  // errors only: the log must not be what grows
  std::string dataHome = root.path() + "/home/.local/share";
  std::string command = "XDG_DATA_HOME='" + dataHome + "' QUILLMARK_DEMO_PIN=123456 '" +
                        QUILLMARK_SOURCE_DIR + "/scripts/make-demo-token.sh' >/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "soak: the demo token could not be made\n");
    return 2;
  }
  const std::string caFile = dataHome + "/quillmark/softhsm/demo-ca.pem";
  auto server = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"},
                                              realComponentEnvironment(root),
                                              root.path() + "/server-output.txt");
  if (!server) return 2;
  HttpsClient probe;
  // The server takes the first port and leaves the others to other users.
  if (!waitAnswering(probe, kPorts[0])) {
    std::fprintf(stderr, "soak: the server does not answer on port %d\n", kPorts[0]);
    return 2;
  }
  const bool ipv6 = hasIpv6Loopback();
  std::printf("soak: %d pages, %d s%s, port 56454, IPv4%s\n", options.pages, options.seconds,
              options.rounds > 0 ? (", " + std::to_string(options.rounds) + " rounds").c_str() : "",
              ipv6 ? " and IPv6" : " only (no ::1 here)");

  Tally tally;
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < options.pages; ++i) {
    int family = ipv6 ? (i / 3) % 2 : 0;
    pages.push_back(std::make_unique<Page>(i, kPorts[0], family == 1, caFile, tally));
  }
  // The list every page must see, taken once by the first page.
  if (!pages[0]->open()) {
    std::fprintf(stderr, "soak: the first page could not open its session (%s)\n",
                 server->running() ? "another server on the ports?" : "the server ended");
    return 2;
  }
  const std::string certificates =
      pages[0]->call({{"FunctionName", "GPKI_EnumCertsToString"}, {"iFlags", "0"}}).result();
  if (certificates.size() < 100) {
    std::fprintf(stderr, "soak: no certificate on the demo token: %s\n", certificates.c_str());
    return 2;
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::atomic<bool> done{false};
  std::atomic<int> unopened{0};
  std::atomic<long> rounds{0};
  std::vector<Sample> samples;
  std::thread sampler([&] {
    while (!done.load()) {
      if (auto sample = sampleProcess(server->id(), elapsed())) samples.push_back(*sample);
      for (int i = 0; i < 10 && !done.load(); ++i) sleepMs(50);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < options.pages; ++i) {
    threads.emplace_back([&, i] {
      Page& page = *pages[i];
      if (i > 0 && !page.open()) {
        ++unopened;
        return;
      }
      for (long r = 0; Clock::now() < end && (options.rounds == 0 || r < options.rounds); ++r) {
        page.round(r, certificates);
        ++rounds;
      }
      page.close();
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  sampler.join();
  double seconds = elapsed();
  bool serverAlive = server->running();
  server->requestStop();
  std::optional<int> exitStatus = server->wait(30000);

  auto [rssSlope, fdSlope] = slopes(samples);
  std::printf(
      "soak: %.1f s, %ld rounds, %ld answers (%.1f/s), %ld wrong, %ld crossed, "
      "%ld without answer, %d pages without a session\n",
      seconds, rounds.load(), tally.answers.load(), tally.answers.load() / seconds,
      tally.wrong.load(), tally.crossed.load(), tally.failed.load(), unopened.load());
  if (!samples.empty()) {
    std::printf("soak: server RSS %ld -> %ld KB (max %ld), descriptors %ld -> %ld, %zu samples\n",
                samples.front().rssKb, samples.back().rssKb,
                std::max_element(samples.begin(), samples.end(),
                                 [](const Sample& a, const Sample& b) { return a.rssKb < b.rssKb; })
                    ->rssKb,
                samples.front().descriptors, samples.back().descriptors, samples.size());
    std::printf("soak: slope after warm-up: RSS %+.1f KB/min, descriptors %+.2f /min\n", rssSlope,
                fdSlope);
  }
  for (const std::string& sample : tally.samples) std::printf("soak: %s\n", sample.c_str());
  std::printf("soak: server %s, exit status %s\n", serverAlive ? "ran throughout" : "ENDED",
              exitStatus ? std::to_string(*exitStatus).c_str() : "none");
  bool clean = tally.wrong == 0 && tally.crossed == 0 && tally.failed == 0 && unopened == 0 &&
               serverAlive && rounds > 0;
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace qm::test

int main(int argc, char** argv) {
  qm::test::Options options;
  if (argc > 1) options.seconds = std::atoi(argv[1]);
  if (argc > 2) options.rounds = std::atol(argv[2]);
  if (argc > 3) options.pages = std::max(1, std::atoi(argv[3]));
  return qm::test::soak(options);
}
