#include "platform/posix/store_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"

namespace qm::platform::posix {

namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

}  // namespace

std::vector<std::string> pemBodies(std::string_view text) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    at += sizeof kBegin - 1;
    std::size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string body;
    for (char c : text.substr(at, end - at)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    bodies.push_back(std::move(body));
    at = end;
  }
  return bodies;
}

std::optional<std::string> pemBody(std::string_view pem) {
  std::vector<std::string> bodies = pemBodies(pem);
  if (bodies.size() != 1) return std::nullopt;
  return std::move(bodies.front());
}

bool holds(const std::vector<std::string>& bodies, const std::string& body) {
  return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
}

SpawnResult runTool(const std::vector<std::string>& arguments, std::optional<std::string> input) {
  Spawn spawn;
  spawn.program = arguments.empty() ? std::string() : resolveProgram(arguments.front());
  if (spawn.program.empty()) {
    SpawnResult missing;
    missing.error = ENOENT;
    return missing;
  }
  spawn.arguments = arguments;
  spawn.input = std::move(input);
  spawn.output = Spawn::Output::kCapture;
  spawn.errors = Spawn::Errors::kDiscard;
  return run(spawn);
}

std::optional<RootStoreFailure> storeFailure(RootStoreFailure::Step step, int code,
                                             std::string store) {
  return RootStoreFailure{step, code, std::move(store)};
}

std::optional<RootStoreFailure> toolFailure(RootStoreFailure::Step step, const SpawnResult& run,
                                            const std::string& store) {
  if (!run.started) return storeFailure(step, run.error, store);
  if (run.status != 0) return storeFailure(step, run.status, store);
  return std::nullopt;
}

RootStoreState stateOf(RootStoreState::Kind kind, std::string store,
                       const std::vector<RootCertificateText>& roots,
                       const std::function<bool(const RootCertificateText&)>& trusts) {
  RootStoreState state{kind, std::move(store), RootStoreState::Trust::kTrusted, {}};
  for (const RootCertificateText& root : roots) {
    if (!trusts(root)) state.missing.emplace_back(root.name);
  }
  if (!state.missing.empty()) state.trust = RootStoreState::Trust::kMissing;
  return state;
}

RootStoreState missingEverywhere(RootStoreState::Kind kind, std::string store,
                                 const std::vector<RootCertificateText>& roots,
                                 RootStoreState::Trust trust) {
  RootStoreState state{kind, std::move(store), trust, {}};
  for (const RootCertificateText& root : roots) state.missing.emplace_back(root.name);
  return state;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qm::platform::posix
