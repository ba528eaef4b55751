#include "platform/posix/nss_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/posix/run_as_owner.h"
#include "platform/posix/store_tools.h"

namespace qm::platform {

namespace posix {

namespace {

constexpr char kCertutil[] = "/usr/bin/certutil";

struct NssDatabase {
  std::string dir;
  RootStoreState::Kind kind = RootStoreState::Kind::kNssDatabase;
  bool createWhenMissing = false;
};

std::vector<NssDatabase> nssDatabases(const std::string& home) {
  std::vector<NssDatabase> databases;
  if (const char* moved = envValue("QUILLMARK_NSSDB_DIR")) {
    databases.push_back({moved, RootStoreState::Kind::kNssDatabase, true});
  } else if (!home.empty()) {
    // Chromium opens ~/.pki/nssdb and no other: that one is made when missing. Other NSS
    // clients may use the newer place, when it exists.
    databases.push_back({home + ".pki/nssdb", RootStoreState::Kind::kNssDatabase, true});
    if (isFolder(home + ".local/share/pki/nssdb")) {
      databases.push_back(
          {home + ".local/share/pki/nssdb", RootStoreState::Kind::kNssDatabase, false});
    }
  }
  for (const std::string& profile : firefoxProfileFolders(home)) {
    // A profile without its database has never run; Firefox makes it at first start.
    if (fileTest(profile + "/cert9.db")) {
      databases.push_back({profile, RootStoreState::Kind::kFirefoxProfile, false});
    }
  }
  // A run asked to handle some databases only (the monitor's offer to stores new since).
  if (const char* only = envValue("QUILLMARK_ROOT_STORE_ONLY")) {
    std::vector<std::string> named;
    std::string_view list(only);
    while (!list.empty()) {
      std::size_t end = std::min(list.find('\n'), list.size());
      named.emplace_back(list.substr(0, end));
      list.remove_prefix(std::min(end + 1, list.size()));
    }
    std::erase_if(databases, [&](const NssDatabase& db) {
      return std::find(named.begin(), named.end(), db.dir) == named.end();
    });
  }
  return databases;
}

std::string nickname(std::string_view name) {
  return "Quillmark Local Root CA (" + std::string(name) + ")";
}

// Whether the listing shows the nickname trusted to issue server certificates ("C" in SSL).
bool trustedInListing(const std::string& listing, const std::string& nick) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + start, end - start);
    if (line.starts_with(nick) && line.size() > nick.size() && line[nick.size()] == ' ') {
      std::string_view trust = line.substr(nick.size());
      trust.remove_prefix(std::min(trust.find_first_not_of(' '), trust.size()));
      std::string_view ssl = trust.substr(0, trust.find(','));
      if (ssl.find('C') != std::string_view::npos) return true;
    }
    start = end + 1;
  }
  return false;
}

// The database's whole listing; nullopt (with the reason) when it cannot be read.
std::optional<std::string> nssListing(const std::string& dbArgument, int& code) {
  SpawnResult listing = runTool({kCertutil, "-L", "-d", dbArgument});
  if (!listing.started || listing.status != 0) {
    code = listing.started ? listing.status : listing.error;
    return std::nullopt;
  }
  return std::move(listing.output);
}

// Whether the database holds this very root (certificates of one subject come back together,
// so ours is looked for among them) trusted for servers.
bool nssTrusts(const std::string& dbArgument, const std::string& listing, std::string_view name,
               const std::string& body) {
  const std::string nick = nickname(name);
  if (!trustedInListing(listing, nick)) return false;
  SpawnResult found = runTool({kCertutil, "-L", "-d", dbArgument, "-n", nick, "-a"});
  return found.started && found.status == 0 && holds(pemBodies(found.output), body);
}

