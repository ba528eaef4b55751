/*
 * Unit tests for the util tool helpers: text functions, hex and Base64, number and version
 * parsing, time values and instance tags, folders and files, starting processes, loopback port
 * checks and per-user named locks. A global test environment builds one private root before any
 * test runs. It points the temp, runtime, application-data and desktop variables and the log
 * settings at that root, so paths and log lines can be checked. LogTail records how much log text
 * exists when it is built, so a test reads back only what its own calls wrote. Conversion errors
 * are likewise read right after the call that set them.
 */
#include "util/tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "temp_root.h"
#include "util/diag.h"
#include "util/result_codes.h"
#include "util/tool_system.h"

namespace qm::tool {
namespace {

namespace fs = std::filesystem;

// Every test runs in a private root: temp, runtime and application-data folders, and a log
// settings file so that the helpers' diagnostics can be read back.
class PrivateRoot : public testing::Environment {
 public:
  // Static so that LogTail and free test code reach the root without the environment object; it is
  // empty until SetUp runs.
  static fs::path root;

  // Runs once before the first test. The bin subfolder is made here so the worker test can put a
  // script in it. The log settings are written before diag::setLog is called, and its result is
  // asserted so that a failed log setup is reported at once.
  void SetUp() override {
    temp_ =
        std::make_unique<qm::support::TempRoot>("tool", std::initializer_list<const char*>{"bin"});
    root = temp_->path();
    temp_->setFolder("TMPDIR", "tmp");
    temp_->setFolder("XDG_RUNTIME_DIR", "run");
    temp_->setFolder("QUILLMARK_COMMON_APPDATA", "appdata");
    temp_->setFolder("XDG_DESKTOP_DIR", "desktop");
    temp_->writeLogSettings("tmp", "log.log");
    ASSERT_TRUE(diag::setLog("ToolTest"));
  }

  // Resetting the TempRoot removes the whole root and restores the variables it set.
  void TearDown() override { temp_.reset(); }

 private:
  std::unique_ptr<qm::support::TempRoot> temp_;
};
fs::path PrivateRoot::root;
// gtest takes ownership of the registered environment and runs it around all tests; the pointer is
// kept only so that the call happens during static initialization.
[[maybe_unused]] const auto* const kRoot = testing::AddGlobalTestEnvironment(new PrivateRoot);

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log text written since construction (log files are named after the date).
class LogTail {
 public:
  // The snapshot is a byte count over every log file, which holds only while log files just grow.
  LogTail() : start_(all().size()) {}
  std::string text() const { return all().substr(start_); }

