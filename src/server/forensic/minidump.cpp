/*
 * Lays a minidump out in one growing byte buffer: 32 zero bytes hold the header's place, thread
 * stacks and register contexts follow, then the streams, then the directory, and the header is
 * written over the reserved bytes last. Anything a record points at (stack, context, UTF-16 name,
 * build id, version text) is written before that record, so its offset is known when the record is
 * written. Stack bytes are stored once and referenced by both the thread list and the memory list.
 */
#include "server/forensic/minidump.h"

#include <bit>
#include <cstring>
#include <string_view>

namespace ZD::OS::Linux::Forensic {
namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;

enum StreamType : std::uint32_t {
  kThreadList = 3,
  kModuleList = 4,
  kMemoryList = 5,
  kException = 6,
  kSystemInfo = 7,
  kMiscInfo = 15,
  kLinuxProcStatus = 0x47670004,
  kLinuxCmdLine = 0x47670006,
  kLinuxAuxv = 0x47670008,
  kLinuxMaps = 0x47670009,
};

constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
// 1232 = 256 bytes before the fxsave area + 512 for a 512-byte area + 464 zero bytes after it, as
// writeContext lays them out.
constexpr std::uint32_t kContextSize = 1232;
constexpr std::uint32_t kMiscInfoProcessId = 1;
constexpr std::uint32_t kCvSignatureElfBuildId = 0x4c457042;  // "BpEL"
constexpr std::uint32_t kFixedFileInfoSignature = 0xfeef04bd;

// Little-endian bytes with places to fill in later.
class Bytes {
 public:
  // File offsets are 32-bit, so the size serves directly as the next offset.
  std::uint32_t size() const { return static_cast<std::uint32_t>(data_.size()); }
  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void zeros(std::size_t n) { data_.insert(data_.end(), n, 0); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
  }
  // Zero-pads to the next multiple of n: size 13 with n = 8 gets 3 bytes, size 16 gets none.
  void align(std::size_t n) {
    while (data_.size() % n != 0) data_.push_back(0);
  }
  // Overwrites bytes already written, so at + 4 must not pass size(); the header's 32 bytes are
  // reserved first for this.
  void put32(std::uint32_t at, std::uint32_t v) { std::memcpy(&data_[at], &v, sizeof v); }
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  std::vector<std::uint8_t> data_;
  static_assert(std::endian::native == std::endian::little);
};

// A block's size and its offset from the file's start; {0, 0} marks an absent one.
struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

struct Stream {
  std::uint32_t type;
  Location location;
};

// The recorded size leaves out the alignment padding; an empty block gets size 0 at the aligned
// offset.
Location writeBlob(Bytes& out, const void* data, std::size_t size) {
  out.align(8);
  Location at{static_cast<std::uint32_t>(size), out.size()};
  out.raw(data, size);
  return at;
}

// A length-counted UTF-16 text with a terminating zero (the count leaves it out).
std::uint32_t writeString(Bytes& out, std::string_view utf8) {
  std::u16string wide;
  for (std::size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (i + length > utf8.size()) length = 1;
    // Keeps the lead byte's payload bits: 0x7f >> 2 = 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    char32_t point = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3fu);
    }
    // Above U+FFFF a surrogate pair: U+1F600 - 0x10000 = 0xF600 gives 0xD800 + 0x3D = 0xD83D and
    // 0xDC00 + 0x200 = 0xDE00.
    if (point >= 0x10000) {
      point -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
      wide.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
    } else {
      wide.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  // For "ab": count 4, four bytes of text, two zero bytes; only the count's offset is returned.
  out.align(4);
  std::uint32_t rva = out.size();
  out.u32(static_cast<std::uint32_t>(wide.size() * 2));
  for (char16_t unit : wide) out.u16(static_cast<std::uint16_t>(unit));
  out.u16(0);
  return rva;
}

// Aligned to 16; registers, fxsave bytes and zeroed areas go in the layout's fixed order, so
// reordering them shifts every later field.
Location writeContext(Bytes& out, const qm::platform::CpuRegisters& r) {
  out.align(16);
  Location at{kContextSize, out.size()};
  out.zeros(6 * 8);  // parameter home addresses
  std::uint32_t flags = kContextControl | kContextInteger | kContextSegments;
  if (r.hasFloatingPoint) flags |= kContextFloatingPoint;
  out.u32(flags);
  std::uint32_t mxcsr = 0;
  // MXCSR is read from byte 24 of the fxsave area.
  std::memcpy(&mxcsr, r.fxsave.data() + 24, sizeof mxcsr);
  out.u32(mxcsr);
  for (std::uint16_t segment : {r.cs, r.ds, r.es, r.fs, r.gs, r.ss}) out.u16(segment);
  out.u32(static_cast<std::uint32_t>(r.eflags));
  out.zeros(6 * 8);  // debug registers
  for (std::uint64_t value : {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9,
                              r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip}) {
    out.u64(value);
  }
  out.raw(r.fxsave.data(), r.fxsave.size());
  out.zeros(26 * 16 + 6 * 8);  // vector registers, vector and branch control
  return at;
}

Stream rawStream(Bytes& out, std::uint32_t type, const std::string& text) {
  return {type, writeBlob(out, text.data(), text.size())};
}

// "6.1.0-13-amd64" -> 6, 1, 0.
void releaseNumbers(const std::string& version, std::uint32_t numbers[3]) {
  std::size_t at = version.find(' ');
  at = at == std::string::npos ? version.size() : at + 1;
  for (int i = 0; i < 3; ++i) {
    numbers[i] = 0;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
      numbers[i] = numbers[i] * 10 + static_cast<std::uint32_t>(version[at] - '0');
      ++at;
    }
    if (at < version.size() && version[at] == '.') ++at;
  }
}

// A stream starts at the next 8-byte boundary; its size is known once it is written.
Location beginStream(Bytes& out) {
  out.align(8);
  return {0, out.size()};
}

// The size counts everything written since beginStream, so nothing else may be written between the
// two calls.
Stream endStream(const Bytes& out, std::uint32_t type, Location at) {
  at.size = out.size() - at.rva;
  return {type, at};
}

// Where a thread's stack and context were written: the thread list and the memory list point at
// them.
struct ThreadData {
  Location stack;
  Location context;
};

// Entry i describes threads[i]; both lists below rely on that order.
std::vector<ThreadData> writeThreadData(Bytes& out, const std::vector<DumpThread>& threads) {
  std::vector<ThreadData> written;
  for (const DumpThread& thread : threads) {
    ThreadData w;
    w.stack = writeBlob(out, thread.stack.data(), thread.stack.size());
    w.context = writeContext(out, thread.registers);
    written.push_back(w);
  }
  return written;
}

// 48 bytes per thread after a 32-bit count.
Stream threadListStream(Bytes& out, const std::vector<DumpThread>& threads,
                        const std::vector<ThreadData>& written) {
  Location at = beginStream(out);
  out.u32(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const DumpThread& thread = threads[i];
    out.u32(thread.id);
    out.u32(0);  // suspend count
    out.u32(0);  // priority class
    out.u32(0);  // priority
    out.u64(0);  // thread environment block
    out.u64(thread.stackStart);
    out.u32(written[i].stack.size);
    out.u32(written[i].stack.rva);
    out.u32(written[i].context.size);
    out.u32(written[i].context.rva);
  }
  return endStream(out, kThreadList, at);
}

// 16 bytes per range, pointing at the same stack bytes as the thread list rather than at a second
// copy.
Stream memoryListStream(Bytes& out, const std::vector<DumpThread>& threads,
                        const std::vector<ThreadData>& written) {
  Location at = beginStream(out);
  out.u32(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    out.u64(threads[i].stackStart);
    out.u32(written[i].stack.size);
    out.u32(written[i].stack.rva);
  }
  return endStream(out, kMemoryList, at);
}

// Names and build-id records first, then the list.
Stream moduleListStream(Bytes& out, const std::vector<qm::platform::ProcessModule>& modules) {
  struct ModuleData {
    std::uint32_t name;
    Location buildId;
  };
  std::vector<ModuleData> data;
  for (const auto& module : modules) {
    std::uint32_t name = writeString(out, module.path);
    Location cv;
    if (!module.buildId.empty()) {
      out.align(4);
      // The 4-byte signature plus the id: a 20-byte id gives 24.
      cv = {static_cast<std::uint32_t>(4 + module.buildId.size()), out.size()};
      out.u32(kCvSignatureElfBuildId);
      out.raw(module.buildId.data(), module.buildId.size());
    }
    data.push_back({name, cv});
  }
  Location at = beginStream(out);
  out.u32(static_cast<std::uint32_t>(modules.size()));
  // 108 bytes per module: 24 of address, size, checksum, time and name offset, the 52-byte fixed
  // file info block, the 8-byte build-id location and 24 zero bytes.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto& module = modules[i];
    out.u64(module.base);
    out.u32(static_cast<std::uint32_t>(module.size));
    out.u32(0);  // checksum
    out.u32(0);  // time stamp
    out.u32(data[i].name);
    out.u32(kFixedFileInfoSignature);
    out.u32(0x10000);  // structure version
    out.zeros(11 * 4);
    out.u32(data[i].buildId.size);
    out.u32(data[i].buildId.rva);
    out.zeros(8 + 16);  // misc record, reserved
  }
  return endStream(out, kModuleList, at);
}

