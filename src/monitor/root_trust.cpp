/*
 * Offers the monitor's root certificates to the user's browser stores that the marker file does
 * not yet list. offerRootCertificates reads the marker and picks the new stores from
 * platform::userRootStores(). It runs the worker on just those: a check, then an import and a
 * second check when the first check fails. The marker is then rewritten with every store offered.
 */
#include "monitor/root_trust.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "monitor/languages.h"
#include "platform/child_process.h"
#include "platform/config_folder.h"
#include "platform/files.h"
#include "platform/root_store.h"
#include "util/diag.h"
#include "util/program_set.h"

namespace qm::monitor {

namespace {

// The worker words never wait on anything but certutil; a minute covers a slow first database.
constexpr int kWorkerWaitMs = 60'000;

// Runs the worker with one command word, limited to the given newline-separated stores of the
// user. Returns the exit status, or nothing when the worker could not start or did not end within
// a minute; in that case it is killed.
std::optional<int> runWorker(const std::string& worker, const char* word,
                             const std::string& stores) {
  std::optional<platform::ChildProcess> child = platform::ChildProcess::start(
      worker, {word}, {"QUILLMARK_ROOT_STORES=user", "QUILLMARK_ROOT_STORE_ONLY=" + stores},
      "/dev/null");
  if (!child) return std::nullopt;
  std::optional<int> status = child->wait(kWorkerWaitMs);
  if (!status) child->kill();
  return status;
}

}  // namespace

const char* rootsAddedNotice(int language) {
  static constexpr std::array<const char*, kLanguageCount> kAdded{
      "KVLQuillmark 的憑證已加入您的瀏覽器，請重新啟動瀏覽器後使用。",
      "KVLQuillmark's certificates were added to your browsers; restart the browser to use them.",
      "KVLQuillmark の証明書をブラウザーに追加しました。ブラウザーを再起動してください。",
      "KVLQuillmark 的证书已加入您的浏览器，请重新启动浏览器后使用。",
  };
  return kAdded[languageOf(language).column];
}

bool offerRootCertificates(const RootTrustOffer& offer) {
  if (offer.markerFolder.empty()) return false;
  const std::string marker = offer.markerFolder + "/" + kRootsOfferedMarker;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(marker, ec).type();
  std::string listed;
  if (type == std::filesystem::file_type::regular) {
    std::optional<std::string> text = platform::readTextFile(marker);
    if (!text) return false;  // present but unreadable: asking again could nag for ever
    listed = std::move(*text);
  } else if (type != std::filesystem::file_type::not_found) {
    return false;
  }
  std::vector<std::string> offered;
  // Splits the list on newlines and skips empty lines, so "a\n\nb" gives a and b. A missing marker
  // leaves the list empty, so every store counts as fresh.
  for (std::size_t start = 0; start < listed.size();) {
    std::size_t end = std::min(listed.find('\n', start), listed.size());
    if (end > start) offered.push_back(listed.substr(start, end - start));
    start = end + 1;
  }
  std::string fresh;
  for (const std::string& store : platform::userRootStores()) {
    if (std::find(offered.begin(), offered.end(), store) != offered.end()) continue;
    fresh += store + "\n";
    listed += store + "\n";
  }
  if (fresh.empty()) return false;
  // Drops the last newline, so the worker gets "a\nb" rather than "a\nb\n".
  fresh.pop_back();

  std::optional<int> checked = runWorker(offer.worker, programs::word::kCheckRootCACert, fresh);
  // An optional compared with 0 is false when the worker did not start or timed out, so those
  // cases also lead to the import attempt.
  if (checked == 0) {
    diag::normal("Root certificates for this user: ", "trusted");
  } else {
    std::optional<int> imported = runWorker(offer.worker, programs::word::kImportRootCACert, fresh);
    std::optional<int> rechecked = runWorker(offer.worker, programs::word::kCheckRootCACert, fresh);
    // Only the recheck decides success; the import's own status only chooses the warning text.
    if (rechecked == 0) {
      diag::normal("Root certificates for this user: ", "added");
      if (offer.notice) offer.notice(rootsAddedNotice(offer.language));
    } else {
      // The worker's own "Root CA check: " lines name each store and why.
      diag::warning("Root certificates for this user: ",
                    !imported ? "worker not started" : "not trusted, see Root CA check");
    }
  }
  // Written even after a failure: each store is offered once, never on every login.
  if (!platform::replaceFile(marker, listed)) {
    diag::warning("Root certificates marker: ", marker);
  }
  return true;
}

}  // namespace qm::monitor
