// "-importRootCACert" into stores moved into a private root: the user's roots into the system
// store with its bundle (asked for by name), the shared NSS database and a Firefox profile's; a
// real TLS client then trusts the server. "-removeRootCACert" takes them out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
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
            "QUILLMARK_ROOT_STORES=all", "QUILLMARK_NSSDB_DIR=" + r + "/nssdb"};
  }

  // A copy of the test user's set owned by the account, in a state folder of its own.
  std::string stateOf(const std::string& uid) {
    const std::string state = root.path() + "/state-" + uid;
    fs::create_directories(state + "/KVLQuillmark");
    fs::copy(root.path() + "/home/.local/state/KVLQuillmark/certificates",
             state + "/KVLQuillmark/certificates");
    EXPECT_EQ(tool("/bin/chown", {"-R", uid + ":" + uid, state}).first, 0);
    return "XDG_STATE_HOME=" + state;
  }

  std::pair<int, std::vector<std::string>> removeRoots(std::vector<std::string> environment) {
    Program worker(root, workerPath(), {"-removeRootCACert"}, record, std::move(environment));
    int status = worker.wait(60000).value_or(-1);
    return {status, worker.log()};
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
  environment.push_back(stateOf("65534"));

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
  // Root's own set: root never makes one in the user's home.
  environment.push_back("XDG_STATE_HOME=" + root.path() + "/home/.local/state");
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
  EXPECT_FALSE(fs::exists(root.path() + "/home/.local/share"));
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

// The system store is written only when asked for by name ("system", "all"): a root there vouches
// to every account. Unset, only the user's own databases are touched and checked.
TEST_F(WorkerRootCaTest, OnlyTheStoresNamedAreTouchedAndChecked) {
  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  const std::string nssdb = root.path() + "/nssdb";
  const std::string eccFile = root.path() + "/ca/quillmark-ecc-root.crt";
  std::vector<std::string> system = storeEnvironment();
  system.push_back("QUILLMARK_ROOT_STORES=system");
  std::vector<std::string> unset = storeEnvironment();
  unset.erase(std::find(unset.begin(), unset.end(), "QUILLMARK_ROOT_STORES=all"));
  using Lines = std::vector<std::string>;

  EXPECT_EQ(countIn(importRoots(system), "[Error]"), 0u);
  EXPECT_TRUE(fs::exists(eccFile));
  EXPECT_FALSE(fs::exists(nssdb));
  EXPECT_EQ(checkRoots(system), std::make_pair(0, Lines{"system bundle " + bundle + ": trusted"}));
  EXPECT_EQ(checkRoots(unset),
            std::make_pair(1, Lines{"NSS database " + nssdb + ": missing ECC, RSA"}));

  fs::remove(eccFile);
  fs::remove(bundle);
  EXPECT_EQ(countIn(importRoots(unset), "[Error]"), 0u);
  EXPECT_FALSE(fs::exists(eccFile));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(checkRoots(unset), std::make_pair(0, Lines{"NSS database " + nssdb + ": trusted"}));
  EXPECT_EQ(checkRoots(system),
            std::make_pair(1, Lines{"system bundle " + bundle + ": unreadable"}));
}

// An earlier version's shared root under our nickname does not stay trusted beside the user's
// own; removal takes every root of ours out of the user's databases and the system store, and
// leaves everything else.
TEST_F(WorkerRootCaTest, OldSharedRootsAreReplacedAndRemovalTakesEveryRootOfOurs) {
  const std::string nssdb = root.path() + "/nssdb";
  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  fs::create_directories(nssdb);
  ASSERT_EQ(tool("/usr/bin/certutil", {"-N", "-d", "sql:" + nssdb, "--empty-password"}).first, 0);
  // Roots of someone else's stand in for the earlier shared ones, under the same nicknames; a
  // foreign root sits beside them under its own.
  const std::string mozilla = "/usr/share/ca-certificates/mozilla/";
  const std::string foreign = mozilla + "ISRG_Root_X1.crt";
  for (const auto& [nick, file] : std::vector<std::pair<std::string, std::string>>{
           {kEccNickname, mozilla + "ISRG_Root_X2.crt"},
           {kRsaNickname, mozilla + "DigiCert_Global_Root_G2.crt"},
           {"Someone Else", foreign}}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    ASSERT_EQ(
        tool("/usr/bin/certutil", {"-A", "-d", "sql:" + nssdb, "-n", nick, "-t", "C,,", "-i", file})
            .first,
        0);
  }
  // The system store holds another root of the administrator's, which stays.
  fs::copy_file(foreign, root.path() + "/ca/someone-else.crt");
  auto body = [](std::string pem) {
    std::erase_if(pem, [](char c) { return c == '\n' || c == '\r'; });
    return pem;
  };
  // Certificates of one subject come back together: both roots of ours under either nickname,
  // in an order of the database's own, so compared as a set.
  auto underOurNames = [&] {
    const std::string end = "-----END CERTIFICATE-----";
    std::string pem = body(
        tool("/usr/bin/certutil", {"-L", "-d", "sql:" + nssdb, "-n", kEccNickname, "-a"}).second);
    std::set<std::string> found;
    for (std::size_t at = 0, next; (next = pem.find(end, at)) != std::string::npos;
         at = next + end.size()) {
      found.insert(pem.substr(at, next + end.size() - at));
    }
    return found;
  };
  const std::string mine = root.path() + "/home/.local/state/KVLQuillmark/certificates";

  EXPECT_EQ(countIn(importRoots(storeEnvironment()), "[Error]"), 0u);
  EXPECT_EQ(underOurNames(), (std::set<std::string>{body(text(mine + "/rsa-root.crt")),
                                                    body(text(mine + "/ecc-root.crt"))}));
  EXPECT_NE(text(bundle).find(text(mine + "/rsa-root.crt")), std::string::npos);

  // The store's hooks (Java's keystore among them) are told which roots went.
  const std::string hookRecord = root.path() + "/hook-record.txt";
  std::ofstream(root.path() + "/hooks/record") << "#!/bin/sh\ncat >>" << hookRecord << "\n";
  fs::permissions(root.path() + "/hooks/record", fs::perms::owner_all);
  std::vector<std::string> withHooks = storeEnvironment();
  withHooks.push_back("QUILLMARK_CA_HOOKS_DIR=" + root.path() + "/hooks");
  auto [status, log] = removeRoots(withHooks);
  for (const char* name : {"ecc", "rsa"}) {
    EXPECT_NE(
        text(hookRecord).find("-" + root.path() + "/etc-ssl/quillmark-" + name + "-root.pem\n"),
        std::string::npos)
        << text(hookRecord);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(countIn(log, "[Error]"), 0u);
  const std::string list = listing(nssdb);
  EXPECT_EQ(list.find("Quillmark"), std::string::npos) << list;
  EXPECT_NE(list.find("Someone Else"), std::string::npos) << list;
  EXPECT_FALSE(fs::exists(root.path() + "/ca/quillmark-ecc-root.crt"));
  EXPECT_FALSE(fs::exists(root.path() + "/ca/quillmark-rsa-root.crt"));
  EXPECT_EQ(text(bundle).find(text(mine + "/rsa-root.crt")), std::string::npos);
  EXPECT_EQ(text(bundle).find(text(mine + "/ecc-root.crt")), std::string::npos);
  EXPECT_NE(text(bundle).find(body(text(foreign)).substr(30, 60)), std::string::npos);
  // The monitor's list of stores it offered the roots to goes with them, so that a later install
  // offers them again; a list the user made a link of stays.
  const std::string marker = root.path() + "/home/.config/KVLQuillmark/RootCertificatesOffered";
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << marker;
  fs::create_symlink("/dev/null", marker);
  // A second removal finds nothing and is content.
  EXPECT_EQ(removeRoots(storeEnvironment()).first, 0);
  EXPECT_TRUE(fs::is_symlink(marker));
}

// The package's scripts, as root: "shared" takes only the files whose content is a root that
// earlier installations shared, "all" every root file of ours; links and other words touch
// nothing. The bundle and the hooks follow.
TEST_F(WorkerRootCaTest, TheSystemStoreWordTakesTheEarlierSharedRootsOrAllOfOurs) {
  const std::string ca = root.path() + "/ca";
  const std::string bundle = root.path() + "/etc-ssl/ca-certificates.crt";
  const std::string earlier = QUILLMARK_SOURCE_DIR "/tests/fixtures/earlier_shared_roots/";
  const std::string foreign = "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt";
  ASSERT_TRUE(fs::exists(foreign));
  fs::copy_file(earlier + "quillmark-ecc-root.crt", ca + "/quillmark-ecc-root.crt");
  // An RSA root of the administrator's own under our name: not one that was shared.
  fs::copy_file(foreign, ca + "/quillmark-rsa-root.crt");
  const std::string hookRecord = root.path() + "/hook-record.txt";
  std::ofstream(root.path() + "/hooks/record") << "#!/bin/sh\ncat >>" << hookRecord << "\n";
  fs::permissions(root.path() + "/hooks/record", fs::perms::owner_all);
  std::vector<std::string> environment = storeEnvironment();
  environment.push_back("QUILLMARK_CA_HOOKS_DIR=" + root.path() + "/hooks");
  auto removeSystem = [&](const char* which) {
    Program worker(root, workerPath(), {"-removeSystemRootCACert", which}, record, environment);
    return worker.wait(60000).value_or(-1);
  };
  auto bodyLine = [](const std::string& file) {  // a line from the middle of the certificate
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    return line;
  };

  EXPECT_EQ(removeSystem("some"), 1);
  EXPECT_TRUE(fs::exists(ca + "/quillmark-ecc-root.crt"));

  EXPECT_EQ(removeSystem("shared"), 0);
  EXPECT_FALSE(fs::exists(ca + "/quillmark-ecc-root.crt"));
  EXPECT_TRUE(fs::exists(ca + "/quillmark-rsa-root.crt"));
  EXPECT_EQ(text(bundle).find(bodyLine(earlier + "quillmark-ecc-root.crt")), std::string::npos);
  EXPECT_NE(text(bundle).find(bodyLine(foreign)), std::string::npos);
  EXPECT_NE(text(hookRecord).find("-" + root.path() + "/etc-ssl/quillmark-ecc-root.pem\n"),
            std::string::npos);
  EXPECT_EQ(text(hookRecord).find("-" + root.path() + "/etc-ssl/quillmark-rsa-root.pem\n"),
            std::string::npos);

  // A link under our name is never followed nor removed; the administrator's root goes now.
  fs::create_symlink(foreign, ca + "/quillmark-ecc-root.crt");
  EXPECT_EQ(removeSystem("all"), 0);
  EXPECT_FALSE(fs::exists(ca + "/quillmark-rsa-root.crt"));
  EXPECT_TRUE(fs::is_symlink(ca + "/quillmark-ecc-root.crt"));
  EXPECT_NE(text(hookRecord).find("-" + root.path() + "/etc-ssl/quillmark-rsa-root.pem\n"),
            std::string::npos);
}

// Without a set of the user's the check makes none and says so; the import makes it.
TEST_F(WorkerRootCaTest, TheCheckReportsTheUsersOwnRootsAndMakesNone) {
  std::vector<std::string> environment = storeEnvironment();
  environment.push_back("XDG_STATE_HOME=" + root.path() + "/fresh-state");
  auto [status, lines] = checkRoots(environment);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"no root certificates of this user"});
  EXPECT_FALSE(fs::exists(root.path() + "/fresh-state/KVLQuillmark/certificates"));
}

}  // namespace
}  // namespace qm::test
