// The worker's command line: split as the platform splits one, each word classified, the
// uninstall arguments taken apart and file-name patterns matched against the words.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/process.h"
#include "worker/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qm::fuzz::asText(data, size);
  std::vector<std::string> words = qm::platform::splitCommandLine(text);
  for (const std::string& word : words) {
    (void)qm::worker::classifyCommand(word);
    (void)qm::worker::patternMatches(word, text);
    (void)qm::worker::patternMatches("*.dll*", word);
  }
  (void)qm::worker::classifyCommand(text);
  std::size_t fragments = 0;
  (void)qm::worker::uninstallArguments(text, &fragments);
  auto [pattern, name] = qm::fuzz::twoTexts(text);
  (void)qm::worker::patternMatches(pattern, name);
  return 0;
}
