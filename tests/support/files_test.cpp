/*
 * Tests the support::files helpers (atomic write, bounded read, save, folder creation and leftover
 * cleanup), each test in a fresh temporary folder. A test writes through write_atomic or save,
 * then checks the target's contents. Through names() it also checks that the folder holds exactly
 * the expected entries, so a stray "<name>.partial…" temporary file counts as a failure. Failures
 * are forced by taking away folder rights, lowering the file-size limit, putting a folder where
 * the file goes, killing writer processes and racing threads. read_all is checked against files,
 * links, folders, FIFOs and a device, and remove_leftovers against names that only nearly match
 * the temporary pattern.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/file_size_limit.hpp"
#include "common/temp_folder.hpp"
#include "common/unless_blocked.hpp"

namespace fs = std::filesystem;

namespace {

// dir_ is initialised from folder_, so folder_ must stay declared before it.
class FilesTest : public ::testing::Test {
 protected:
  // A test may take the folder's rights away; it is removed with them given back.
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all); }
  // The names in the test's folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted so that comparing with an expected list does not depend on the order the folder is
    // listed in.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads with a limit of 1 << 24 bytes (16 MiB), far above anything these tests write, and
  // dereferences on the assumption that the read succeeded.
  static std::string read(const fs::path& path) { return *support::files::read_all(path, 1 << 24); }

  testing_support::TempFolder folder_;
  fs::path dir_ = folder_.path();
};

TEST_F(FilesTest, WritesWholeAndLeavesNoTemporaryFile) {
  auto target = dir_ / "settings.json";
  // The first write creates the file and the second replaces it, so both the create and the
  // replace path are covered.
  ASSERT_TRUE(support::files::write_atomic(target, "old"));
  ASSERT_TRUE(support::files::write_atomic(target, "new contents"));
  EXPECT_EQ(read(target), "new contents");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, FailureKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  auto target = dir_ / "folders.json";
  ASSERT_TRUE(support::files::write_atomic(target, "[]"));
  // Read and search rights but no write right on the folder: no temporary file can be created
  // beside the target, so the write must fail before the target is touched.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = support::files::write_atomic(target, "[1]");
  ASSERT_FALSE(r);
  // The error names the temporary file, which shows that the failure came while creating it.
  EXPECT_NE(r.error().find("folders.json.partial"), std::string::npos);
  EXPECT_EQ(read(target), "[]");
}

TEST_F(FilesTest, AWriteThatFailsHalfwayKeepsTheOldFileAndCleansUp) {
  auto target = dir_ / "folders.json";
  ASSERT_TRUE(support::files::write_atomic(target, "[]"));
  {
    // The lowered limit holds only for this block and is lifted before the old file is read back;
    // the 17-byte text below cannot be written within it.
    testing_support::FileSizeLimit small(4);
    auto r = support::files::write_atomic(target, "[\"a longer list\"]");
    ASSERT_FALSE(r);
    // "cannot write" shows that the failure came from writing the data, not from creating or
    // renaming the temporary file.
    EXPECT_NE(r.error().find("cannot write"), std::string::npos) << r.error();
  }
  EXPECT_EQ(read(target), "[]");
  EXPECT_EQ(names(), std::vector<std::string>{"folders.json"});
}

TEST_F(FilesTest, RenameOntoAFolderFailsAndCleansUp) {
  auto target = dir_ / "taken";
  // A folder with something inside sits at the target's path, so the rename that ends the write
  // cannot replace it.
  fs::create_directories(target / "inside");
  auto r = support::files::write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(FilesTest, KilledWritersNeverLeaveAHalfFile) {
  // Children write large files over and over and are killed at random moments; whatever is left
  // must be one of the whole versions.
  auto target = dir_ / "state";
  // Two 1 MiB texts of different bytes, so any mix or truncation of them equals neither.
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(support::files::write_atomic(target, a));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child alternates the two texts forever; only the SIGKILL below stops it.
    if (pid == 0) {
      for (int i = 0;; ++i) (void)support::files::write_atomic(target, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A limit of exactly one text's size also refuses anything longer than a whole version.
    auto body = support::files::read_all(target, a.size());
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == a || *body == b) << "round " << round << " size " << body->size();
  }
  // What the killed writers left halfway goes at the next start, and only that.
  support::files::remove_leftovers(target);
  EXPECT_EQ(names(), std::vector<std::string>{"state"});
}

TEST_F(FilesTest, OverlappingWritersEachCompleteAndOneWholeTextWins) {
  // Writers of one file at the same time, as two saves of the app may be: every save succeeds, the
  // file is always one writer's whole text, and no temporary file is left behind.
  auto target = dir_ / "settings.json";
  std::vector<std::string> texts;
  // Four 64 KiB texts, each one letter repeated.
  for (char c : {'a', 'b', 'c', 'd'}) texts.emplace_back(64 * 1024, c);
  std::promise<void> go;
  // A shared future, so all writers wait on one signal and start as close together as possible.
  auto start = go.get_future().share();
  std::vector<std::future<int>> writers;
  for (const auto& text : texts) {
    // start is captured by value, so each thread holds its own copy of the shared future; text
    // refers into texts, which outlives the threads.
    writers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      int failed = 0;
      // Each writer counts its failed saves out of 50; every count must be zero.
      for (int i = 0; i < 50; ++i) failed += support::files::write_atomic(target, text) ? 0 : 1;
      return failed;
    }));
  }
  go.set_value();
  for (auto& w : writers) EXPECT_EQ(w.get(), 0);
  const auto body = read(target);
  // The file must equal one of the four texts exactly, because a blend of two would match none.
  EXPECT_NE(std::find(texts.begin(), texts.end(), body), texts.end()) << "size " << body.size();
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, CreateFoldersMakesParents) {
  ASSERT_TRUE(support::files::create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  // The result is dropped on purpose; what matters is that a file now sits where a parent folder
  // would have to be made.
  std::ignore = support::files::write_atomic(dir_ / "file", "x");
  // create_folders must fail when a part of the path is a regular file.
  EXPECT_FALSE(support::files::create_folders(dir_ / "file" / "sub"));
}

TEST_F(FilesTest, ReadsOnlyRegularFilesUpToTheLimit) {
  constexpr std::size_t limit = 1024;
  std::ofstream(dir_ / "at-limit") << std::string(limit, 'x');
  std::ofstream(dir_ / "over-limit") << std::string(limit + 1, 'x');
  std::ofstream(dir_ / "small") << "{}";
  std::ofstream(dir_ / "empty");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "small", dir_ / "link-to-small");
  // A link to a character device, so the type check must follow links rather than look at the link
  // itself.
  fs::create_symlink("/dev/zero", dir_ / "link-to-zero");
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");

  struct Case {
    fs::path path;
    std::optional<std::string> bytes;  // none: refused
    const char* why;                   // a piece of the refusal's text
  } cases[] = {
      {dir_ / "small", "{}", ""},
      {dir_ / "empty", "", ""},
      {dir_ / "at-limit", std::string(limit, 'x'), ""},
      {dir_ / "link-to-small", "{}", ""},
      {dir_ / "over-limit", std::nullopt, "larger than 1024 bytes"},
      {dir_ / "folder", std::nullopt, "not a regular file"},
      {dir_ / "fifo", std::nullopt, "not a regular file"},
      {dir_ / "link-to-fifo", std::nullopt, "not a regular file"},
      {"/dev/zero", std::nullopt, "not a regular file"},
      {dir_ / "link-to-zero", std::nullopt, "not a regular file"},
      {dir_ / "missing", std::nullopt, "cannot open"},
      {dir_ / "dangling", std::nullopt, "cannot open"},
  };
  for (const auto& c : cases) {
    // unless_blocked runs the read and gives back nothing when it did not finish, as a FIFO with
    // no writer could make it.
    auto outcome = testing_support::unless_blocked(dir_ / "fifo", [&] { return support::files::read_all(c.path, limit); });
    if (!outcome) {
      ADD_FAILURE() << c.path << " blocked the reader";
      continue;
    }
    auto& read = *outcome;
    if (c.bytes) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(*read, *c.bytes) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_NE(read.error().find(c.why), std::string::npos) << c.path << ": " << read.error();
      // Every refusal must name the path it refused.
      EXPECT_NE(read.error().find(c.path.string()), std::string::npos) << read.error();
    }
  }
}

TEST_F(FilesTest, AFifoWithAWriterIsStillRefused) {
  // Someone holds the FIFO open for writing and has written: it still is no file to read.
  const auto fifo = dir_ / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first and non-blocking: a non-blocking open for writing fails when no
  // reader exists, and a blocking one would wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Two bytes now wait in the FIFO, so a reader that skipped the type check would get them.
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  auto read = support::files::read_all(fifo, 1024);
  ::close(writer);
  ::close(reader);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("not a regular file"), std::string::npos);
}

TEST_F(FilesTest, SaveKeepsARegularFileTooLargeToRead) {
  // The limit is 16 bytes, so "over" is 17 and is refused, while 16 bytes are accepted.
  constexpr std::size_t limit = 16;
  const std::string over(limit + 1, 'o');
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool saved;
  };
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, true},
      {"a file within the limit", [](const fs::path& f) { std::ofstream(f) << "[1, 2]"; }, true},
      {"a file of exactly the limit", [&](const fs::path& f) { std::ofstream(f) << std::string(limit, 'x'); }, true},
      {"a file one byte over the limit", [&](const fs::path& f) { std::ofstream(f) << over; }, false},
      {"a link to a file over the limit",
       [&](const fs::path& f) {
         // The oversized file lies beside the target under another name, so the refusal can only
         // come from following the link.
         std::ofstream(f.parent_path() / "elsewhere") << over;
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       },
       false},
      {"a FIFO, never read either", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    const auto folder = dir_ / "case";
    // Each case starts from an empty folder, so nothing one case leaves can affect the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto target = folder / "folders.json";
    c.make(target);
    // save is given the read limit; in the false cases below the old oversized file must come
    // through unchanged.
    auto saved = support::files::save(target, "[]", limit);
    if (c.saved) {
      ASSERT_TRUE(saved) << c.what << ": " << saved.error();
      EXPECT_EQ(read(target), "[]") << c.what;
    } else {
      ASSERT_FALSE(saved) << c.what;
      EXPECT_NE(saved.error().find(target.string() + " is larger than 16 bytes"), std::string::npos) << saved.error();
      EXPECT_EQ(read(target), over) << c.what << ": the file was replaced";
    }
    // No case may leave a temporary file behind, whether the save succeeded or was refused.
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << c.what << ": " << e.path();
  }
}

TEST_F(FilesTest, OnlyTheTemporaryFilesOfTheFileAreLeftovers) {
  const auto target = dir_ / "settings.json";
  // A leftover is the file's name, ".partial." and exactly twelve lowercase hexadecimal digits;
  // both ends of the digit range are covered.
  const std::vector<std::string> leftovers = {"settings.json.partial.0123456789ab", "settings.json.partial.ffffffffffff"};
  std::vector<std::string> others = {
      "settings.json",
      "settings.json.partial",               // no suffix
      "settings.json.partial.0123456789AB",  // written in capitals: not ours
      "settings.json.partial.0123456789a",   // a digit short
      "settings.json.partial.0123456789abc",  // a digit more
      "settings.json.partial.0123456789ag",  // not hexadecimal
      "settings.json.partial.0123456789ab.bak",
      "folders.json.partial.0123456789ab",  // another file's
      "my-settings.json.partial.0123456789ab",
      "precious",
  };
  // The leftovers hold a cut-off text, as a killed writer would leave.
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "{\"or";
  for (const auto& name : others) std::ofstream(dir_ / name) << "kept";
  // Named like a leftover but not a regular file: a link (its target stays too) and a folder.
  fs::create_symlink(dir_ / "precious", dir_ / "settings.json.partial.aaaaaaaaaaaa");
  fs::create_directory(dir_ / "settings.json.partial.bbbbbbbbbbbb");
  std::ofstream(dir_ / "settings.json.partial.bbbbbbbbbbbb" / "inside") << "kept";
  others.insert(others.end(), {"settings.json.partial.aaaaaaaaaaaa", "settings.json.partial.bbbbbbbbbbbb"});
  // Only root can give a file another owner, so this case runs only then; 4242 is any uid other
  // than the test's.
  if (::geteuid() == 0) {
    // Another user's file is not one this app wrote.
    std::ofstream(dir_ / "settings.json.partial.cccccccccccc") << "theirs";
    ASSERT_EQ(::chown((dir_ / "settings.json.partial.cccccccccccc").c_str(), 4242, 4242), 0);
    others.push_back("settings.json.partial.cccccccccccc");
  }

  // Everything in others must survive: near-misses of the pattern, another file's temporaries, the
  // link, the folder and, as root, the foreign-owned file.
  support::files::remove_leftovers(target);
  std::sort(others.begin(), others.end());
  EXPECT_EQ(names(), others);
  EXPECT_EQ(read(dir_ / "precious"), "kept");
  EXPECT_EQ(read(dir_ / "settings.json.partial.bbbbbbbbbbbb" / "inside"), "kept");

  // Nothing there, or no folder at all: nothing happens.
  support::files::remove_leftovers(dir_ / "missing" / "settings.json");
  EXPECT_EQ(names(), others);
}

}  // namespace
