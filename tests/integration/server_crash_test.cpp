// The server's crash handler end to end: a serving server with 32 sessions open gets SIGSEGV,
// ends by it, and leaves one dump in the dump folder that lldb opens, with the server's threads
// and every session's adapter copy among its modules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/process.h"
#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr int kSigsegv = 11;

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ServerCrashTest, SegvWithThirtyTwoSessionsLeavesADumpLldbOpens) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build reports crashes itself and writes no dumps";
#endif
  TempRoot root;
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  HttpsClient page;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(page.open().result(), "0") << i;

  auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(platform::runAndWait("kill -SEGV " + std::to_string(server.id()), true), 0);
  EXPECT_EQ(server.waitExit(60000), 128 + kSigsegv);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();

  const fs::path dumps = fs::path(root.path()) / "dumps";
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(dumps)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  std::cout << "signal to end: " << seconds
            << " s; dump with 32 sessions: " << fs::file_size(written[0]) << " bytes\n";
  EXPECT_TRUE(written[0].filename().string().starts_with("KVLQuillmark"));

  const std::string output = root.path() + "/lldb-output.txt";
  auto lldb = platform::ChildProcess::start(
      "/usr/bin/lldb",
      {"--batch", "--no-lldbinit", "-c", written[0].string(), binDir() + "/KVLQuillmark", "-o",
       "thread backtrace all -c 8", "-o", "image list"},
      {}, output);
  ASSERT_TRUE(lldb);
  ASSERT_EQ(lldb->wait(120000), 0);
  std::ifstream in(output);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("stop reason = signal SIGSEGV"), std::string::npos) << text;
  EXPECT_NE(text.find("KVLQuillmark`"), std::string::npos) << text;  // the server's own frames
  // The main thread, two listeners and the IPC receivers at least.
  EXPECT_GE(occurrences(text, "thread #"), 5u) << text;
  EXPECT_GE(occurrences(text, "/Tempfile/Session_"), 32u) << text;
}

}  // namespace
}  // namespace qm::test
