// A smart card in a reader, end to end, with no hardware: pcscd runs as this test's own process
// with vsmartcard's virtual reader driver, a virtual CAC card (tests/fixtures/virtual_card) sits
// in that reader backed by a copy of the demo token, and the real server finds the card through
// OpenSC's module as p11-kit registers it. A page lists, signs, decrypts, and pulls the card out
// and puts it back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#ifndef QUILLMARK_CARD_TEST_PCSC
#define QUILLMARK_CARD_TEST_PCSC 0
#endif
#if QUILLMARK_CARD_TEST_PCSC
#include <winscard.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../fixtures/component_token/token_fixture.h"
#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSoftHsmConfTail[] = "objectstore.backend = file\nlog.level = ERROR\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

std::string shellQuoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A port nobody listens on now, for the reader driver to listen on.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string firstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (fs::exists(path)) return path;
  }
  return "";
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (done()) return true;
    sleepMs(50);
  }
  return done();
}

// Waits until pcscd sees the reader hold a card (or be empty), as it polls the reader driver.
bool readerHolds(bool card, int timeoutMs) {
#if QUILLMARK_CARD_TEST_PCSC
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    return false;
  }
  char readers[4096];
  DWORD size = sizeof readers;
  bool reached = false;
  if (SCardListReaders(context, nullptr, readers, &size) == SCARD_S_SUCCESS) {
    SCARD_READERSTATE state{};
    state.szReader = readers;  // the first: the driver's first slot, where the card goes
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (int waited = 0; waited < timeoutMs && !reached; waited += 200) {
      LONG status = SCardGetStatusChange(context, 200, &state, 1);
      if (status != SCARD_S_SUCCESS && status != SCARD_E_TIMEOUT) break;
      reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == card;
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
  }
  SCardReleaseContext(context);
  return reached;
#else
  (void)card;
  (void)timeoutMs;
  return false;
#endif
}

// pcscd, the reader and the card, private to this test. pcscd 1.9 always serves
// /run/pcscd/pcscd.comm, so it runs in a mount namespace of its own whose /run is a folder of
// the test; clients outside reach the socket there through PCSCLITE_CSOCK_NAME.
class CardRig {
 public:
  explicit CardRig(const TokenFolder& token) : dir_(token.path()) {
    std::string softhsm = softhsmModule();
    std::string pcscd = firstExisting({"/usr/sbin/pcscd"});
    std::string driver = firstExisting({"/usr/lib/pcsc/drivers/serial/libifdvpcd.so"});
    std::string opensc = firstExisting({"/usr/share/p11-kit/modules/opensc-pkcs11.module",
                                        "/usr/share/p11-kit/modules/opensc.module"});
    card_ = fs::path(binDir()) / ".." / "tests" / "fixtures" / "quillmark_virtual_card";
    if (softhsm.empty() || pcscd.empty() || driver.empty() || opensc.empty() ||
        !fs::exists(card_) || !run("command -v modutil >/dev/null") || !QUILLMARK_CARD_TEST_PCSC) {
      missing_ =
          "pcscd, vsmartcard-vpcd, opensc-pkcs11, libnss3-tools, libcacard-dev or libpcsclite-dev";
      return;
    }
    // As root a mount namespace is enough; elsewhere a user namespace maps the caller to root.
    for (std::vector<std::string> candidate :
         {std::vector<std::string>{"-m"}, std::vector<std::string>{"-U", "-r", "-m"}}) {
      std::string probe = "unshare";
      for (const std::string& word : candidate) probe += " " + word;
      if (run(probe + " true 2>/dev/null")) {
        unshare_ = candidate;
        break;
      }
    }
    if (unshare_.empty()) {
      missing_ = "a mount namespace (unshare -m, or -Urm)";
      return;
    }

    // The card's token: the demo token in removable slots, which is what libcacard mirrors,
    // seen through an NSS database.
    writeFile(cardConf(), "directories.tokendir = " + (dir_ / "tokens").string() +
                              "\nslots.removable = true\n" + kSoftHsmConfTail);
    fs::create_directories(dir_ / "nss");
    std::string nss = "sql:" + (dir_ / "nss").string();
    std::string env = "SOFTHSM2_CONF=" + shellQuoted(cardConf()) + " ";
    if (!run(env + "modutil -create -force -dbdir '" + nss + "' >/dev/null 2>&1") ||
        !run(env + "modutil -add softhsm -force -libfile '" + softhsm + "' -dbdir '" + nss +
             "' >/dev/null 2>&1")) {
      failure_ = "the NSS database for the card could not be made";
      return;
    }

    // The server's own SoftHSM sees no token: the card is the only one.
    fs::create_directories(dir_ / "no-tokens");
    writeFile(dir_ / "no-tokens.conf",
              "directories.tokendir = " + (dir_ / "no-tokens").string() + "\n" + kSoftHsmConfTail);

    port_ = freePort();
    fs::create_directories(dir_ / "readers");
    char reader[256];
    std::snprintf(reader, sizeof reader,
                  "FRIENDLYNAME \"Quillmark Virtual Reader\"\nDEVICENAME /dev/null:0x%X\n"
                  "LIBPATH %s\nCHANNELID 0x%X\n",
                  port_, driver.c_str(), port_);
    writeFile(dir_ / "readers" / "vpcd", reader);
    fs::create_directories(dir_ / "run" / "pcscd");
    std::vector<std::string> arguments = unshare_;
    for (const char* word :
         {"/bin/sh", "-c", "mount --bind \"$1\" /run && exec \"$2\" -f -c \"$3\"", "sh"}) {
      arguments.push_back(word);
    }
    arguments.push_back((dir_ / "run").string());
    arguments.push_back(pcscd);
    arguments.push_back((dir_ / "readers").string());
    pcscd_ = platform::ChildProcess::start("/usr/bin/unshare", arguments, {},
                                           (dir_ / "pcscd-output.txt").string());
    if (!pcscd_ || !waitFor([&] { return fs::exists(socket()); }, 10000)) {
      failure_ = "pcscd did not start: " + readFile(dir_ / "pcscd-output.txt");
      return;
    }
    // This process asks pcscd too.
    setenv("PCSCLITE_CSOCK_NAME", socket().c_str(), 1);
    ready_ = insert();
  }
  ~CardRig() {
    if (cardProcess_) cardProcess_->requestStop();
    if (pcscd_) {
      pcscd_->requestStop();
      if (!pcscd_->wait(5000)) pcscd_->kill();
    }
  }
  CardRig(const CardRig&) = delete;
  CardRig& operator=(const CardRig&) = delete;

