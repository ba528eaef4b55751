// "-importRootCACert" into stores moved into a private root: the system store with its bundle,
// the shared NSS database and a Firefox profile's; a real TLS client then trusts the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kEccNickname[] = "Quillmark Local Root CA (ECC)";
constexpr char kRsaNickname[] = "Quillmark Local Root CA (RSA)";

class WorkerRootCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"ca", "etc-ssl", "share", "hooks"}) {
      fs::create_directories(root.path() + "/" + sub);
    }
  }

  std::vector<std::string> storeEnvironment() const {
    const std::string r = root.path();
    return {"QUILLMARK_CA_STORE_DIR=" + r + "/ca",
            // By its full path: /usr/sbin is not on every user's PATH.
            "QUILLMARK_CA_UPDATE_COMMAND=/usr/sbin/update-ca-certificates --certsconf " + r +
                "/ca.conf --certsdir " + r + "/share --localcertsdir " + r + "/ca --etccertsdir " +
                r + "/etc-ssl --hooksdir " + r + "/hooks",
            "QUILLMARK_CA_BUNDLE=" + r + "/etc-ssl/ca-certificates.crt",
            "QUILLMARK_NSSDB_DIR=" + r + "/nssdb"};
  }

  // Output and status of a tool run to its end.
  std::pair<int, std::string> tool(const std::string& program,
                                   const std::vector<std::string>& args) {
    const std::string out = root.path() + "/tool-" + std::to_string(serial++) + ".txt";
    auto process = platform::ChildProcess::start(program, args, {}, out);
    int status = process ? process->wait(60000).value_or(-2) : -1;
    std::ifstream in(out);
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
  }

  std::string listing(const std::string& dir) {
    return tool("/usr/bin/certutil", {"-L", "-d", "sql:" + dir}).second;
  }

  // The database lists the nickname with the trust "C,," (a trusted issuer of servers).
  static bool trusts(const std::string& listing, const std::string& nickname) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(nickname + " ")) continue;
      std::string rest = line.substr(nickname.size());
      rest.erase(0, rest.find_first_not_of(' '));
      if (rest.starts_with("C,,")) return true;
    }
    return false;
  }

  std::vector<std::string> importRoots(std::vector<std::string> environment, int expected = 0) {
    Program worker(root, workerPath(), {"-importRootCACert"}, record, std::move(environment));
    EXPECT_EQ(worker.wait(120000), expected);
    return worker.log();
  }

  // "-checkRootCACert": its exit status and the lines it printed.
  std::pair<int, std::vector<std::string>> checkRoots(std::vector<std::string> environment) {
    const std::string out = root.path() + "/program-output.txt";
    fs::remove(out);
    Program worker(root, workerPath(), {"-checkRootCACert"}, record, std::move(environment));
    int status = worker.wait(60000).value_or(-1);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return {status, lines};
  }

  // The numeric owner of a file or folder.
  std::string owner(const std::string& path) {
    std::string out = tool("/usr/bin/stat", {"-c", "%u", path}).second;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  static std::string text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempRoot root;
  Record record{root.path() + "/record.txt"};
  int serial = 0;
};