// Written before beginStream, the context lies outside the stream's counted size; the stream only
// points at it.
Stream exceptionStream(Bytes& out, const DumpException& e) {
  Location context = writeContext(out, e.registers);
  Location at = beginStream(out);
  out.u32(e.threadId);
  out.u32(0);
  out.u32(e.signal);  // the exception code of a Linux dump is the signal number
  // The signal's code goes in the record's flags field.
  out.u32(e.code);
  out.u64(0);  // nested record
  out.u64(e.address);
  out.u32(0);  // parameters
  out.u32(0);
  out.zeros(15 * 8);
  out.u32(context.size);
  out.u32(context.rva);
  return endStream(out, kException, at);
}

Stream systemInfoStream(Bytes& out, const qm::platform::SystemDescription& system) {
  std::uint32_t version = writeString(out, system.version);
  std::uint32_t numbers[3];
  releaseNumbers(system.version, numbers);
  Location at = beginStream(out);
  out.u16(kArchitectureAmd64);
  out.u16(system.processorLevel);
  out.u16(system.processorRevision);
  // One byte holds the count, so 384 processors are recorded as 255.
  out.u8(static_cast<std::uint8_t>(system.processorCount > 255 ? 255 : system.processorCount));
  out.u8(1);  // workstation
  out.u32(numbers[0]);
  out.u32(numbers[1]);
  out.u32(numbers[2]);
  out.u32(kPlatformLinux);
  out.u32(version);
  out.u16(0);  // suite mask
  out.u16(0);
  for (std::uint32_t part : system.vendorId) out.u32(part);
  out.u32(system.versionInformation);
  out.u32(system.featureInformation);
  out.u32(0);  // AMD extended features
  return endStream(out, kSystemInfo, at);
}

