#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("larkmoor-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FilesTest, WritesWholeAndLeavesNoPartial) {
  auto target = dir_ / "settings.json";
  ASSERT_TRUE(support::files::write_atomic(target, "old"));
  ASSERT_TRUE(support::files::write_atomic(target, "new contents"));
  EXPECT_EQ(*support::files::read_all(target), "new contents");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.partial"));
}

TEST_F(FilesTest, FailureKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  auto target = dir_ / "folders.json";
  ASSERT_TRUE(support::files::write_atomic(target, "[]"));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = support::files::write_atomic(target, "[1]");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("folders.json.partial"), std::string::npos);
  EXPECT_EQ(*support::files::read_all(target), "[]");
}

TEST_F(FilesTest, RenameOntoAFolderFailsAndCleansUp) {
  auto target = dir_ / "taken";
  fs::create_directories(target / "inside");
  auto r = support::files::write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / "taken.partial"));
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FilesTest, KilledWritersNeverLeaveAHalfFile) {
  // Children write large files over and over and are killed at random moments; whatever is left
  // must be one of the whole versions.
  auto target = dir_ / "state";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(support::files::write_atomic(target, a));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)support::files::write_atomic(target, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto body = support::files::read_all(target);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == a || *body == b) << "round " << round << " size " << body->size();
  }
}

TEST_F(FilesTest, CreateFoldersMakesParents) {
  ASSERT_TRUE(support::files::create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  std::ignore = support::files::write_atomic(dir_ / "file", "x");
  EXPECT_FALSE(support::files::create_folders(dir_ / "file" / "sub"));
}

TEST_F(FilesTest, ReadAllReportsMissingFile) {
  auto r = support::files::read_all(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing"), std::string::npos);
}

}  // namespace