  // Why the rig cannot run here (a package missing): the test skips.
  const std::string& missing() const { return missing_; }
  // Why the rig failed although everything was there.
  const std::string& failure() const { return failure_; }
  bool ready() const { return ready_; }

  // The environment a client of pcscd needs, and its SoftHSM without tokens.
  std::vector<std::string> clientEnvironment() const {
    return {"PCSCLITE_CSOCK_NAME=" + socket().string(),
            "SOFTHSM2_CONF=" + (dir_ / "no-tokens.conf").string(), "QUILLMARK_PKCS11_MODULE="};
  }

  // Puts the card into the reader: it is there once it answers the driver.
  bool insert() {
    fs::remove(dir_ / "card-output.txt");
    cardProcess_ = platform::ChildProcess::start(
        card_.string(), {(dir_ / "nss").string(), std::to_string(port_)},
        {"SOFTHSM2_CONF=" + cardConf().string()}, (dir_ / "card-output.txt").string());
    if (!cardProcess_ ||
        !waitFor(
            [&] { return readFile(dir_ / "card-output.txt").find("ready") != std::string::npos; },
            20000)) {
      failure_ = "the card did not come up: " + readFile(dir_ / "card-output.txt");
      return false;
    }
    if (!readerHolds(true, 10000)) {
      failure_ = "pcscd did not see the card: " + readFile(dir_ / "pcscd-output.txt");
      return false;
    }
    return true;
  }
  // Pulls the card out: the driver sees its connection close, and pcscd the reader empty.
  bool remove() {
    if (!cardProcess_) return false;
    cardProcess_->requestStop();
    cardProcess_->wait(5000);
    cardProcess_.reset();
    return readerHolds(false, 10000);
  }

 private:
  fs::path cardConf() const { return dir_ / "card-softhsm2.conf"; }
  fs::path socket() const { return dir_ / "run" / "pcscd" / "pcscd.comm"; }

  fs::path dir_;
  fs::path card_;
  std::vector<std::string> unshare_;
  int port_ = -1;
  std::optional<platform::ChildProcess> pcscd_;
  std::optional<platform::ChildProcess> cardProcess_;
  std::string missing_;
  std::string failure_;
  bool ready_ = false;
};

