// The crash handler: callbacks run newest first and once; a crashing program (a null write in a
// second thread, an uncaught exception, a stack overflow, a crash after the dump) ends by its
// signal and leaves one dump that lldb reads back with the program's own function names; and
// the dump folder's rotation: the newest three kept, sub-folders and links left alone, an
// undeletable old dump that costs two retries and the dump, no folder; a taken dump name is
// replaced, a planted link there never written through.
// GCC 12 under the sanitizers takes the regex engine's moved states for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"
#include "server/forensic/crash_dump_callback.h"

namespace ZD::OS::Linux::Forensic {
namespace {

namespace fs = std::filesystem;
using qm::platform::ChildProcess;
using qm::platform::testing::TempRoot;

constexpr int kSigabrt = 6;
constexpr int kSigsegv = 11;

std::string crashProgram() {
  return QUILLMARK_BIN_DIR "/../tests/fixtures/quillmark_crash_program";
}

// Under the sanitizers the handler is not installed (they report crashes themselves, and UBSan
// ends a null write before any signal); the crash handler is tested in the ordinary build.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

struct ProgramEnd {
  std::optional<int> status;
  double seconds = 0;
};

ProgramEnd runProgram(const std::string& mode, const std::string& dumpFolder,
                      const TempRoot& root) {
  auto start = std::chrono::steady_clock::now();
  auto process = ChildProcess::start(crashProgram(), {mode}, {"QUILLMARK_DUMP_DIR=" + dumpFolder},
                                     root / "program-output.txt");
  ProgramEnd run;
  if (process) run.status = process->wait(120000);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// Regular files directly in the folder named as dumps, oldest first.
std::vector<std::string> dumpsIn(const std::string& folder) {
  static const std::regex name("KVLQuillmark[0-9]{10}\\.dmp");
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.symlink_status().type() == fs::file_type::regular &&
        std::regex_match(entry.path().filename().string(), name)) {
      found.push_back(entry.path().filename().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string lldb(const TempRoot& root, const std::vector<std::string>& arguments) {
  std::string output = root / "lldb-output.txt";
  fs::remove(output);
  std::vector<std::string> all{"--batch", "--no-lldbinit"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto process = ChildProcess::start("/usr/bin/lldb", all, {}, output);
  if (!process || process->wait(120000) != 0) return "lldb failed";
  std::ifstream in(output);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lldb's backtrace of the thread it marks as stopped (the crashed one).
std::string crashedThread(const std::string& backtraces) {
  std::size_t at = backtraces.find("* thread #");
  if (at == std::string::npos) return {};
  return backtraces.substr(at, backtraces.find("\n  thread #", at) - at);
}

// The UUID lldb shows for the module of that path, from "[  n] UUID address path" lines.
std::string moduleUuid(const std::string& imageList, const std::string& path) {
  std::smatch match;
  std::regex line("\\[ *[0-9]+\\] ([0-9A-F-]+) 0x[0-9a-f]+ " + path + " ");
  return std::regex_search(imageList, match, line) ? match[1].str() : "none";
}

class ForensicCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized())
      GTEST_SKIP() << "the sanitizer build reports crashes itself and writes no dumps";
    fs::create_directories(dumps);
  }
  TempRoot root;
  const std::string dumps = root / "dumps";
};

TEST(ForensicDispatch, CallbacksRunNewestFirstAndOnlyOnce) {
  auto& handler = Detail::ExceptionHandler::Instance();
  struct Recorder : Detail::IExceptionCallBack {
    explicit Recorder(std::vector<std::string>& log) : log(log) {}
    std::uint32_t OnException(const ExceptionPointers* pointers) override {
      log.push_back("crash " + std::to_string(pointers->signal));
      return 0;
    }
    std::vector<std::string>& log;
  };
  std::vector<std::string> log;
  handler.AddCallBack(std::make_unique<Recorder>(log));
  handler.AddCallBack(std::make_unique<std::function<void()>>([&] { log.push_back("plain"); }));
  handler.AddCallBack(std::unique_ptr<Detail::IExceptionCallBack>());  // empty: skipped
  ExceptionPointers crash;
  crash.signal = kSigsegv;
  handler.Dispatch(&crash);
  handler.Dispatch(&crash);  // a second crash finds nothing left
  EXPECT_EQ(log, (std::vector<std::string>{"plain", "crash 11"}));
}

TEST_F(ForensicCrash, CrashEndsByItsSignalWithADumpLldbReads) {
  struct Case {
    const char* mode;
    int signal;
    const char* stopReason;
    const char* function;  // in the crashed thread's backtrace
    bool topFrame;         // ... as its frame #0: the registers are the fault's, not the handler's
    bool secondThread;
  };
  const Case cases[] = {
      {"null-write-thread", kSigsegv, "signal SIGSEGV", "writeThroughNull", true, true},
      {"uncaught-exception", kSigabrt, "signal SIGABRT", "throwUncaught", false, false},
      // The overflowing thread's handler runs on the thread's alternate stack.
      {"stack-overflow-thread", kSigsegv, "signal SIGSEGV", "recurseForever", true, true},
      // A crash inside the crash handling ends the process at once, without a second dump.
      {"crash-in-callback", kSigsegv, "signal SIGSEGV", "crashingWorker", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const std::string& old : dumpsIn(dumps)) fs::remove(fs::path(dumps) / old);
    ProgramEnd run = runProgram(c.mode, dumps, root);
    EXPECT_EQ(run.status, 128 + c.signal);
    std::vector<std::string> written = dumpsIn(dumps);
    ASSERT_EQ(written.size(), 1u);
    const std::string dump = dumps + "/" + written[0];
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    std::string threads =
        crashedThread(lldb(root, {"-c", dump, crashProgram(), "-o", "thread backtrace all -c 12"}));
    EXPECT_NE(threads.find(c.stopReason), std::string::npos) << threads;
    EXPECT_NE(threads.find(c.function), std::string::npos) << threads;
    if (c.topFrame) {
      std::string top = threads.substr(0, threads.find("frame #1:"));
      EXPECT_NE(top.find(c.function), std::string::npos) << threads;
    }
    EXPECT_EQ(threads.starts_with("* thread #1,"), !c.secondThread) << threads;
  }
}

TEST_F(ForensicCrash, DumpCarriesBuildIdsAndTheLinuxStreams) {
  ASSERT_EQ(runProgram("null-write-thread", dumps, root).status, 128 + kSigsegv);
  ASSERT_EQ(dumpsIn(dumps).size(), 1u);
  const std::string dump = dumps + "/" + dumpsIn(dumps)[0];
  std::string program = fs::canonical(crashProgram()).string();

  // The module record's build id is the one lldb finds in the program file itself.
  std::string fromFile = moduleUuid(lldb(root, {program, "-o", "image list"}), program);
  std::string fromDump = moduleUuid(lldb(root, {"-c", dump, "-o", "image list"}), program);
  EXPECT_NE(fromFile, "none");
  EXPECT_EQ(fromDump, fromFile);

  std::string streams = lldb(root, {"-c", dump, "-o", "process plugin dump -d -c -m -s"});
  for (const char* stream :
       {"ThreadList", "ModuleList", "MemoryList", "Exception", "SystemInfo", "MiscInfo",
        "LinuxProcStatus", "LinuxCMDLine", "LinuxAuxv", "LinuxMaps"}) {
    EXPECT_NE(streams.find(stream), std::string::npos) << stream << "\n" << streams;
  }
  // The command line (lldb shows it up to its first NUL, the program).
  EXPECT_NE(streams.find("/proc/PID/cmdline:\n" + crashProgram()), std::string::npos) << streams;
  EXPECT_NE(streams.find(program), std::string::npos);  // the maps
  EXPECT_NE(streams.find("Name:\tquillmark_crash"), std::string::npos);
}

TEST_F(ForensicCrash, RotationKeepsTheNewestThreeAndLeavesOthersAlone) {
  // The dot of the name pattern stands for any character: "_dmp" counts as a dump (the oldest).
  for (const char* name :
       {"KVLQuillmark0000000001_dmp", "KVLQuillmark1000000002.dmp", "KVLQuillmark1000000003.dmp",
        "KVLQuillmark100000000.dmp", "notes.txt"}) {
    std::ofstream(fs::path(dumps) / name) << name;
  }
  fs::create_directories(fs::path(dumps) / "older");
  std::ofstream(fs::path(dumps) / "older" / "KVLQuillmark0000000000.dmp") << "kept";
  std::ofstream(root / "victim.txt") << "victim";
  fs::create_symlink(root / "victim.txt", fs::path(dumps) / "KVLQuillmark0000000000.dmp");

  ASSERT_EQ(runProgram("null-write-thread", dumps, root).status, 128 + kSigsegv);
  EXPECT_FALSE(fs::exists(fs::path(dumps) / "KVLQuillmark0000000001_dmp"));
  std::vector<std::string> left = dumpsIn(dumps);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "KVLQuillmark1000000002.dmp");
  EXPECT_EQ(left[1], "KVLQuillmark1000000003.dmp");
  // Nine digits, a sub-folder, another name and a link are not dumps: neither counted nor deleted.
  for (const char* other :
       {"KVLQuillmark100000000.dmp", "older/KVLQuillmark0000000000.dmp", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(fs::path(dumps) / other)) << other;
  }
  EXPECT_TRUE(fs::is_symlink(fs::path(dumps) / "KVLQuillmark0000000000.dmp"));
  EXPECT_TRUE(fs::exists(root / "victim.txt"));
}

// The prefix counts as written, whatever characters it holds; the dot before "dmp" still stands
// for any character.
TEST(ForensicRotation, PrefixIsTakenLiterally) {
  TempRoot root;
  const std::string folder = root / "dumps";
  fs::create_directories(folder);
  for (const char* name : {"K.L1000000001.dmp", "K.L1000000002_dmp", "KxL1000000000.dmp",
                           "KKL1000000003.dmp"}) {
    std::ofstream(fs::path(folder) / name) << name;
  }
  std::string next = NextDumpName(folder, "K.L", 1);
  EXPECT_TRUE(next.starts_with(folder + "/K.L")) << next;
  EXPECT_FALSE(fs::exists(fs::path(folder) / "K.L1000000001.dmp"));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "K.L1000000002_dmp"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "KxL1000000000.dmp"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "KKL1000000003.dmp"));
  // Characters that would not even make a pattern are no failure either.
  EXPECT_NO_THROW(NextDumpName(folder, "Q(+[", 1));
}

// Once the handler is in place the process leaves no core file, whatever limit it started with.
TEST_F(ForensicCrash, NoCoreFileLimit) {
  // The program starts with core files allowed as far as this process may allow them.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  const rlimit allowed{before.rlim_max, before.rlim_max};
  ::setrlimit(RLIMIT_CORE, &allowed);
  auto process = ChildProcess::start(crashProgram(), {"core-limit"}, {}, root / "limits.txt");
  ::setrlimit(RLIMIT_CORE, &before);
  ASSERT_TRUE(process);
  ASSERT_EQ(process->wait(60000), 0);
  std::ifstream in(root / "limits.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex("Max core file size +0 +0 +bytes *"))) << line;
}

TEST_F(ForensicCrash, UndeletableOldDumpCostsTwoRetriesAndTheDump) {
  for (const char* name :
       {"KVLQuillmark1000000001.dmp", "KVLQuillmark1000000002.dmp", "KVLQuillmark1000000003.dmp"}) {
    std::ofstream(fs::path(dumps) / name) << name;
  }
  const std::string oldest = dumps + "/KVLQuillmark1000000001.dmp";
  // Root deletes anything in a folder it cannot write to, but not an immutable file.
  bool immutable = qm::platform::runAndWait("chattr +i '" + oldest + "' 2>/dev/null", true) == 0;
  if (!immutable) {
    if (qm::platform::userName() == "root") GTEST_SKIP() << "no way to make a file undeletable";
    fs::permissions(dumps, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ProgramEnd run = runProgram("null-write-thread", dumps, root);
  if (immutable) {
    qm::platform::runAndWait("chattr -i '" + oldest + "'", true);
  } else {
    fs::permissions(dumps, fs::perms::owner_all);
  }
  EXPECT_EQ(run.status, 128 + kSigsegv);
  // Three tries two seconds apart, then no dump.
  EXPECT_GE(run.seconds, 3.5);
  EXPECT_EQ(dumpsIn(dumps).size(), 3u);
}

TEST_F(ForensicCrash, NoFolderNoDumpAndNoFolderMade) {
  const std::string missing = root / "not-made";
  EXPECT_EQ(runProgram("uncaught-exception", missing, root).status, 128 + kSigabrt);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ForensicCrash, APlantedLinkAtTheDumpNameIsReplacedNotWrittenThrough) {
  std::ofstream(root / "victim.txt") << "victim";
  // Every name the dump can get in the next minute.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (long long second = now; second < now + 60; ++second) {
    fs::create_symlink(root / "victim.txt",
                       fs::path(dumps) / ("KVLQuillmark" + std::to_string(second) + ".dmp"));
  }
  EXPECT_EQ(runProgram("null-write-thread", dumps, root).status, 128 + kSigsegv);
  // The newest crash keeps its dump, in a file of its own.
  std::vector<std::string> written = dumpsIn(dumps);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_GT(fs::file_size(fs::path(dumps) / written[0]), 6u);
  std::ifstream victim(root / "victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  EXPECT_EQ(fs::file_size(root / "victim.txt"), 6u);
}

// A dump name already taken (a crash in the same second, or anything left there) is made anew:
// the entry goes, never followed, and the new file is this user's alone.
TEST(ForensicDumpFile, WhateverHasTheNameIsReplaced) {
  TempRoot root;
  const std::string victim = root / "victim.txt";
  const std::vector<std::uint8_t> bytes{'M', 'D', 'M', 'P'};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"an older dump", [](const std::string& path) { std::ofstream(path) << "older dump"; }},
      {"a link to another file",
       [&](const std::string& path) { fs::create_symlink(victim, path); }},
      {"a dangling link",
       [&](const std::string& path) { fs::create_symlink(root / "missing", path); }},
      {"a folder with files",
       [](const std::string& path) {
         fs::create_directories(path + "/inner");
         std::ofstream(path + "/inner/file") << "x";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim) << "victim";
    const std::string path = root / "KVLQuillmark1700000000.dmp";
    c.plant(path);
    ASSERT_TRUE(qm::platform::replacePrivateFile(path, bytes));
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MDMP");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "victim");
    fs::remove(path);
  }
}

}  // namespace
}  // namespace ZD::OS::Linux::Forensic
