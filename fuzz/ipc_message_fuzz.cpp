// IPC messages as a peer sends them: the record read from the text, checked (with the clock set
// to the message's own time, so that the digest comparison is reached), and formatted again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "util/ipc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(qm::fuzz::asText(data, size));
  qm::ipc::MessageRecord record = qm::ipc::readMessage(text.c_str());
  std::string time;
  for (const auto& piece : record.time) time += piece.value_or("");
  std::uint64_t now = std::strtoull(time.c_str(), nullptr, 16);
  (void)qm::ipc::verifyMessage(record, now);
  (void)qm::ipc::formatMessage(record);
  (void)qm::ipc::timePieces(time);
  return 0;
}