 private:
  // Files whose names start with "log_" are joined in name order, so a file for a later date comes
  // after an earlier one and the saved offset still marks the old end.
  static std::string all() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(PrivateRoot::root))
      if (entry.path().filename().string().starts_with("log_")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += readFile(f);
    return text;
  }
  std::size_t start_;
};

// Polls every 10 ms for at most 1000 rounds, about ten seconds, then checks once more so a file
// that appeared during the last sleep still counts.
bool waitForFile(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

// ---- texts ----

TEST(Texts, StartsWithAndNameTests) {
  // The first argument is the prefix: a null prefix matches anything, even a null text, while a
  // null text with a real prefix gives false.
  EXPECT_TRUE(startsWith(nullptr, "abc"));
  EXPECT_TRUE(startsWith(nullptr, nullptr));
  EXPECT_FALSE(startsWith("a", nullptr));
  EXPECT_TRUE(startsWith("ab", "abc"));
  // An empty prefix matches, and the comparison is case-sensitive, as "AB" shows.
  EXPECT_TRUE(startsWith("", "abc"));
  EXPECT_FALSE(startsWith("abc", "ab"));
  EXPECT_FALSE(startsWith("AB", "abc"));

  // The name must end exactly in "DisplayName.txt", case included; anything may come before it.
  EXPECT_FALSE(isDisplayNameFile("DisplayName.tx"));
  EXPECT_TRUE(isDisplayNameFile("DisplayName.txt"));
  EXPECT_TRUE(isDisplayNameFile("/x/ToolDisplayName.txt"));
  EXPECT_FALSE(isDisplayNameFile("/x/Tooldisplayname.txt"));
  EXPECT_FALSE(isDisplayNameFile("/x/DisplayName.txt.bak"));

  // Only ASCII letters change; the two UTF-8 bytes pass through untouched.
  EXPECT_EQ(toLower("AbC-Z\xC3\x84"), "abc-z\xC3\x84");
  // Only lowercase ".exe" is removed, at each place it occurs, so ".EXE" stays.
  EXPECT_EQ(stripExe("KVLQuillmark.exe -x b.exe.EXE"), "KVLQuillmark -x b.EXE");
}

TEST(Texts, NullArgumentIsLogged) {
  // Built before the call so that only lines written by this call are searched.
  LogTail log;
  EXPECT_FALSE(startsWith("a", nullptr));
  EXPECT_NE(log.text().find("[ToolTest][Warning] Parameter inputMainString is null at tool.cpp "),
            std::string::npos)
      << log.text();
}

TEST(Texts, ReplaceAll) {
  struct Case {
    const char *text, *needle, *replacement, *expected;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},  // non-overlapping, left to right
      {"abcb", "b", "xyz", "axyzcxyz"}, {"%2B%2F%2B", "%2B", "+", "+%2F+"},
      {"abc", "abc", "", ""},           {"", "a", "b", ""},
      {"abc", "", "x", "abc"},  // an empty needle changes nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(replaceAll(c.text, c.needle, c.replacement), c.expected) << c.text << " " << c.needle;
}

TEST(Texts, PadLeftAlwaysGivesTheWidth) {
  struct Case {
    const char* text;
    std::size_t width;
    char fill;
    const char* expected;
  } cases[] = {
      {"abc", 16, ' ', "             abc"},
      {"7", 2, '0', "07"},
      {"12", 2, '0', "12"},
      {"", 3, '0', "000"},
      {"12345", 3, ' ', "345"},  // longer than the width: its last characters
      {"abc", 0, ' ', ""},
  };
  for (const Case& c : cases) EXPECT_EQ(padLeft(c.text, c.width, c.fill), c.expected) << c.text;
}

TEST(Texts, Split) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char *text, *delimiter;
    Pieces expected;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"a,b", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {",", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"", ",", {}},
      {"abc", "", {}},
  };
  // Each delimiter splits, so a leading, doubled or trailing delimiter yields an empty piece; an
  // empty text or an empty delimiter yields no pieces at all rather than one empty piece. A
  // delimiter of several characters is matched whole, so "a::b:c" splits only once.
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.expected) << c.text;
}

// ---- hexadecimal and Base64 ----

TEST(Encodings, Hex) {
  // Pairs of hex digits in either case become bytes; the encoder writes uppercase.
  EXPECT_EQ(hexDecode("48656c6C6F"), "Hello");
  EXPECT_EQ(hexDecode("4G-1"), std::string("\x40\x01", 2));  // other characters count as 0
  EXPECT_EQ(hexDecode("414"), "A");                          // odd last character ignored
  EXPECT_EQ(hexDecode(""), "");
  EXPECT_EQ(hexEncode(std::string("\x00\xAB\xFF\x10", 4)), "00ABFF10");

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // All 256 byte values survive a round trip, NUL and high bytes included.
  EXPECT_EQ(hexDecode(hexEncode(all)), all);
}

TEST(Encodings, Base64Encode) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) {
    // The standard alphabet with "+", "/" and "=" padding is used, and each case is checked in
    // both directions.
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
  }
  std::string bytes;
  // Lengths 0 to 39 cover every padding case several times; n * 37 + 200 wraps in the char cast,
  // so high bytes occur too.
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(Encodings, Base64DecodeStopsAtFirstForeignCharacter) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8", "Hello"},  // trailing 3 characters: 2 bytes
      {"SGVsbA", "Hell"},    // trailing 2 characters: 1 byte
      {"SGVsbAx", "Hell\x0C"},
      {"SGVsb", "Hel"},  // a single trailing character carries nothing
      {"SGVsbG8=SGVsbG8=", "Hello"},
      {"SGV sbG8", "He"},  // a space (a "+" sent unescaped) ends the text
      {"%2BSGVs", ""},
  };
  // Decoding stops at "=" or at any byte outside the alphabet, so "%2BSGVs" yields nothing because
  // "%" comes first.
  for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

// ---- numbers and versions ----

