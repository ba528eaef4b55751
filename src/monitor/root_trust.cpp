#include "monitor/root_trust.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/child_process.h"
#include "platform/config_folder.h"
#include "util/diag.h"

namespace qm::monitor {

namespace {

// The worker words never wait on anything but certutil; a minute covers a slow first database.
constexpr int kWorkerWaitMs = 60'000;

std::optional<int> runWorker(const std::string& worker, const char* word) {
  std::optional<platform::ChildProcess> child =
      platform::ChildProcess::start(worker, {word}, {"QUILLMARK_ROOT_STORES=user"}, "/dev/null");
  if (!child) return std::nullopt;
  std::optional<int> status = child->wait(kWorkerWaitMs);
  if (!status) child->kill();
  return status;
}

}  // namespace

const char* rootsAddedNotice(int language) {
  switch (language) {
    case 1:
      return "KVLQuillmark 的憑證已加入您的瀏覽器，請重新啟動瀏覽器後使用。";
    case 4:
      return "KVLQuillmark の証明書をブラウザーに追加しました。ブラウザーを再起動してください。";
    case 8:
      return "KVLQuillmark 的证书已加入您的浏览器，请重新启动浏览器后使用。";
    default:
      return "KVLQuillmark's certificates were added to your browsers; restart the browser to "
             "use them.";
  }
}

bool offerRootCertificates(const RootTrustOffer& offer) {
  if (offer.markerFolder.empty()) return false;
  const std::string marker = offer.markerFolder + "/" + kRootsOfferedMarker;
  // Present, or not known to be absent: nothing to do.
  std::error_code ec;
  if (std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found) {
    return false;
  }

  std::optional<int> checked = runWorker(offer.worker, "-checkRootCACert");
  if (checked == 0) {
    diag::normal("Root certificates for this user: ", "trusted");
  } else {
    std::optional<int> imported = runWorker(offer.worker, "-importRootCACert");
    std::optional<int> rechecked = runWorker(offer.worker, "-checkRootCACert");
    if (rechecked == 0) {
      diag::normal("Root certificates for this user: ", "added");
      if (offer.notice) offer.notice(rootsAddedNotice(offer.language));
    } else {
      // The worker's own "Root CA check: " lines name each store and why.
      diag::warning("Root certificates for this user: ",
                    !imported ? "worker not started" : "not trusted, see Root CA check");
    }
  }
  // Written even after a failure: the offer is made once, never on every login.
  if (!platform::replaceFile(marker, "")) {
    diag::warning("Root certificates marker: ", marker);
  }
  return true;
}

}  // namespace qm::monitor
