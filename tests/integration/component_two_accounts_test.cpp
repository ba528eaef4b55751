// Two users logged in at once, each with an agent, a certificate set and a token of their own.
// The first user's server takes the first fixed port and the second user's the next one; the
// real web client of each user (in node) reaches that user's own agent and signs with that
// user's own token. The second user is played by uid 65534 through setpriv (skipped where the
// machine does not allow it).
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "/usr/bin/node";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

std::vector<std::string> asNobody(std::vector<std::string> command) {
  std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command (as uid 65534 when `nobody`) to its end; its exit status, or -1.
int run(bool nobody, std::vector<std::string> command, const std::vector<std::string>& environment,
        const std::string& output, int timeoutMs = 60000) {
  auto process =
      nobody ? platform::ChildProcess::start(kSetpriv, asNobody(command), environment, output)
             : platform::ChildProcess::start(command[0], {command.begin() + 1, command.end()},
                                             environment, output);
  if (!process) return -1;
  return process->wait(timeoutMs).value_or(-1);
}

// A second certificate set, made once for the test tree as the shared one is, so the second
// user's server presents a key and roots of its own.
std::string secondCertificateSet() {
  static const std::string folder = [] {
    std::string path = binDir() + "/../tests/certificates-second";
    server::SetFault fault;
    if (!server::ensureCertificateSet(path, fault)) {
      std::fprintf(stderr, "second test certificate set: %s\n", fault.line().c_str());
      std::abort();
    }
    return path;
  }();
  return folder;
}

// Both roots of a set, as PEM, into `file`.
void writeRoots(const std::string& set, const std::string& file) {
  server::SetFault fault;
  auto roots = server::loadRootCertificates(set, fault);
  ASSERT_TRUE(roots) << fault.line();
  std::ofstream out(file);
  for (const server::RootCertificate& root : *roots) out << root.pem;
}

// True when the Base64 CMS signature verifies under the CA in `caFile` and holds `text`.
bool signedUnder(const std::string& signature, const std::string& caFile, const std::string& text) {
  std::string der = tool::base64Decode(signature);
  gnutls_pkcs7_t pkcs7;
  if (der.empty() || gnutls_pkcs7_init(&pkcs7) < 0) return false;
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(der.data()),
                    static_cast<unsigned>(der.size())};
  bool verified = false;
  if (gnutls_pkcs7_import(pkcs7, &in, GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_x509_trust_list_t trust;
    gnutls_x509_trust_list_init(&trust, 0);
    gnutls_x509_trust_list_add_trust_file(trust, caFile.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0,
                                          0);
    gnutls_datum_t embedded{};
    verified = gnutls_pkcs7_verify(pkcs7, trust, nullptr, 0, 0, nullptr, 0) == 0 &&
               gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded) >= 0 &&
               std::string(reinterpret_cast<char*>(embedded.data), embedded.size) == text;
    gnutls_free(embedded.data);
    gnutls_x509_trust_list_deinit(trust, 1);
  }
  gnutls_pkcs7_deinit(pkcs7);
  return verified;
}

// The page: the real web client finds the agent, lists the token's certificates, logs in and
// signs. Node's fetch stands in for the browser's, which sends the page's origin.
constexpr char kPage[] = R"(import { connect } from './quillmark.js';
const fromPage = (url, init) =>
  fetch(url, { ...init, headers: { ...init.headers, Origin: 'https://app.example:8443' } });
const client = await connect({ fetch: fromPage, timeout: 10000 });
const certificates = await client.certificates();
await client.verifyPin('123456');
const signature = await client.sign(process.argv[2]);
console.log(`port=${client.port}`);
console.log(`session=${client.sessionId}`);
console.log(`certificates=${certificates.length}`);
console.log(`signature=${signature}`);
)";

