// The URL check list: a page's domain list (first line) against an origin (the rest).
#include "fuzz/fuzz_input.h"
#include "util/url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [list, origin] = qm::fuzz::twoTexts(qm::fuzz::asText(data, size));
  qm::url::setUnlockURL(list.c_str());
  (void)qm::url::checkList();
  qm::url::checkOrigin(origin.c_str());
  (void)qm::url::unlocked();
  qm::url::clearCheckList();
  return 0;
}
