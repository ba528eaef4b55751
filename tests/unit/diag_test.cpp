/*
 * Tests diag, the front that prefixes and grades lines and hands them to the zdlog writer once
 * setLog finds log settings. Each test writes KVLQuillmark.ini naming a file under log/, calls
 * setLog, writes lines and reads back every log file. Before comparing, textOf cuts off the
 * writer's date and thread head. With QM_DIAG_CHILD_PREFIX set, the static initializer kIsChild
 * sets up logging, writes one line and exits with kChildOn or kChildOff, which lets SearchOrder
 * run a copy of this binary from another folder.
 */
#include "util/diag.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "temp_root.h"
#include "util/build_info.h"
#include "util/zdlog.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// The child's answer travels as its exit code; these two values are kept apart from 0.
constexpr int kChildOn = 10;
constexpr int kChildOff = 11;

// Child mode: a copy of this binary placed in another folder sets up logging from its own
// folder and reports the flag through its exit code.
const bool kIsChild = [] {
  const char* prefix = std::getenv("QM_DIAG_CHILD_PREFIX");
  if (!prefix) return false;
  bool on = diag::setLog(prefix);
  diag::normal("child: ", "done");
  platform::exitProcess(on ? kChildOn : kChildOff);
}();

// Lines of every log file below the folder (ini files excluded).
std::vector<std::string> logLines(const fs::path& dir) {
  std::vector<std::string> lines;
  // Recursive, skipping settings files and the diag_test copy placed in prog/, which is a binary,
  // not a log.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".ini") continue;
    if (entry.path().filename() == "diag_test") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The text after the writer's head "date time [DEBUG] [pid-tid] ".
std::string textOf(const std::string& line) {
  // 'd' stands for a digit. (No std::regex here: it trips a false warning of g++ 12 under the
  // sanitizers.)
  static const std::string kHead = "dddd-dd-dd dd:dd:dd.ddd [DEBUG] [ddddd-ddddd] ";
  // Each 'd' in kHead matches any digit and every other character must match exactly; a line that
  // is too short or shaped otherwise comes back marked "<no head>", so a failed comparison shows
  // the raw line.
  bool shaped = line.size() >= kHead.size();
  for (std::size_t i = 0; shaped && i < kHead.size(); ++i) {
    shaped = kHead[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                             : line[i] == kHead[i];
  }
  return shaped ? line.substr(kHead.size()) : "<no head> " + line;
}

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.setFolder("TMPDIR", "tmp");
    root_.setFolder("HOME", "home");
  }
  void TearDown() override {
    diag::disable();
    zdlog::reset();
  }

  // KVLQuillmark.ini in `folder` sending lines to log/<logName>.
  void writeIni(const fs::path& folder, const std::string& logName, int level = 5) {
    support::writeLogSettings(folder, dir_ / "log" / logName, level);
  }

  support::TempRoot root_{"diag", {"log", "prog"}};
  const fs::path& dir_ = root_.path();
};

