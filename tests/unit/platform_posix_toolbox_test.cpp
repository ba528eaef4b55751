// The POSIX layer's own tools: whole reads and writes, the atomic file replace, the spawner and
// the account look-ups.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/spawn.h"

namespace qm::platform::posix {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = fs::temp_directory_path().string() + "/toolbox-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ReadAll, StopsAtTheLimitAndReadsToTheEndWithout) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(writeAll(fds[1], "0123456789"));
  ::close(fds[1]);
  EXPECT_EQ(readAll(fds[0], 4), "0123");
  EXPECT_EQ(readAll(fds[0]), "456789");
  ::close(fds[0]);
  EXPECT_EQ(readAll(-1), std::nullopt);
}

TEST(ReplaceFile, ReplacesWholeWithTheModeAskedAndNeverThroughALink) {
  TempFolder folder;
  const std::string file = folder.path() + "/settings";
  std::ofstream(file) << "old";
  const mode_t before = ::umask(077);
  EXPECT_EQ(replaceFile(file, "new", 0644), 0);
  ::umask(before);
  EXPECT_EQ(contentOf(file), "new");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));

  // A link in the file's place is replaced by the file; its target stays as it was.
  const std::string target = folder.path() + "/target";
  std::ofstream(target) << "target";
  const std::string link = folder.path() + "/link";
  fs::create_symlink(target, link);
  EXPECT_EQ(replaceFile(link, "fresh"), 0);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(contentOf(link), "fresh");
  EXPECT_EQ(contentOf(target), "target");

  // Nowhere to write: the errno comes back and no temporary file stays behind.
  EXPECT_EQ(replaceFile(folder.path() + "/missing/file", "x"), ENOENT);
  EXPECT_EQ(replaceFile(folder.path() + "/", "x"), EINVAL);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 3u);
}

Spawn shell(const std::string& script) {
  Spawn spawn;
  spawn.program = "/bin/sh";
  spawn.arguments = {"sh", "-c", script};
  return spawn;
}

TEST(SpawnRun, FeedsInputCapturesOutputAndReportsTheStatus) {
  // More than a pipe holds in both directions: feeding and reading must go together.
  const std::string big(1 << 20, 'x');
  Spawn echo = shell("cat; echo done >&2; exit 3");
  echo.input = big;
  echo.output = Spawn::Output::kCapture;
  echo.errors = Spawn::Errors::kDiscard;
  SpawnResult result = run(echo);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output.size(), big.size());

  // A program that reads none of its input neither blocks nor kills the caller.
  Spawn deaf = shell("exit 0");
  deaf.input = big;
  EXPECT_EQ(run(deaf).status, 0);

  Spawn signalled = shell("kill -TERM $$");
  EXPECT_EQ(run(signalled).status, 128 + SIGTERM);

  Spawn missing;
  missing.program = "/nonexistent/program";
  result = run(missing);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, ENOENT);
}

TEST(SpawnRun, EnvironmentOverridesAndTheTimeLimit) {
  ::setenv("TOOLBOX_KEPT", "kept", 1);
  ::setenv("TOOLBOX_CHANGED", "old", 1);
  Spawn env = shell("echo \"$TOOLBOX_KEPT $TOOLBOX_CHANGED $TOOLBOX_ADDED\"");
  env.environment = {"TOOLBOX_CHANGED=new", "TOOLBOX_ADDED=added"};
  env.output = Spawn::Output::kCapture;
  EXPECT_EQ(run(env).output, "kept new added\n");

  // The limit ends a program that would run on, and one that holds its output open.
  Spawn sleeper = shell("exec sleep 30");
  sleeper.timeLimitMs = 200;
  sleeper.output = Spawn::Output::kCapture;
  SpawnResult result = run(sleeper);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, 128 + SIGKILL);
}

TEST(SpawnStart, OutputAndErrorsGoToTheFileAndNoDescriptorLeaks) {
  TempFolder folder;
  const std::string out = folder.path() + "/out.txt";
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  Spawn spawn = shell("echo out; echo err >&2; [ -e /proc/self/fd/" + std::to_string(leaked) +
                      " ] && echo leaked");
  spawn.output = Spawn::Output::kFile;
  spawn.outputFile = out;
  spawn.errors = Spawn::Errors::kLikeOutput;
  spawn.closeOthers = true;
  int error = -1;
  pid_t pid = start(spawn, error);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(error, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(leaked);
  EXPECT_EQ(exitStatus(status), 1);  // the last test failed: nothing leaked
  EXPECT_EQ(contentOf(out), "out\nerr\n");
}

TEST(Accounts, ByIdAndByNameAgree) {
  std::optional<Account> root = accountById(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, 0u);
  std::optional<Account> again = accountByName(root->name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->home, root->home);
  EXPECT_FALSE(accountByName("no-such-account-here"));
}

}  // namespace
}  // namespace qm::platform::posix
