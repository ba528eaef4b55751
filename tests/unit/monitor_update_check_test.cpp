/*
 * Checks checkForUpdate, which starts "QuillmarkUpgrader" from the given folder with the argument
 * "-checkupdate" and returns 0 or an errno value. Each call logs two lines: the updater's full
 * path and "ShellExecute error:" followed by the returned code. MonitorRoot's logTexts gives the
 * lines logged since its set-up, so the tests compare them exactly. One test uses a folder name
 * containing a space; the other uses an empty folder, where ENOENT is expected.
 */
#include "monitor/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "monitor_test_support.h"
#include "platform/files.h"

namespace qm::monitor {
namespace {

namespace fs = std::filesystem;
using testing::MonitorRoot;
using testing::waitUntil;

TEST(UpdateCheck, StartsTheUpdaterAndLogsTheDefinedLines) {
  MonitorRoot root;
  // A program folder with a space, holding an updater that records its arguments.
  const std::string folder = root / "program folder";
  fs::create_directories(folder);
  const std::string updater = folder + "/QuillmarkUpgrader";
  const std::string record = root / "updater-ran";
  // The script writes its arguments into the record file, so the test can see what the updater was
  // given.
  std::ofstream(updater) << "#!/bin/sh\necho \"$@\" > '" << record << "'\n";
  fs::permissions(updater, fs::perms::owner_all);

  EXPECT_EQ(checkForUpdate(folder, 0), 0);
  EXPECT_EQ(root.logTexts(), (std::vector<std::string>{"[Normal] Check Quillmark: " + updater,
                                                       "[Normal] ShellExecute error:0"}));
  // The updater may still be running when checkForUpdate returns, so the test polls for the
  // record.
  ASSERT_TRUE(waitUntil([&] { return platform::fileTest(record); }));
  EXPECT_TRUE(waitUntil([&] { return platform::readTextFile(record) == "-checkupdate\n"; }));
}

TEST(UpdateCheck, MissingUpdaterLogsTheErrorNumber) {
  MonitorRoot root;
  const std::string folder = root / "empty";
  fs::create_directories(folder);
  EXPECT_EQ(checkForUpdate(folder, 0), ENOENT);
  EXPECT_EQ(root.logTexts(),
            (std::vector<std::string>{"[Normal] Check Quillmark: " + folder + "/QuillmarkUpgrader",
                                      "[Normal] ShellExecute error:" + std::to_string(ENOENT)}));
}

}  // namespace
}  // namespace qm::monitor