// Deletes every certificate under the root's nickname; certutil deletes one per run.
std::optional<RootStoreFailure> removeFromNss(const std::string& dbArgument,
                                              std::string_view name) {
  constexpr int kMostCopies = 16;
  const std::string nick = nickname(name);
  for (int round = 0; round < kMostCopies; ++round) {
    SpawnResult found = runTool({kCertutil, "-L", "-d", dbArgument, "-n", nick});
    if (!found.started) return storeFailure(RootStoreFailure::Step::kOpen, found.error, dbArgument);
    if (found.status != 0) return std::nullopt;  // nothing of that nickname is left
    SpawnResult removed = runTool({kCertutil, "-D", "-d", dbArgument, "-n", nick});
    if (auto failed = toolFailure(RootStoreFailure::Step::kAdd, removed, dbArgument)) {
      return failed;
    }
  }
  return storeFailure(RootStoreFailure::Step::kAdd, EEXIST, dbArgument);
}

std::optional<RootStoreFailure> installInNss(const NssDatabase& db, std::string_view name,
                                             std::string_view pem, const std::string& body) {
  const std::string dbArgument = "sql:" + db.dir;
  if (!fileTest(db.dir + "/cert9.db")) {
    if (!db.createWhenMissing) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(db.dir, ec);
    if (ec) return storeFailure(RootStoreFailure::Step::kOpen, ec.value(), dbArgument);
    ::chmod(db.dir.c_str(), 0700);
    if (auto failed = toolFailure(RootStoreFailure::Step::kOpen,
                                  runTool({kCertutil, "-N", "-d", dbArgument, "--empty-password"}),
                                  dbArgument)) {
      return failed;
    }
  }
  int code = 0;
  std::optional<std::string> listing = nssListing(dbArgument, code);
  if (!listing) return storeFailure(RootStoreFailure::Step::kOpen, code, dbArgument);
  if (nssTrusts(dbArgument, *listing, name, body)) return std::nullopt;
  // Whatever else holds our nickname (an earlier version's shared root, another set of this
  // user's) must not stay trusted beside the new root.
  if (auto failed = removeFromNss(dbArgument, name)) return failed;
  // The certificate goes in on standard input: no file of ours ever lies in the user's folders.
  return toolFailure(RootStoreFailure::Step::kAdd,
                     runTool({kCertutil, "-A", "-d", dbArgument, "-n", nickname(name), "-t", "C,,"},
                             std::string(pem)),
                     dbArgument);
}

// One child as the databases' owner makes a record of each database (none where `record`
// gives nullopt); the records come back. nullopt when the child's answer is not whole (`error`
// says why).
std::optional<std::vector<std::string>> eachDatabaseAsOwner(
    const Owner& owner, const std::function<std::optional<std::string>(const NssDatabase&)>& record,
    int& error) {
  std::optional<std::string> packed = asOwner(
      owner,
      [&] {
        std::string out;
        for (const NssDatabase& db : nssDatabases(owner.home)) {
          if (std::optional<std::string> made = record(db)) pack(out, *made);
        }
        return out;
      },
      error);
  if (!packed) return std::nullopt;
  std::optional<std::vector<std::string>> records = unpack(*packed);
  if (!records) error = EPROTO;
  return records;
}

std::string ownerName(const Owner& owner) {
  return owner.home.empty() ? "NSS databases" : owner.home;
}

// Runs `change` on each database as its owner; the failures.
std::vector<RootStoreFailure> changeUserDatabases(
    const std::function<std::optional<RootStoreFailure>(const NssDatabase&)>& change) {
  const Owner owner = homeOwner();
  int error = 0;
  std::optional<std::vector<std::string>> records = eachDatabaseAsOwner(
      owner,
      [&](const NssDatabase& db) -> std::optional<std::string> {
        std::optional<RootStoreFailure> failed = change(db);
        if (!failed) return std::nullopt;
        std::string record;
        pack(record, std::to_string(static_cast<int>(failed->step)));
        pack(record, std::to_string(failed->code));
        pack(record, failed->store);
        return record;
      },
      error);
  if (!records) return {{RootStoreFailure::Step::kOpen, error, ownerName(owner)}};
  std::vector<RootStoreFailure> failures;
  for (const std::string& record : *records) {
    std::optional<std::vector<std::string>> fields = unpack(record);
    if (!fields || fields->size() != 3) {
      return {{RootStoreFailure::Step::kOpen, EPROTO, ownerName(owner)}};
    }
    failures.push_back({unpackInt((*fields)[0]) == 0 ? RootStoreFailure::Step::kOpen
                                                     : RootStoreFailure::Step::kAdd,
                        unpackInt((*fields)[1]), (*fields)[2]});
  }
  return failures;
}