TEST_F(WorkerRootCaTest, RootsLandWhereClientsLookAndARealClientTrustsTheServer) {
  // A Firefox profile with its database, and one that never ran (no database: left alone).
  const std::string firefox = root.path() + "/home/.mozilla/firefox";
  fs::create_directories(firefox + "/abc.default-release");
  fs::create_directories(firefox + "/never.run");
  std::ofstream(firefox + "/profiles.ini")
      << "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n\n"
         "[Profile0]\nName=default-release\nIsRelative=1\nPath=abc.default-release\n\n"
         "[Profile1]\nName=never\nIsRelative=0\nPath="
      << firefox << "/never.run\n";
  ASSERT_EQ(tool("/usr/bin/certutil",
                 {"-N", "-d", "sql:" + firefox + "/abc.default-release", "--empty-password"})
                .first,
            0);

  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  const std::string profile = firefox + "/abc.default-release";
  const std::string nssdb = root.path() + "/nssdb";
  // The trust check before and after: one line per store.
  using Lines = std::vector<std::string>;
  EXPECT_EQ(checkRoots(storeEnvironment()),
            std::make_pair(1, Lines{"system bundle " + bundle + ": unreadable",
                                    "NSS database " + nssdb + ": missing ECC, RSA",
                                    "Firefox profile " + profile + ": missing ECC, RSA"}));

  auto log = importRoots(storeEnvironment());
  EXPECT_EQ(countIn(log, "[Error]"), 0u);
  for (const char* file : {"/ca/quillmark-ecc-root.crt", "/ca/quillmark-rsa-root.crt"}) {
    EXPECT_TRUE(fs::exists(root.path() + file)) << file;
  }
  EXPECT_EQ(checkRoots(storeEnvironment()),
            std::make_pair(0, Lines{"system bundle " + bundle + ": trusted",
                                    "NSS database " + nssdb + ": trusted",
                                    "Firefox profile " + profile + ": trusted"}));
  for (const std::string& db : {root.path() + "/nssdb", firefox + "/abc.default-release"}) {
    std::string list = listing(db);
    EXPECT_TRUE(trusts(list, kEccNickname)) << db << "\n" << list;
    EXPECT_TRUE(trusts(list, kRsaNickname)) << db << "\n" << list;
  }
  EXPECT_FALSE(fs::exists(firefox + "/never.run/cert9.db"));

  // gnutls-cli against the running server, trusting only the bundle the command rebuilt.
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  EXPECT_EQ(gnutlsHandshake("NORMAL", kPorts[0], bundle, root.path() + "/cli.txt"), 0);
  // ...and without our roots the same client refuses it.
  std::ofstream(root.path() + "/other.crt")
      << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
  EXPECT_NE(gnutlsHandshake("NORMAL", kPorts[0], root.path() + "/other.crt",
                            root.path() + "/cli-other.txt"),
            0);

  // A second run finds both roots in place and changes nothing.
  auto stamp = [&](const std::string& path) { return fs::last_write_time(path); };
  const std::vector<std::string> watched = {root.path() + "/ca/quillmark-ecc-root.crt",
                                            root.path() + "/ca/quillmark-rsa-root.crt", bundle,
                                            root.path() + "/nssdb/cert9.db"};
  std::vector<fs::file_time_type> before;
  for (const auto& path : watched) before.push_back(stamp(path));
  const std::string listed = listing(root.path() + "/nssdb");
  log = importRoots(storeEnvironment());
  EXPECT_EQ(countIn(log, "[Error]"), 0u);
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(stamp(watched[i]), before[i]) << i;
  EXPECT_EQ(listing(root.path() + "/nssdb"), listed);

  // A bundle that lost one root is named with it.
  std::ofstream(bundle) << text(root.path() + "/ca/quillmark-ecc-root.crt");
  auto [status, lines] = checkRoots(storeEnvironment());
  EXPECT_EQ(status, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "system bundle " + bundle + ": missing RSA");
}

TEST_F(WorkerRootCaTest, WithoutRightsBothImportsFailWithFourErrorLines) {
  if (!runsAsUserNobody(root, {workerPath()})) {
    GTEST_SKIP() << "cannot act as a user without rights here (needs root and setpriv)";
  }
  // The store belongs to root; the user may write its log and its own NSS database only.
  const auto open = fs::perms::all;
  fs::permissions(root.path() + "/log", open);
  fs::create_directories(root.path() + "/user-nss");
  fs::permissions(root.path() + "/user-nss", open);
  std::vector<std::string> environment = storeEnvironment();
  environment.back() = "QUILLMARK_NSSDB_DIR=" + root.path() + "/user-nss";

  Program worker(root, "/usr/bin/setpriv", asUserNobody({workerPath(), "-importRootCACert"}),
                 record, environment);
  EXPECT_EQ(worker.wait(120000), 0);
  auto log = worker.log();
  EXPECT_EQ(countIn(log, "[Error]"), 4u) << worker.logText();
  EXPECT_EQ(countIn(log, "[Error] The CA system store did not open: 13"), 2u);
  EXPECT_EQ(countIn(log, "[Error] Import root CA failed ECC"), 1u);
  EXPECT_EQ(countIn(log, "[Error] Import root CA failed RSA"), 1u);
  EXPECT_TRUE(fs::is_empty(root.path() + "/ca"));
}