TEST(Numbers, DecimalConversion) {
  struct Case {
    const char* text;
    bool strict;
    int value;
    int error;
  } cases[] = {
      {"12abc", false, 12, 0},
      {"12abc", true, 0, qm::result::kNotANumber},
      {"-7", true, -7, 0},
      {"  +42", false, 42, 0},
      {"\t\n-42x", false, -42, 0},
      {"  42", true, 0, qm::result::kNotANumber},
      {"+42", true, 0, qm::result::kNotANumber},
      {"-", true, 0, qm::result::kNotANumber},
      {"", false, 0, qm::result::kNotANumber},
      {"", true, 0, qm::result::kNotANumber},
      {"abc", false, 0, qm::result::kNotANumber},
      {"2147483647", true, INT_MAX, 0},
      {"2147483648", false, 0, qm::result::kNotANumber},
      {"-2147483648", true, INT_MIN, 0},
      {"-2147483649", false, 0, qm::result::kNotANumber},
      {"99999999999999999999999", false, 0, qm::result::kNotANumber},
      {nullptr, false, 0, qm::result::kNullNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Lenient mode skips leading whitespace, accepts a "+" and stops at the first non-digit;
    // strict mode rejects all three. Values beyond int range fail in both modes and give 0.
    EXPECT_EQ(decimalConversion(c.text, c.strict), c.value);
    // The error is kept from the most recent conversion, so it must be read right after each call;
    // a success resets it to 0.
    EXPECT_EQ(lastConversionError(), c.error);
    EXPECT_EQ(lastConversionFailed(), c.error != 0);
  }
}

TEST(Numbers, HexadecimalConversion) {
  struct Case {
    const char* text;
    int value;
    int error;
  } cases[] = {
      {"ff", 255, 0},
      {"0x1A", 26, 0},
      {"0X1a", 26, 0},
      {"  -0x10", -16, 0},
      {"7FFFFFFF", INT_MAX, 0},
      {"80000000", 0, qm::result::kNotANumber},
      {"-80000000", INT_MIN, 0},
      {"1g", 1, 0},
      {"0x", 0, 0},
      {"xyz", 0, qm::result::kNotANumber},
      {"", 0, qm::result::kNotANumber},
      {nullptr, 0, qm::result::kNullNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A sign and a "0x" or "0X" prefix are accepted, and reading stops at the first non-hex digit,
    // so "1g" gives 1. A bare "0x" gives 0 with no error, while text with no digits fails.
    // Magnitudes above 7FFFFFFF fail unless negative: "-80000000" gives INT_MIN.
    EXPECT_EQ(hexadecimalConversion(c.text), c.value);
    EXPECT_EQ(lastConversionError(), c.error);
  }
}

TEST(Versions, Compare) {
  const std::string longVersion(511, '1');
  const std::string longerVersion = longVersion + ".5";
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {
      {"1.0.23.0510", "1.0.23.0510", 0},
      {"1.0.23.0510", "1, 0, 23, 510", 0},
      {"1,6,5,12020", "1.6.5.12020", 0},
      {"1.0.22", "1.0.23", -1},
      {"1.0.9", "1.0.10", -1},
      {"-1.0", "1.0", -1},
      {"2.0", "1.9", 1},
      {"1.0", "1.0.0", 3},
      {"", "1.0", 3},
      {"", "  ", 0},
      {"1..0", "1.2.0", qm::result::kMissingParameter},
      {"1.2.0", "1.2.", qm::result::kMissingParameter},
      {nullptr, "1.0", qm::result::kUnreadable},
      {"1.0", nullptr, qm::result::kUnreadable},
      // Only the first 511 characters count.
      {longerVersion.c_str(), longVersion.c_str(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
    // Parts are split at "." or ", " and compared as numbers, so "0510" equals "510" and 9 is less
    // than 10. A different count of parts gives 3, an empty part gives kMissingParameter and a
    // null side gives kUnreadable.
    EXPECT_EQ(versionCompare(c.a, c.b), c.result);
  }
}

TEST(Versions, StringCompareModeIsLogged) {
  struct Case {
    const char *a, *b;
    int result;
    bool logged;
  } cases[] = {
      {"1.a", "1.b", 2, true},
      {"1.a", "1.a", 0, true},  // a text part of A is always reported
      {"1.1", "1.b", 2, true},
      {"1.1", "1.1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    LogTail log;
    EXPECT_EQ(versionCompare(c.a, c.b), c.result);
    std::string text = log.text();
    // substr(2) drops the shared "1.", so the expected log lines carry only the second part of
    // each version.
    std::string partA = std::string(c.a).substr(2), partB = std::string(c.b).substr(2);
    // The three lines must appear in order: the mode line, then A's part, then B's part.
    std::size_t mode = text.find("[ToolTest][Warning] Version check: String compare mode\n");
    std::size_t lineA = text.find("[ToolTest][Warning]  - Version A: " + partA + "\n");
    std::size_t lineB = text.find("[ToolTest][Warning]  - Version B: " + partB + "\n");
    if (c.logged) {
      ASSERT_NE(mode, std::string::npos) << text;
      EXPECT_LT(mode, lineA);
      EXPECT_LT(lineA, lineB);
      EXPECT_NE(lineB, std::string::npos);
    } else {
      // Equal numeric versions write nothing to the log.
      EXPECT_EQ(text, "");
    }
  }
}

// ---- time and randomness ----

TEST(Time, TimeValueRule) {
  platform::LocalTime june{2024, 6, 21, 15, 23, 14, 87, 124};
  // 9 leap years of seconds, then the day of the month, hour, minute, second.
  EXPECT_EQ(timeValue(june), 9ULL * 31622400 + ((24ULL * 21 + 15) * 60 + 23) * 60 + 14);
  platform::LocalTime january = june;
  january.month = 1;
  EXPECT_EQ(timeValue(january), timeValue(june));  // the month does not count

  platform::LocalTime t = june;
  // The leap test is applied to yearsSince1900 itself: 124 and 400 count 366 days of seconds
  // (31622400), while 123 and 200 count 365 (31536000). The year count is yearsSince1900 minus
  // 115, so 124 gives 9, 123 gives 8, 200 gives 85 and 400 gives 285. 1869794 is ((24 * 21 + 15) *
  // 60 + 23) * 60 + 14, taken from june's day, hour, minute and second.
  t.yearsSince1900 = 123;
  EXPECT_EQ(timeValue(t), 8ULL * 31536000 + 1869794);
  t.yearsSince1900 = 200;  // divisible by 100: a plain year
  EXPECT_EQ(timeValue(t), 85ULL * 31536000 + 1869794);
  t.yearsSince1900 = 400;
  EXPECT_EQ(timeValue(t), 285ULL * 31622400 + 1869794);

  // Lowercase hex is written without leading zeros.
  EXPECT_EQ(timeValueText(0), "0");
  EXPECT_EQ(timeValueText(0x1A2B), "1a2b");
  EXPECT_EQ(timeValueText(UINT64_MAX), "ffffffffffffffff");

  // The live value: retried when a second boundary falls between the two readings.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Both readings must fall in the same second for the text to match; if all five pairs straddle
    // a boundary, nothing is checked.
    std::uint64_t before = timeValue();
    std::string text = timeValueText();
    if (timeValue() != before) continue;
    EXPECT_NE(before, 0u);
    EXPECT_EQ(text, timeValueText(before));
    break;
  }
}

TEST(Time, LocalTimeText) {
  // Hyphens separate the time fields, and each field below 10 gets a leading zero.
  EXPECT_EQ(localTimeText(platform::LocalTime{2024, 6, 21, 15, 23, 14, 0, 124}),
            "2024-06-21 15-23-14");
  EXPECT_EQ(localTimeText(platform::LocalTime{2024, 1, 2, 3, 4, 5, 0, 124}), "2024-01-02 03-04-05");
  EXPECT_TRUE(std::regex_match(localTimeText(), std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)")))
      << localTimeText();
}

TEST(Random, InstanceTag) {
  // Bytes above 0x7F are read as signed: 0xFF gives index 0xFFFFFFFF % 36 = 3.
  const unsigned char bytes[8] = {0x00, 0xFF, 0x23, 0x24, 0x80, 0x7F, 0x0A, 0xFE};
  // Each byte modulo 36 indexes the digits and then the uppercase letters: 0x23 is 35 and gives
  // "Z", and 0x24 wraps to "0".
  EXPECT_EQ(instanceTagFromBytes(bytes), "03Z0KJA2_SID");

  std::string a = instanceTag(), b = instanceTag();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-Z]{8}_SID"))) << a;
  // Two calls in a row must differ, so each call draws fresh random bytes.
  EXPECT_NE(a, b);

  unsigned char buffer[32] = {};
  EXPECT_TRUE(platform::randomBytes(buffer, sizeof buffer));
  EXPECT_NE(std::string(buffer, buffer + 32), std::string(32, '\0'));
}

// ---- folders and files ----

TEST(Folders, WellKnownFolders) {
  const fs::path& root = PrivateRoot::root;
  // The program folder is the folder of the running executable with links resolved.
  EXPECT_EQ(platform::programFolder(), fs::canonical("/proc/self/exe").parent_path().string());
  // Of these folders, only the temp folder carries a trailing separator.
  EXPECT_EQ(userTempFolder(), (root / "tmp").string() + "/");
  EXPECT_EQ(platform::desktopFolder(), (root / "desktop").string());
  EXPECT_EQ(sharedDataFolder("KVLQuillmark"), (root / "appdata" / "KVLQuillmark").string());
  EXPECT_EQ(sharedDataFolder(nullptr), (root / "appdata").string());

  setenv("QUILLMARK_COMMON_APPDATA", "/", 1);  // a folder that already ends with a separator
  EXPECT_EQ(sharedDataFolder("KVLQuillmark"), "/KVLQuillmark");
  // Restored so that later tests see the private appdata folder again.
  setenv("QUILLMARK_COMMON_APPDATA", (root / "appdata").c_str(), 1);
}

TEST(Files, TestReadWrite) {
  const fs::path file = PrivateRoot::root / "files" / "a.txt";
  fs::create_directories(file.parent_path());
  const std::string text("line 1\r\nline 2\n\0tail", 21);

  EXPECT_FALSE(platform::fileTest(file));
  EXPECT_FALSE(platform::fileTest(file.parent_path()));  // a folder
  EXPECT_TRUE(platform::writeTextFile(file, "a longer first content"));
  EXPECT_TRUE(platform::writeTextFile(file, text.c_str()));  // truncates; stops at the NUL
  EXPECT_TRUE(platform::fileTest(file));
  // 15 is the length up to the NUL, 6 + 2 + 6 + 1 bytes; CR and LF come back unchanged.
  EXPECT_EQ(readTextFile(file.c_str()), text.substr(0, 15));

  std::ofstream(file, std::ios::binary) << text;
  // Reading is byte-exact: the NUL and the tail after it are returned too.
  EXPECT_EQ(readTextFile(file.c_str()), text);

  EXPECT_FALSE(platform::writeTextFile("", "x"));
  // Writing fails for an empty path and for a path that names a folder.
  EXPECT_FALSE(platform::writeTextFile(file.parent_path(), "x"));
}

TEST(Files, ReadFailuresAreLogged) {
  LogTail log;
  // A null path and a missing file both give nullopt, each with its own warning.
  EXPECT_EQ(readTextFile(nullptr), std::nullopt);
  EXPECT_EQ(readTextFile((PrivateRoot::root / "missing").c_str()), std::nullopt);
  std::string text = log.text();
  EXPECT_NE(text.find("[ToolTest][Warning] inputPath is null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ToolTest][Warning] Read file pointer is null\n"), std::string::npos)
      << text;
}

// ---- processes ----

TEST(Processes, RunAndWaitExitCodes) {
  struct Case {
    const char* command;
    bool shell;
    int code;
  } cases[] = {
      {"exit 3", true, 3},
      {"exit 3", false, 0},  // no program "exit": not started
      {"true", false, 0},
      {"false", false, 1},
      {"sh -c \"exit 7\"", false, 7},  // quotes group the argument
      {"no-such-command-qm", true, 127},
      {"no-such-command-qm", false, 0},
      {"kill -9 $$", true, 128 + 9},
  };
  // Without the shell, the command is split into arguments, honouring double quotes, and a program
  // that cannot be started gives 0. Through the shell, a missing command gives the shell's 127,
  // and death by signal 9 gives 128 + 9.
  for (const Case& c : cases)
    EXPECT_EQ(platform::runAndWait(c.command, c.shell), c.code)
        << c.command << (c.shell ? " through the shell" : "");
}

TEST(Processes, RunAndWaitThroughTheShellRedirects) {
  const fs::path out = PrivateRoot::root / "redirected.txt";
  std::string command = "true > " + out.string();
  // Through the shell, the redirection creates the file.
  EXPECT_EQ(platform::runAndWait(command, true), 0);
  EXPECT_TRUE(fs::exists(out));
  fs::remove(out);
  EXPECT_EQ(platform::runAndWait(command, false), 0);  // ">" is only an argument of true
  EXPECT_FALSE(fs::exists(out));
}

TEST(Processes, HideNoWaitCommandDoesNotWait) {
  const fs::path go = PrivateRoot::root / "go", out = PrivateRoot::root / "started.txt";
  // The command can only finish after this test creates "go": returning proves no wait.
  std::string command = "sh -c \"while [ ! -e " + go.string() +
                        " ]; do sleep 0.05; done; echo x > " + out.string() + "\"";
  LogTail log;
  // Returns at once and logs the exact command at Normal level.
  hideNOWaitCommand(command.c_str());
  EXPECT_NE(log.text().find("[ToolTest][Normal] hideNOWaitCommand: " + command + "\n"),
            std::string::npos)
      << log.text();
  // Only now can the background command finish; waitForFile then gives it about ten seconds.
  std::ofstream(go).put('x');
  EXPECT_TRUE(waitForFile(out));

  LogTail nullLog;
  hideNOWaitCommand(nullptr);
  // A null command is logged by name.
  EXPECT_NE(nullLog.text().find("Parameter inputCommand is null at "), std::string::npos);
}

TEST(Processes, WorkerStartRunsTheWorkerFromPath) {
  const fs::path bin = PrivateRoot::root / "bin", out = PrivateRoot::root / "worker-args";
  // The script records its arguments in out. Its file has no ".exe" while the logged command has
  // one, so the script only runs if the suffix is dropped before the program is looked up on PATH.
  std::ofstream(bin / "KVLQuillmarkWorker") << "#!/bin/sh\necho \"$@\" > " << out.string() << "\n";
  // owner_all makes the script executable for this user alone.
  fs::permissions(bin / "KVLQuillmarkWorker", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // bin goes first on PATH, so this script wins over any other program of that name.
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  LogTail log;
  workerStart();
  // PATH is restored right after the call returns, before the test waits for the script.
  setenv("PATH", path.c_str(), 1);
  EXPECT_NE(log.text().find("hideNOWaitCommand: KVLQuillmarkWorker.exe -start\n"),
            std::string::npos);
  ASSERT_TRUE(waitForFile(out));
  // The redirection creates the file before echo writes to it, so the content is polled for as
  // well.
  for (int i = 0; i < 100 && readFile(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(out), "-start\n");
}

TEST(Processes, IsRunning) {
  // The test binary's own file name, with /proc/self/exe resolved through links.
  const std::string self = fs::canonical("/proc/self/exe").filename().string();
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(isRunning(self.c_str()));
  // Matching ignores case and a trailing ".EXE".
  EXPECT_TRUE(isRunning((upper + ".EXE").c_str()));
  EXPECT_FALSE(isRunning("no-such-program-qm.exe"));
  EXPECT_FALSE(isRunning(nullptr));
}

// ---- port test ----

class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs that the tests start.
  explicit Socket(int family) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // The moved-from socket gets -1, so only one destructor closes the descriptor.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A socket listening on the address (port 0: any free port); its port, or -1.
int listenOn(const Socket& s, const char* address, int port = 0) {
  sockaddr_storage storage{};
  socklen_t size;
  // Any ':' in the text marks an IPv6 address.
  if (std::string_view(address).find(':') != std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return -1;
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return -1;
    size = sizeof *a;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // A socket that failed to open, with fd -1, fails here as well.
  if (s.fd() < 0 || bind(s.fd(), addr, size) != 0 || listen(s.fd(), 4) != 0) return -1;
  // With port 0 the kernel picked the port, and getsockname reads it back.
  if (getsockname(s.fd(), addr, &size) != 0) return -1;
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(addr)->sin_port);
}

TEST(Ports, ListeningLoopbackSocket) {
  int port;
  {
    Socket listener(AF_INET);
    port = listenOn(listener, "127.0.0.1");
    ASSERT_GT(port, 0);
    // The second argument selects IPv6, and the IPv6 check does not see an IPv4 listener.
    EXPECT_TRUE(portInUse(port, false));
    EXPECT_FALSE(portInUse(port, true));
  }
  // Once the socket closes, the port is free again.
  EXPECT_FALSE(portInUse(port, false));

  Socket anyAddress(AF_INET);  // listening on every address is not the loopback address
  port = listenOn(anyAddress, "0.0.0.0");
  ASSERT_GT(port, 0);
  EXPECT_FALSE(portInUse(port, false));

  Socket v6(AF_INET6);
  port = listenOn(v6, "::1");
  // Skipped where ::1 cannot be bound, after the IPv4 checks have already run.
  if (port < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(portInUse(port, true));
  EXPECT_FALSE(portInUse(port, false));
}

// A connection's ends, the accepted one included, do not hold the port for a listener.
TEST(Ports, EstablishedConnectionWithoutListenerIsNoUse) {
  Socket listener(AF_INET);
  int port = listenOn(listener, "127.0.0.1");
  ASSERT_GT(port, 0);
  Socket client(AF_INET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  { Socket gone = std::move(listener); }
  EXPECT_FALSE(portInUse(port, false));
  // accepted is a raw descriptor, so it is closed by hand.
  close(accepted);
}

TEST(Ports, TableRule) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture in little-endian form";
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  struct Case {
    const char* line;
    bool ipv6;
    bool inUse;
  } cases[] = {
      {"0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0", false, true},
      {"1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0", false, false},
      {"1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 0", false, false},
      {"2: 0100007F:1F90 0100007F:D431 06 00000000:00000000 00:00000000 00000000 0", false, false},
      {"3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0", false, false},
      {"4: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0", false, false},
      {"5: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0", false, false},
      {"6: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A", true,
       true},
      {"7: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A", false,
       false},
      {"8: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A", true,
       false},
      {"9: 0100007F:1F90", false, false},
      {"garbage", false, false},
  };
  // Every line is checked for port 8080. Against the first case, each other line differs in one
  // respect: a remote end is set, the state is not 0A, the local address or the port field (1F91)
  // differs, the line is read as the other family, the IPv6 address is not the one in case 6, or
  // fields are missing.
  for (const Case& c : cases)
    EXPECT_EQ(portListed(head + c.line + "\n", 8080, c.ipv6), c.inUse) << c.line;
}

// ---- named locks ----

TEST(Locks, HeldLockIsTheUsersNamedLock) {
  const std::string name = "ToolTestLock" + std::to_string(getpid());
  // Held in an optional: nullopt means the lock was not taken.
  std::optional<platform::NamedLock> held = getMutexLock(name.c_str(), 0);
  ASSERT_TRUE(held);
  std::optional<std::string> user = platform::userName();
  ASSERT_TRUE(user);
  // The lock's real name is the user name, "_", then the given name, so acquiring that name
  // directly fails while the lock is held.
  EXPECT_FALSE(platform::NamedLock::acquire(*user + "_" + name, 0));
  // A second request from the same process fails too, even when it waits.
  EXPECT_FALSE(getMutexLock(name.c_str(), 20));
  held->release();
  // The result is only tested, not kept.
  EXPECT_TRUE(getMutexLock(name.c_str(), 0));
  // A null name gives no lock.
  EXPECT_FALSE(getMutexLock(nullptr, 0));
}

TEST(Locks, HolderInAnotherProcess) {
  const std::string name = "ToolTestShared" + std::to_string(getpid());
  int ready[2];
  // The pipe makes the parent wait until the child has tried the lock.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<platform::NamedLock> lock = getMutexLock(name.c_str(), 0);
    char answer = lock ? 'y' : 'n';
    // _exit leaves without running the test framework's exit handlers in the child.
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    for (;;) pause();  // holds the lock until killed
  }
  // With the parent's write end closed, a child that dies before writing makes read return 0
  // instead of hanging.
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, 'y');

  // While the child holds the lock, this process cannot take it, with or without waiting.
  EXPECT_FALSE(getMutexLock(name.c_str(), 0));
  EXPECT_FALSE(getMutexLock(name.c_str(), 50));
  // The death of the holder frees the lock.
  kill(child, SIGKILL);
  int status = 0;
  // Reaping ensures the child is gone before the lock is tried again; the long wait gives the
  // release time to show.
  waitpid(child, &status, 0);
  EXPECT_TRUE(getMutexLock(name.c_str(), 5000));
}

}  // namespace
}  // namespace qm::tool
