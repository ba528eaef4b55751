// The gate's "Parameter" field: decoded as the gate decodes it, parsed into the request map,
// then read the way the request processor and the channel values read a request. The raw input
// is parsed as JSON too, so the map is explored without a Base64 layer in the way.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/request_gate.h"
#include "util/diag.h"
#include "util/json_map.h"

namespace {

using qm::json::JsonMap;

// Keys the request processor and the channel values read, with their page-marking companions.
constexpr const char* kKeys[] = {
    "FunctionName",
    "SessionID",
    "SessionId",
    "QuillmarkMode",
    "channel",
    "value",
    "domain",
    "domain_list",
    "timeout",
    "hide_result",
    "minLibVersion",
    "minServerVersion",
    "Pin",
    "value_QuillmarkEncryptFlag",
    "value_QuillmarkFlag",
    "value_QuillmarkSlashFlag",
    "value_QuillmarkBase64Flag",
    "topuidetect",
};

void readAll(const std::string& text) {
  JsonMap request = JsonMap::parse(text.c_str());
  if (!request) return;
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (int i = 0; i < request.count(); ++i) keys.emplace_back(request.get()->entries[i].key);
  for (const std::string& key : keys) {
    (void)request.lookup(key.c_str());
    (void)request.text(key.c_str());
    (void)request.boolean(key.c_str());
    (void)request.integer(key.c_str());
    (void)qm::json::readKey(text.c_str(), key.c_str());
  }
  request.dump();
  (void)request.serialise();
  // The processor writes its answer into maps like this one.
  request.setResult(0);
  request.set("SessionID", nullptr);
  (void)request.serialise();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    // The parameter dump masks PINs only while the diagnostics are on; with no log configured
    // the lines go nowhere.
    qm::diag::detail::enabledFlag = true;
    qm::json::setReportMissingKeys(true);
    return true;
  }();
  (void)once;
  std::string parameter(qm::fuzz::asText(data, size));
  std::string decoded = qm::server::decodeParameter(parameter);
  readAll(decoded);
  readAll(std::string(qm::fuzz::asText(data, size)));
  return 0;
}