TEST_F(WorkerRootCaTest, TheSystemStoreCountsOnlyOnceItsBundleHoldsTheRoots) {
  // A rebuild that failed, then one that wrote no bundle: the .crt files are in place but the
  // bundle clients read lacks the roots. Each run says so; the next good one rebuilds it.
  const std::vector<std::string> environment = storeEnvironment();
  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  const struct {
    const char* command;
    std::string failure;
    std::string store;
  } broken[] = {{"/bin/false", "Import root CA failed: 1", "/bin/false"},
                {"/bin/true", "Import root CA failed: 2", bundle}};
  for (const auto& run : broken) {
    std::vector<std::string> env = environment;
    env[1] = std::string("QUILLMARK_CA_UPDATE_COMMAND=") + run.command;
    auto log = importRoots(env);
    EXPECT_EQ(countIn(log, "[Error] " + run.failure), 2u) << run.command;
    EXPECT_EQ(countIn(log, "Root CA store: " + run.store), 2u) << run.command;
    EXPECT_EQ(countIn(log, "[Error] Import root CA failed ECC"), 1u) << run.command;
    EXPECT_EQ(countIn(log, "[Error] Import root CA failed RSA"), 1u) << run.command;
    EXPECT_TRUE(fs::exists(root.path() + "/ca/quillmark-rsa-root.crt"));
  }
  auto log = importRoots(environment);
  EXPECT_EQ(countIn(log, "[Error]"), 0u);
  for (const char* file : {"/ca/quillmark-ecc-root.crt", "/ca/quillmark-rsa-root.crt"}) {
    EXPECT_NE(text(bundle).find(text(root.path() + file)), std::string::npos) << file;
  }
}

TEST_F(WorkerRootCaTest, RootWritesAUsersDatabasesAsThatUserNeverThroughTheirLinks) {
  if (!runsAsUserNobody(root, {workerPath()})) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  // The user's home, without ~/.pki. Its Firefox profiles: an honest one, where the user has
  // planted a link to a file of root's under a name a temporary file could have, and one whose
  // path leads to a database of root's.
  const std::string home = root.path() + "/user-home";
  const std::string firefox = home + "/.mozilla/firefox";
  const std::string honest = firefox + "/honest.default";
  const std::string rootsDb = root.path() + "/roots-db";
  fs::create_directories(honest);
  fs::create_directories(rootsDb);
  for (const std::string& db : {honest, rootsDb}) {
    ASSERT_EQ(tool("/usr/bin/certutil", {"-N", "-d", "sql:" + db, "--empty-password"}).first, 0);
  }
  const std::string victim = root.path() + "/roots-file.txt";
  std::ofstream(victim) << "root's own";
  for (const char* name : {".quillmark-root-ecc.pem", ".quillmark-root-rsa.pem"}) {
    fs::create_symlink(victim, honest + "/" + name);
  }
  std::ofstream(firefox + "/profiles.ini")
      << "[Profile0]\nName=honest\nIsRelative=1\nPath=honest.default\n\n"
         "[Profile1]\nName=planted\nIsRelative=0\nPath="
      << rootsDb << "\n";
  ASSERT_EQ(tool("/bin/chown", {"-R", "-h", "65534:65534", home}).first, 0);
  const std::string rootsListing = listing(rootsDb);

  std::vector<std::string> environment = storeEnvironment();
  environment.pop_back();  // the default database: ~/.pki/nssdb
  environment.push_back("HOME=" + home);
  auto log = importRoots(environment);

  // Honest use: the missing database is made, the user's own, and both trust the roots.
  const std::string made = home + "/.pki/nssdb";
  for (const std::string& path : {home + "/.pki", made, made + "/cert9.db", honest + "/cert9.db"}) {
    EXPECT_EQ(owner(path), "65534") << path;
  }
  for (const std::string& db : {made, honest}) {
    std::string list = listing(db);
    EXPECT_TRUE(trusts(list, kEccNickname)) << db << "\n" << list;
    EXPECT_TRUE(trusts(list, kRsaNickname)) << db << "\n" << list;
  }
  // The attack: root's file and root's database are as they were; the run says it could not.
  EXPECT_EQ(text(victim), "root's own");
  EXPECT_EQ(listing(rootsDb), rootsListing);
  EXPECT_EQ(owner(rootsDb + "/cert9.db"), "0");
  EXPECT_EQ(countIn(log, "[Error]"), 4u);
  EXPECT_EQ(countIn(log, "Root CA store: sql:" + rootsDb), 2u);
  EXPECT_EQ(countIn(log, "[Error] Import root CA failed ECC"), 1u);
  EXPECT_EQ(countIn(log, "[Error] Import root CA failed RSA"), 1u);

  // The check looks with the user's rights too: root's database is unreadable to them.
  auto [status, lines] = checkRoots(environment);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "system bundle " + root.path() + "/etc-ssl/ca-certificates.crt: trusted",
                "NSS database " + made + ": trusted", "Firefox profile " + honest + ": trusted",
                "Firefox profile " + rootsDb + ": unreadable"}));
}