TEST(CardThroughServer, PageSignsDecryptsAndSurvivesACardPulledAndPutBack) {
  TokenFolder token;
  ASSERT_TRUE(token.ready());
  CardRig card(token);
  if (!card.missing().empty()) GTEST_SKIP() << "needs " << card.missing();
  ASSERT_TRUE(card.ready()) << card.failure();

  TempRoot root;
  std::vector<std::string> environment;
  for (std::string& entry : root.environment()) {
    if (entry.starts_with("QUILLMARK_COMPONENT_DIR=")) {
      entry = "QUILLMARK_COMPONENT_DIR=" + binDir() + "/components";
    }
    environment.push_back(std::move(entry));
  }
  environment.push_back("XDG_DATA_HOME=" + root.path() + "/home/.local/share");
  for (std::string& entry : card.clientEnvironment()) environment.push_back(std::move(entry));
  auto server = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                              root.path() + "/server-output.txt");
  ASSERT_TRUE(server);
  ASSERT_TRUE(waitFor(
      [&] {
        for (const std::string& line : root.logLines()) {
          if (line.find("KVLQuillmark initialization: Success") != std::string::npos) return true;
        }
        return !server->running();
      },
      30000));

  HttpsClient page;
  std::string id = page.open().value("SessionID");
  ASSERT_NE(id, "<none>");
  auto call = [&](std::string function,
                  std::initializer_list<std::pair<std::string, std::string>> parameters) {
    std::string json = "{\"SessionId\":\"" + id + "\",\"FunctionName\":\"" + function + "\"";
    for (const auto& [key, value] : parameters) {
      json += ",\"" + key + "\":\"" + jsonEscape(value) + "\"";
    }
    return page.post(json + "}").result();
  };
  auto lastError = [&] { return call("get_lastError", {}); };
  const fs::path work = token.path();
  auto signData = [&](const char* function, const char* pin, const char* data) {
    if (pin == nullptr) {
      return call(
          function,
          {{"sData", data}, {"signcodepage", "65001"}, {"iFlags", "0"}, {"iHashFlag", "0"}});
    }
    return call(function, {{"sOptPIN", pin},
                           {"sData", data},
                           {"signcodepage", "65001"},
                           {"iFlags", "0"},
                           {"iHashFlag", "0"}});
  };
  // The content of a CMS signature that openssl verifies against the demo CA; "" when it fails.
  auto verified = [&](const std::string& base64) {
    writeFile(work / "signature.der", tool::base64Decode(base64));
    fs::remove(work / "signed.txt");
    if (!run("openssl cms -verify -binary -purpose any -inform DER -in " +
             shellQuoted(work / "signature.der") + " -CAfile " + shellQuoted(token.caFile()) +
             " -out " + shellQuoted(work / "signed.txt") + " 2>/dev/null")) {
      return std::string();
    }
    return readFile(work / "signed.txt");
  };

  // The card's certificate, through OpenSC and p11-kit.
  std::string listed = call("GPKI_EnumCertsToString", {{"iFlags", "0"}});
  ASSERT_GT(listed.size(), 100u) << listed << " " << lastError();
  std::string certificate = listed.substr(0, listed.find(';'));
  EXPECT_EQ(listed, certificate + ";");
  EXPECT_EQ(call("CAPICertGetSubject", {{"strCert", certificate}, {"iFlags", "1"}}), "Demo User");
  writeFile(work / "card.pem",
            "-----BEGIN CERTIFICATE-----\n" + certificate + "\n-----END CERTIFICATE-----\n");

  // A wrong PIN names the PIN, whatever status word the card used to refuse it.
  EXPECT_EQ(call("GPKI_VerifyPIN", {{"bPIN", "000000"}, {"iFlags", "0"}}), "61011");
  EXPECT_EQ(lastError(), "3002");

  EXPECT_EQ(verified(signData("GPKI_SignData", kTokenPin, "pay 10 to Bob")), "pay 10 to Bob");

  // Decryption on the card, with the login kept: openssl's default envelope (RSA PKCS#1 v1.5
  // key transport), an OAEP one, and raw RSA PKCS#1 v1.5 from the component itself.
  writeFile(work / "plain.txt", "card secret");
  for (const char* padding : {"", " -keyopt rsa_padding_mode:oaep"}) {
    ASSERT_TRUE(run("openssl cms -encrypt -binary -aes256 -in " + shellQuoted(work / "plain.txt") +
                    " -outform DER -out " + shellQuoted(work / "envelope.der") + " -recip " +
                    shellQuoted(work / "card.pem") + padding))
        << padding;
    std::string envelope = tool::base64Encode(readFile(work / "envelope.der"));
    EXPECT_EQ(call("GPKI_Decrypt", {{"strCipher", envelope}, {"iFlags", "0"}, {"iKeyUsage", "0"}}),
              "card secret")
        << padding << " " << lastError();
  }
  std::string cipher = call("GPKI_RSAEncryptByCert",
                            {{"strCert", certificate}, {"strData", "raw"}, {"iFlags", "0"}});
  EXPECT_EQ(call("GPKI_RSADecrypt", {{"strCipher", cipher}, {"strPinCode", ""}, {"iFlags", "0"}}),
            "raw")
      << lastError();

  // Pulled out: the call that meets the removal says so once and the login is gone; after
  // that there is no card.
  ASSERT_TRUE(card.remove());
  EXPECT_EQ(signData("GPKI_SignDataUpdate", nullptr, "x"), "61011");
  EXPECT_EQ(lastError(), "2002");
  EXPECT_EQ(signData("GPKI_SignData", kTokenPin, "x"), "61011");
  EXPECT_EQ(lastError(), "2001");

  // Put back: the same page needs its PIN again, and with it signs without any restart.
  ASSERT_TRUE(card.insert()) << card.failure();
  EXPECT_EQ(signData("GPKI_SignDataUpdate", nullptr, "x"), "61011");
  EXPECT_EQ(lastError(), "3006");
  EXPECT_EQ(verified(signData("GPKI_SignData", kTokenPin, "again")), "again") << lastError();

  server->requestStop();
  EXPECT_TRUE(server->wait(30000));
}

}  // namespace
}  // namespace qm::test