std::map<std::string, std::string> fieldsOf(const std::string& printout) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(printout);
  for (std::string line; std::getline(lines, line);) {
    if (auto equals = line.find('='); equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return fields;
}

// One account: its folders under `home`, its environment with the real component and the demo
// token found the default way (in its data folder).
struct Account {
  bool nobody;
  std::string home;
  std::vector<std::string> environment;

  std::string dataHome() const { return home + "/home/.local/share"; }
  std::string demoCa() const { return dataHome() + "/quillmark/softhsm/demo-ca.pem"; }
  std::string logText() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(home + "/log", ignored)) {
      text += textOf(entry.path().string());
    }
    return text;
  }
  bool waitLog(const std::string& text, int timeoutMs = 60000) const {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (logText().find(text) != std::string::npos) return true;
      sleepMs(50);
    }
    return false;
  }
};

std::vector<std::string> accountEnvironment(const TempRoot& root, const std::string& home) {
  std::vector<std::string> environment;
  for (std::string entry : root.environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "QUILLMARK_COMPONENT_DIR") {
      entry = name + "=" + binDir() + "/components";
    } else if (name == "TMPDIR") {
      entry = name + "=" + home + "/tmp";
    } else if (name == "XDG_RUNTIME_DIR") {
      entry = name + "=" + home + "/run";
    } else if (name == "HOME" || name == "XDG_DESKTOP_DIR") {
      entry = name + "=" + home + "/home";
    } else if (name == "XDG_CONFIG_HOME") {
      entry = name + "=" + home + "/home/.config";
    } else if (name == "QUILLMARK_DUMP_DIR") {
      entry = name + "=" + home + "/dumps";
    }
    environment.push_back(entry);
  }
  environment.push_back("XDG_DATA_HOME=" + home + "/home/.local/share");
  // No token settings of the caller: each account's own demo token is found the default way.
  environment.push_back("SOFTHSM2_CONF=");
  environment.push_back("QUILLMARK_PKCS11_MODULE=");
  return environment;
}