TEST_F(WorkerRootCaTest, ThroughSudoTheDatabasesOfTheUserWhoRanSudoAreMeant) {
  if (!runsAsUserNobody(root, {workerPath()})) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  // sudo leaves root's HOME (here a folder of root's): nothing may be made there.
  std::vector<std::string> environment = storeEnvironment();
  environment.pop_back();
  environment.push_back("SUDO_USER=nobody");
  auto log = importRoots(environment);
  EXPECT_FALSE(fs::exists(root.path() + "/home/.pki"));
  EXPECT_FALSE(fs::exists(root.path() + "/home/.local"));
  // The work went to nobody's own home, as nobody (who may not write there on most machines).
  std::string account = tool("/usr/bin/getent", {"passwd", "nobody"}).second;
  std::vector<std::string> fields;
  for (std::size_t at = 0; at <= account.size();) {
    std::size_t end = std::min(account.find_first_of(":\n", at), account.size());
    fields.push_back(account.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(fields.size(), 6u) << account;
  const std::string nobodyHome = fields[5];
  if (!fs::exists(nobodyHome)) {
    EXPECT_EQ(countIn(log, "Root CA store: sql:" + nobodyHome + "/"), 2u);
  }
}

// A package's install step names the system store alone, so it never reaches into the home of
// whoever ran the installer; a desktop's first run names the user's databases alone.
TEST_F(WorkerRootCaTest, OnlyTheStoresNamedAreTouchedAndChecked) {
  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  const std::string nssdb = root.path() + "/nssdb";
  const std::string eccFile = root.path() + "/ca/quillmark-ecc-root.crt";
  std::vector<std::string> system = storeEnvironment();
  system.push_back("QUILLMARK_ROOT_STORES=system");
  std::vector<std::string> user = storeEnvironment();
  user.push_back("QUILLMARK_ROOT_STORES=user");
  using Lines = std::vector<std::string>;

  EXPECT_EQ(countIn(importRoots(system), "[Error]"), 0u);
  EXPECT_TRUE(fs::exists(eccFile));
  EXPECT_FALSE(fs::exists(nssdb));
  EXPECT_EQ(checkRoots(system), std::make_pair(0, Lines{"system bundle " + bundle + ": trusted"}));
  EXPECT_EQ(checkRoots(user),
            std::make_pair(1, Lines{"NSS database " + nssdb + ": missing ECC, RSA"}));

  fs::remove(eccFile);
  fs::remove(bundle);
  EXPECT_EQ(countIn(importRoots(user), "[Error]"), 0u);
  EXPECT_FALSE(fs::exists(eccFile));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(checkRoots(user), std::make_pair(0, Lines{"NSS database " + nssdb + ": trusted"}));
  EXPECT_EQ(checkRoots(system),
            std::make_pair(1, Lines{"system bundle " + bundle + ": unreadable"}));
}

}  // namespace
}  // namespace qm::test