RootStoreState checkNss(const NssDatabase& db, const std::vector<RootCertificateText>& roots) {
  const std::string dbArgument = "sql:" + db.dir;
  if (!fileTest(db.dir + "/cert9.db")) {
    // A database never made trusts nothing; one that cannot be looked into is unreadable.
    bool absent = ::access((db.dir + "/cert9.db").c_str(), F_OK) != 0 &&
                  (errno == ENOENT || errno == ENOTDIR);
    return missingEverywhere(
        db.kind, db.dir, roots,
        absent ? RootStoreState::Trust::kMissing : RootStoreState::Trust::kUnreadable);
  }
  int code = 0;
  std::optional<std::string> listing = nssListing(dbArgument, code);
  if (!listing) {
    return missingEverywhere(db.kind, db.dir, roots, RootStoreState::Trust::kUnreadable);
  }
  return stateOf(db.kind, db.dir, roots, [&](const RootCertificateText& root) {
    std::optional<std::string> body = pemBody(root.pem);
    return body && nssTrusts(dbArgument, *listing, root.name, *body);
  });
}

}  // namespace

std::vector<RootStoreFailure> installInUserDatabases(std::string_view name, std::string_view pem,
                                                     const std::string& body) {
  return changeUserDatabases(
      [&](const NssDatabase& db) { return installInNss(db, name, pem, body); });
}

std::vector<RootStoreFailure> removeFromUserDatabases(const std::vector<std::string>& names) {
  return changeUserDatabases([&](const NssDatabase& db) {
    std::optional<RootStoreFailure> first;
    // A database never made holds nothing of ours; none is made here.
    if (!fileTest(db.dir + "/cert9.db")) return first;
    for (const std::string& name : names) {
      if (auto failed = removeFromNss("sql:" + db.dir, name); failed && !first) {
        first = std::move(failed);
      }
    }
    return first;
  });
}

std::vector<RootStoreState> checkUserDatabases(const std::vector<RootCertificateText>& roots) {
  const Owner owner = homeOwner();
  int error = 0;
  std::optional<std::vector<std::string>> records = eachDatabaseAsOwner(
      owner,
      [&](const NssDatabase& db) -> std::optional<std::string> {
        RootStoreState state = checkNss(db, roots);
        std::string record;
        pack(record, std::to_string(static_cast<int>(state.kind)));
        pack(record, std::to_string(static_cast<int>(state.trust)));
        pack(record, state.store);
        for (const std::string& missing : state.missing) pack(record, missing);
        return record;
      },
      error);
  if (!records) {
    return {missingEverywhere(RootStoreState::Kind::kNssDatabase, ownerName(owner), roots,
                              RootStoreState::Trust::kUnreadable)};
  }
  std::vector<RootStoreState> states;
  for (const std::string& record : *records) {
    std::optional<std::vector<std::string>> fields = unpack(record);
    if (!fields || fields->size() < 3) continue;
    states.push_back({static_cast<RootStoreState::Kind>(std::clamp(unpackInt((*fields)[0]), 0, 2)),
                      (*fields)[2],
                      static_cast<RootStoreState::Trust>(std::clamp(unpackInt((*fields)[1]), 0, 2)),
                      {fields->begin() + 3, fields->end()}});
  }
  return states;
}

}  // namespace posix

std::vector<std::string> userRootStores() {
  std::string home = homeFolder();
  if (home == "/") home.clear();
  std::vector<std::string> stores;
  for (const posix::NssDatabase& db : posix::nssDatabases(home)) stores.push_back(db.dir);
  return stores;
}

}  // namespace qm::platform
