// The channel frame parser: whatever bytes a local peer writes to a channel socket, fed as the
// receiver feeds them (the header, then the whole frame it asks for).
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/channel.h"

using qm::platform::ChannelFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qm::fuzz::asText(data, size);
  ChannelFrame frame = qm::platform::parseChannelFrame(input.substr(0, 8));
  if (frame.state != ChannelFrame::State::kNeedMore) return 0;
  if (frame.need > qm::platform::kMaxChannelFrame + 8) std::abort();
  // The receiver reads exactly what the header asks for; a short peer is refused there.
  if (input.size() < frame.need) return 0;
  std::string bytes(input.substr(0, frame.need));
  frame = qm::platform::parseChannelFrame(bytes);
  if (frame.state == ChannelFrame::State::kNeedMore) std::abort();
  if (frame.state == ChannelFrame::State::kMessage && frame.payload.size() != bytes.size() - 8) {
    std::abort();
  }
  return 0;
}