TEST(TwoAccounts, EachUsersPagesReachTheirOwnAgentAndSignWithTheirOwnToken) {
  if (!fs::exists(kNode)) GTEST_SKIP() << "node is not installed";
  TempRoot root;
  if (::geteuid() != 0 || !fs::exists(kSetpriv) ||
      run(true, {"/bin/true"}, root.environment(), root.path() + "/probe.txt") != 0) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }

  Account accounts[2] = {{false, root.path() + "/first", {}}, {true, root.path() + "/second", {}}};
  for (Account& account : accounts) {
    for (const char* sub : {"run", "tmp", "home", "log", "dumps"}) {
      fs::create_directories(account.home + "/" + sub);
    }
    support::writeLogSettings(account.home + "/tmp", account.home + "/log/ZDLog.log", 5);
    account.environment = accountEnvironment(root, account.home);
    fs::copy_file(QUILLMARK_SOURCE_DIR "/web/quillmark.js", account.home + "/quillmark.js");
    std::ofstream(account.home + "/page.mjs") << kPage;
  }
  Account& first = accounts[0];
  Account& second = accounts[1];
  installCertificateSet(first.home + "/home/.local/state");
  const fs::path secondSet = second.home + "/home/.local/state/KVLQuillmark/certificates";
  fs::create_directories(secondSet);
  for (const auto& entry : fs::directory_iterator(secondCertificateSet())) {
    fs::copy_file(entry.path(), secondSet / entry.path().filename());
  }
  for (const auto& entry : fs::recursive_directory_iterator(second.home)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::chown(second.home.c_str(), 65534, 65534), 0);
  for (const char* folder : {"/home/.local/state/KVLQuillmark",
                             "/home/.local/state/KVLQuillmark/certificates", "/run", "/tmp"}) {
    fs::permissions(second.home + folder, fs::perms::owner_all);
  }
  const std::string firstRoots = first.home + "/roots.pem";
  const std::string secondRoots = second.home + "/roots.pem";
  writeRoots(sharedCertificateSet(), firstRoots);
  writeRoots(secondCertificateSet(), secondRoots);

  // Each user's own demo token (a CA and a key of its own), made by that user.
  for (const Account& account : accounts) {
    std::vector<std::string> environment = account.environment;
    environment.push_back("QUILLMARK_DEMO_PIN=123456");
    ASSERT_EQ(run(account.nobody, {"/bin/sh", QUILLMARK_SOURCE_DIR "/scripts/make-demo-token.sh"},
                  environment, root.path() + "/token-output.txt"),
              0)
        << textOf(root.path() + "/token-output.txt");
    ASSERT_TRUE(fs::exists(account.demoCa()));
  }

  // The first user's server, then the second user's.
  std::optional<platform::ChildProcess> servers[2];
  for (int i = 0; i < 2; ++i) {
    const Account& account = accounts[i];
    const std::string program = binDir() + "/KVLQuillmark";
    servers[i] =
        account.nobody
            ? platform::ChildProcess::start(kSetpriv, asNobody({program, "0"}), account.environment,
                                            account.home + "/server-output.txt")
            : platform::ChildProcess::start(program, {"0"}, account.environment,
                                            account.home + "/server-output.txt");
    ASSERT_TRUE(servers[i]);
    ASSERT_TRUE(account.waitLog("KVLQuillmark initialization: ")) << account.logText();
    ASSERT_NE(account.logText().find("KVLQuillmark initialization: Success"), std::string::npos)
        << account.logText();
  }
  const std::string firstLog = first.logText();
  for (const char* at : {"127.0.0.1:56454", "[::1]:56454"}) {
    EXPECT_NE(firstLog.find(std::string("KVLQuillmark at ") + at + " launch state: Success"),
              std::string::npos)
        << firstLog;
  }
  std::string secondLog = second.logText();
  EXPECT_NE(secondLog.find("[Normal] Detect port 56454 state: In use, try next port"),
            std::string::npos)
      << secondLog;
  EXPECT_NE(secondLog.find("[Error] Port held by another user: 56454 0"), std::string::npos);
  for (const char* at : {"127.0.0.1:56554", "[::1]:56554"}) {
    EXPECT_NE(secondLog.find(std::string("KVLQuillmark at ") + at + " launch state: Success"),
              std::string::npos)
        << secondLog;
  }
  // The last port stays free for a third user.
  EXPECT_EQ(firstLog.find("Detect port 56654"), std::string::npos);
  EXPECT_EQ(secondLog.find("Detect port 56654"), std::string::npos);

  // Each user's page, trusting only that user's roots.
  std::map<std::string, std::string> pages[2];
  for (int i = 0; i < 2; ++i) {
    const Account& account = accounts[i];
    const std::string output = root.path() + "/page-" + std::to_string(i) + ".txt";
    std::vector<std::string> environment = account.environment;
    environment.push_back("NODE_EXTRA_CA_CERTS=" + (i == 0 ? firstRoots : secondRoots));
    // The page imports the client from its own folder.
    EXPECT_EQ(run(account.nobody, {kNode, account.home + "/page.mjs", "pay 10 to Bob"}, environment,
                  output),
              0)
        << textOf(output);
    pages[i] = fieldsOf(textOf(output));
  }
  EXPECT_EQ(pages[0]["port"], "56454");
  EXPECT_EQ(pages[1]["port"], "56554");
  // The second user's page was turned away by the first user's server before it fell over.
  EXPECT_NE(first.logText().find("[Warning] Illegal connection user: 65534"), std::string::npos)
      << first.logText();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string session = pages[i]["session"];
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(pages[i]["certificates"], "1");
    EXPECT_NE(accounts[i].logText().find("Session id: " + session), std::string::npos);
    EXPECT_EQ(accounts[1 - i].logText().find(session), std::string::npos);
    // Signed by this user's token, not by the other's.
    EXPECT_TRUE(signedUnder(pages[i]["signature"], accounts[i].demoCa(), "pay 10 to Bob"));
    EXPECT_FALSE(signedUnder(pages[i]["signature"], accounts[1 - i].demoCa(), "pay 10 to Bob"));
  }

  for (auto& server : servers) {
    server->requestStop();
    EXPECT_EQ(server->wait(30000), 0);
  }
}

}  // namespace
}  // namespace qm::test