// 24 bytes; the flags name only the process id, so they mark the zeroed times as absent.
Stream miscInfoStream(Bytes& out, std::uint32_t processId) {
  Location at = beginStream(out);
  out.u32(24);  // the size of this stream
  out.u32(kMiscInfoProcessId);
  out.u32(processId);
  out.zeros(12);  // create, user and kernel times
  return endStream(out, kMiscInfo, at);
}

// The directory, then the header that points at it.
void finish(Bytes& out, const std::vector<Stream>& streams, std::uint32_t time) {
  // Directory entries are 12 bytes each: type, size, offset.
  out.align(4);
  std::uint32_t directory = out.size();
  for (const Stream& stream : streams) {
    out.u32(stream.type);
    out.u32(stream.location.size);
    out.u32(stream.location.rva);
  }
  // Bytes 24 to 31 of the header stay zero.
  out.put32(0, kSignature);
  out.put32(4, kVersion);
  out.put32(8, static_cast<std::uint32_t>(streams.size()));
  out.put32(12, directory);
  out.put32(16, 0);  // checksum
  out.put32(20, time);
}

}  // namespace

// The directory lists the streams in push order: 9 of them, or 10 when there is an exception.
std::vector<std::uint8_t> BuildMinidump(const DumpContent& content) {
  Bytes out;
  out.zeros(32);  // header, filled in last
  std::vector<ThreadData> threadData = writeThreadData(out, content.threads);
  std::vector<Stream> streams;
  streams.push_back(threadListStream(out, content.threads, threadData));
  streams.push_back(memoryListStream(out, content.threads, threadData));
  streams.push_back(moduleListStream(out, content.modules));
  if (content.exception) streams.push_back(exceptionStream(out, *content.exception));
  streams.push_back(systemInfoStream(out, content.system));
  streams.push_back(miscInfoStream(out, content.processId));
  streams.push_back(rawStream(out, kLinuxProcStatus, content.status));
  streams.push_back(rawStream(out, kLinuxCmdLine, content.cmdline));
  streams.push_back(rawStream(out, kLinuxAuxv, content.auxv));
  streams.push_back(rawStream(out, kLinuxMaps, content.maps));
  finish(out, streams, content.time);
  return out.take();
}

}  // namespace ZD::OS::Linux::Forensic