// A lone high surrogate and a null char pointer both give empty text, and "%s %d" comes out
// literally, not as a format; nullParameter writes one line and allocationFailure writes two.
TEST_F(DiagTest, SetLogAndLines) {
  writeIni(dir_ / "tmp", "front.log");
  ASSERT_TRUE(diag::setLog("Prog"));

  diag::normal("count: ", 12);
  diag::warning("Verify: ", "text");
  diag::error("code: ", -61001LL);
  diag::normal("wide: ", u"Gr\u00fc\u00dfe \U0001F600");
  diag::normal("bad wide: ", std::u16string_view(u"\xD800x", 2));
  diag::warning("null: ", static_cast<const char*>(nullptr));
  diag::normal("percent: ", "100%s %d");
  diag::nullParameter("inputKey", "Json", 312);
  diag::allocationFailure("x.cpp", 9);

  std::vector<std::string> lines = logLines(dir_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(textOf(lines[0]), "Log Enable '" + (dir_ / "tmp" / "KVLQuillmark.ini").string() + "'");
  // "diag.cpp <line> setLog Compile Time : <date> <time>"
  const std::string compiled = textOf(lines[1]);
  const std::string tail =
      " setLog Compile Time : " + std::string(build::date()) + " " + build::time();
  ASSERT_TRUE(compiled.starts_with("diag.cpp ") && compiled.ends_with(tail)) << lines[1];
  // 9 is the length of "diag.cpp ": "diag.cpp 57 setLog Compile Time : …" leaves "57".
  const std::string sourceLine = compiled.substr(9, compiled.size() - 9 - tail.size());
  EXPECT_TRUE(!sourceLine.empty() &&
              sourceLine.find_first_not_of("0123456789") == std::string::npos)
      << lines[1];
  const std::vector<std::string> expected = {
      "[Prog][Normal] Log state: Enable",
      "[Prog][Normal] count: 12",
      "[Prog][Warning] Verify: text",
      "[Prog][Error] code: -61001",
      "[Prog][Normal] wide: Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80",
      "[Prog][Normal] bad wide: ",
      "[Prog][Warning] null: ",
      "[Prog][Normal] percent: 100%s %d",
      "[Prog][Warning] Parameter inputKey is null at Json 312",
      "[Prog][Error] Memory allocate fail at file: x.cpp",
      "[Prog][Error] Memory allocate fail at line: 9",
  };
  ASSERT_EQ(lines.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(textOf(lines[i + 2]), expected[i]);
}

TEST_F(DiagTest, PrefixIsCutAndKept) {
  writeIni(dir_ / "tmp", "prefix.log");
  // Eighty characters go in, and the expected prefix is the first 63; the later setLog("Other")
  // still returns true, but lines keep the first prefix.
  const std::string longPrefix(80, 'p');
  ASSERT_TRUE(diag::setLog(longPrefix.c_str()));
  EXPECT_TRUE(diag::setLog("Other"));
  diag::normal("a: ", "b");
  std::vector<std::string> lines = logLines(dir_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(textOf(lines.back()), "[" + longPrefix.substr(0, 63) + "][Normal] a: b");
}

TEST_F(DiagTest, WriterBelowDebugLevelKeepsFrontSilent) {
  // At level 4 only the writer's own INFO "Log Enable" line appears; setLog still reports true,
  // yet the front's DEBUG lines are dropped.
  writeIni(dir_ / "tmp", "quiet.log", 4);
  EXPECT_TRUE(diag::setLog("Prog"));
  diag::error("e: ", "x");
  std::vector<std::string> lines = logLines(dir_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO ]"), std::string::npos);
  EXPECT_NE(lines[0].find("Log Enable"), std::string::npos);
}

TEST_F(DiagTest, WithoutSettingsNothingIsWritten) {
  // Checked before the skip: a null prefix fails even on a machine that has its own settings.
  EXPECT_FALSE(diag::setLog(nullptr));
  if (fs::exists("/etc/KVLQuillmark.ini") || fs::exists("/tmp/KVLQuillmark.ini")) {
    GTEST_SKIP() << "this machine has log settings of its own";
  }
  EXPECT_FALSE(diag::setLog("Prog"));
  EXPECT_FALSE(diag::enabled());
  diag::error("e: ", "x");
  EXPECT_TRUE(logLines(dir_).empty());
}

// The program's own folder comes first, then the user temp folder; the home folder is only
// reached through the writer's search for the bare name.
TEST_F(DiagTest, SearchOrder) {
  const fs::path prog = dir_ / "prog";
  // The copy runs from prog/, so its program folder is prog rather than the build folder.
  fs::copy_file(platform::programFolder() + "/diag_test", prog / "diag_test");
  struct Case {
    bool inProgram, inTemp, inHome;
    const char* expectedLog;       // nullptr: logging stays off
    bool homeNamesNoFile = false;  // the home file has "Log Level" but no "Log File"
  };
  // Rows in order: the program folder wins over all, then temp, then home; with no file logging
  // stays off, and a home file without "Log File" also leaves it off.
  const Case cases[] = {
      {true, true, true, "program.log"},
      {false, true, true, "temp.log"},
      {false, false, true, "home.log"},
      {false, false, false, nullptr},
      // The home folder counts only with "Log File"; otherwise the temp folder's (missing) file.
      {false, false, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedLog ? c.expectedLog : "none");
    // The log folder and all three settings files are cleared on each row, so no row sees an
    // earlier row's files.
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    for (const fs::path& folder : {prog, dir_ / "tmp", dir_ / "home"}) {
      fs::remove(folder / diag::kLogSettingsFile);
    }
    if (c.inProgram) writeIni(prog, "program.log");
    if (c.inTemp) writeIni(dir_ / "tmp", "temp.log");
    if (c.inHome) writeIni(dir_ / "home", "home.log");
    if (c.homeNamesNoFile) {
      // Overwrites the home file that writeIni just made with one that has only a level.
      std::ofstream(dir_ / "home" / diag::kLogSettingsFile) << "[KVLQuillmark]\nLog Level=5\n";
    }

    int code = platform::runAndWait(
        "QM_DIAG_CHILD_PREFIX=Child '" + (prog / "diag_test").string() + "'", true);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "log")) {
      files.push_back(entry.path().filename().string());
    }
    if (!c.expectedLog) {
      EXPECT_EQ(code, kChildOff);
      EXPECT_TRUE(files.empty());
      continue;
    }
    EXPECT_EQ(code, kChildOn);
    ASSERT_EQ(files.size(), 1u);
    std::string stem = fs::path(c.expectedLog).stem().string();
    // The log file name starts with the configured stem and an underscore, for example "temp_" for
    // temp.log.
    EXPECT_EQ(files[0].rfind(stem + "_", 0), 0u) << files[0];
    std::vector<std::string> lines = logLines(dir_ / "log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(textOf(lines.back()), "[Child][Normal] child: done");
  }
}

}  // namespace
