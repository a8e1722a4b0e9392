/*
 * Tests the store that binds an organization's project, named by origin and project id, to one
 * folder on disk and keeps the list in a JSON file. Each test opens a store on a path, changes it
 * through bind and unbind, and checks three things: the answers of of and bound_at, the exact
 * bytes of the file, and what reopening the file gives. The fixture's alpha, beta and gamma
 * folders give bind real folders to accept. The file sits under a config folder that no test
 * creates first, so the first save also makes its parent. Later tests cover the reading rules, the
 * size limit, non-UTF-8 paths and failed saves, and saves racing across stores, threads and a
 * killed process.
 */
#include "lm_local/folders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "common/file_size_limit.hpp"
#include "common/unless_blocked.hpp"
#include "common/temp_folder.hpp"

namespace lm_local {

// Lets gtest print a Binding in failure messages as its four fields, instead of a dump of its
// bytes.
void PrintTo(const Binding& b, std::ostream* out) {
  *out << "{" << b.origin << ", " << b.project << ", " << b.name << ", " << b.path << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Two origins, so the tests can show that bindings and conflicts are kept per organization and
// that of filters by origin.
constexpr const char* kOrigin = "https://cell.example.com/";
constexpr const char* kOther = "https://other.example.com/";

// Builds the exact text the store writes for one binding: a two-space indented object with
// four-space indented fields and no line feed after the closing brace. It escapes nothing, so it
// only fits values that need no JSON escaping.
std::string binding_json(const Binding& b) {
  return "  {\n    \"origin\": \"" + b.origin + "\",\n    \"project\": \"" + b.project + "\",\n    \"name\": \"" +
         b.name + "\",\n    \"path\": \"" + b.path.string() + "\"\n  }";
}

class FoldersTest : public ::testing::Test {
 protected:
  // bind refuses anything that is not an existing folder, so these three folders are the targets
  // most tests bind.
  FoldersTest() {
    for (const char* name : {"alpha", "beta", "gamma"}) fs::create_directory(temp / name);
  }
  // The config folder is never created here, so the first save must create it.
  fs::path file() const { return temp / "config" / "folders.json"; }

  TempFolder temp;
};

// unbind with nothing bound still saves, and an empty list has no line feeds or spaces.
TEST_F(FoldersTest, EmptyListIsWrittenAsTwoCharacters) {
  auto store = Folders::open(file());
  ASSERT_TRUE(store.unbind(kOrigin, "p1"));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(FoldersTest, OneBindingIsEightLinesWithoutFinalLineFeed) {
  auto store = Folders::open(file());
  auto made = store.bind(kOrigin, "p1", "Payroll", temp / "alpha");
  ASSERT_TRUE(made) << made.error().text();
  // The file starts with "[" and a line feed and ends with "}", a line feed and "]", with no line
  // feed at the end.
  std::string expected = "[\n  {\n    \"origin\": \"https://cell.example.com/\",\n    \"project\": \"p1\",\n"
                         "    \"name\": \"Payroll\",\n    \"path\": \"" +
                         (temp / "alpha").string() + "\"\n  }\n]";
  EXPECT_EQ(read_file(file()), expected);
  // bind returns the binding as stored, which here equals what was passed because temp / "alpha"
  // is already canonical.
  EXPECT_EQ(*made, (Binding{kOrigin, "p1", "Payroll", temp / "alpha"}));
}

TEST(FoldersWrittenForm, EscapesOnlyWhatJsonRequires) {
  Binding b{"o", "p", "q\" b\\ \b\f\n\r\t \x01\x1f \x7f / \xc3\xa9 \xe2\x82\xac", "/x"};
  auto form = folders::written_form({b});
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, "[\n  {\n    \"origin\": \"o\",\n    \"project\": \"p\",\n"
                   "    \"name\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f / \xc3\xa9 \xe2\x82\xac\",\n"
                   "    \"path\": \"/x\"\n  }\n]");
}

// A second bind of a pair removes its old entry and appends the new one, so recent bindings come
// last.
TEST_F(FoldersTest, RebindingReplacesTheProjectsBindingAndMovesItToTheEnd) {
  auto store = Folders::open(file());
  ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "alpha"));
  ASSERT_TRUE(store.bind(kOrigin, "p2", "Two", temp / "beta"));

  // Another folder for p1.
  ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "gamma"));
  // After p1 moves to gamma, the order is p2 and then p1.
  EXPECT_THAT(store.of(kOrigin), ElementsAre(Binding{kOrigin, "p2", "Two", temp / "beta"},
                                             Binding{kOrigin, "p1", "One", temp / "gamma"}));

  // The same folder again for p2: no conflict, to the end, with the new name.
  ASSERT_TRUE(store.bind(kOrigin, "p2", "Two renamed", temp / "beta"));
  // p2 binding beta again is not a conflict with itself. It moves p2 behind p1 and takes the new
  // name.
  std::vector<Binding> expected{{kOrigin, "p1", "One", temp / "gamma"}, {kOrigin, "p2", "Two renamed", temp / "beta"}};
  EXPECT_EQ(store.of(kOrigin), expected);
  EXPECT_EQ(read_file(file()), "[\n" + binding_json(expected[0]) + ",\n" + binding_json(expected[1]) + "\n]");
  EXPECT_EQ(Folders::open(file()).of(kOrigin), expected);
}

TEST_F(FoldersTest, AFolderHeldByAnotherPairIsTaken) {
  fs::create_directory_symlink(temp / "alpha", temp / "link");
  fs::create_directory(temp / "alpha" / "sub");
  struct Case {
    const char* what;
    const char* origin;
    const char* project;
    fs::path folder;
  };
  // Each case reaches alpha by another spelling or from another pair. Two of them also use another
  // organization, so a folder is exclusive across origins too.
  const Case cases[] = {
      {"another project of the same organization", kOrigin, "p2", temp / "alpha"},
      {"the same project id under another organization", kOther, "p1", temp / "alpha"},
      {"through a symbolic link", kOrigin, "p2", temp / "link"},
      {"through ..", kOrigin, "p2", temp / "alpha" / "sub" / ".."},
      {"with a trailing slash and a . component", kOther, "p9", fs::path(temp.path().string() + "/./alpha/")},
  };
  auto store = Folders::open(file());
  ASSERT_TRUE(store.bind(kOrigin, "p1", "Payroll", temp / "alpha"));
  const std::string before = read_file(file());
  for (const auto& c : cases) {
    auto taken = store.bind(c.origin, c.project, "Intruder", c.folder);
    ASSERT_FALSE(taken) << c.what;
    auto* error = std::get_if<FolderError::Taken>(&taken.error().value);
    ASSERT_NE(error, nullptr) << c.what;
    // The error names the stored canonical folder and its holder's name, not the path that was
    // passed.
    EXPECT_EQ(error->folder, temp / "alpha") << c.what;
    EXPECT_EQ(error->name, "Payroll") << c.what;
    EXPECT_EQ(taken.error().text(), (temp / "alpha").string() + " is already bound to Payroll") << c.what;
    // A refused bind writes nothing and changes nothing in memory.
    EXPECT_EQ(read_file(file()), before) << c.what;
    EXPECT_THAT(store.of(kOrigin), ElementsAre(Binding{kOrigin, "p1", "Payroll", temp / "alpha"})) << c.what;
    EXPECT_THAT(store.of(kOther), IsEmpty()) << c.what;
  }
}

TEST_F(FoldersTest, FoldersAreStoredCanonical) {
  fs::create_directory_symlink(temp / "beta", temp / "link");
  fs::create_directory(temp / "alpha" / "sub");
  auto store = Folders::open(file());
  // The symlink is resolved, so the stored path is beta's real path.
  auto via_link = store.bind(kOrigin, "p1", "One", temp / "link");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, temp / "beta");
  auto via_dots = store.bind(kOrigin, "p2", "Two", temp / "alpha" / "sub" / ".." / ".." / "gamma");
  ASSERT_TRUE(via_dots);
  EXPECT_EQ(via_dots->path, temp / "gamma");
  // A path relative to the current directory is made absolute before it is stored.
  auto relative = fs::relative(temp / "alpha", fs::current_path());
  auto via_relative = store.bind(kOrigin, "p3", "Three", relative);
  ASSERT_TRUE(via_relative) << via_relative.error().text();
  EXPECT_EQ(via_relative->path, temp / "alpha");
}

TEST_F(FoldersTest, WhatIsNotAFolderIsRefusedAsPassed) {
  write_file(temp / "plain.txt", "x");
  fs::create_symlink(temp / "missing", temp / "dangling");
  // A plain file, missing paths, a dangling link, a path that ends at a file, the empty path and a
  // path with a zero byte inside are all refused.
  const fs::path cases[] = {
      temp / "plain.txt",
      temp / "nothing-here",
      temp / "dangling",
      fs::path(temp.path().string() + "//alpha/../plain.txt"),
      fs::path(""),
      fs::path((temp / "alpha").string() + std::string(1, '\0') + "/x"),  // a folder, a zero byte and more
  };
  auto store = Folders::open(file());
  for (const auto& folder : cases) {
    auto refused = store.bind(kOrigin, "p1", "One", folder);
    ASSERT_FALSE(refused) << folder;
    auto* error = std::get_if<FolderError::NotAFolder>(&refused.error().value);
    ASSERT_NE(error, nullptr) << folder;
    // native() is compared so that any normalization of the passed path would show: the error must
    // carry the path byte for byte.
    EXPECT_EQ(error->folder.native(), folder.native());
    EXPECT_EQ(refused.error().text(), folder.string() + " is not a folder");
  }
  // The store's file did not exist before, and none of these binds created it.
  EXPECT_FALSE(fs::exists(file())) << "a refused bind writes nothing";
}

TEST_F(FoldersTest, ReadingTakesTheFileAsItIsOrNotAtAll) {
  const std::string good = R"({"origin":"https://cell.example.com/","project":"p1","name":"One","path":"/a"})";
  const Binding one{kOrigin, "p1", "One", "/a"};
  struct Case {
    const char* what;
    std::string content;
    std::vector<Binding> expected;
  };
  // Objects may carry extra keys, and arrays of exactly four texts are accepted. Any defect in any
  // element, any bad syntax, a byte-order mark, or text after the array makes the whole list
  // empty.
  const std::vector<Case> cases = {
      {"one binding", "[" + good + "]", {one}},
      {"white space around", " \n\t[" + good + "]\r\n ", {one}},
      {"an empty array", "[]", {}},
      {"two bindings of one pair and one of another organization",
       "[" + good + "," + good + R"(,{"origin":"x","project":"","name":"","path":"rel/../x/"}])",
       {one, one, {"x", "", "", "rel/../x/"}}},
      {"extra keys", R"([{"id":7,"origin":"https://cell.example.com/","project":"p1","name":"One","path":"/a","x":null}])",
       {one}},
      {"the array form", R"([["https://cell.example.com/","p1","One","/a"]])", {one}},
      {"non-ASCII texts", "[[\"o\",\"p\",\"Gr\xc3\xbc\xc3\x9f" "e\",\"/d/\xc3\xa9\"]]",
       {{"o", "p", "Gr\xc3\xbc\xc3\x9f" "e", "/d/\xc3\xa9"}}},
      {"a binding without name", "[" + good + R"(,{"origin":"o","project":"p","path":"/b"}])", {}},
      {"a key given twice", R"([{"origin":"o","origin":"o","project":"p","name":"n","path":"/b"}])", {}},
      {"a value that is not a text", R"([{"origin":"o","project":1,"name":"n","path":"/b"}])", {}},
      {"a null value", R"([{"origin":"o","project":"p","name":null,"path":"/b"}])", {}},
      {"the array form with three texts", R"([["o","p","n"]])", {}},
      {"the array form with five texts", R"([["o","p","n","/b","x"]])", {}},
      {"an element that is a text", "[" + good + R"(,"o"])", {}},
      {"an object instead of an array", good, {}},
      {"text after the array", "[" + good + "] x", {}},
      {"two arrays", "[" + good + "][]", {}},
      {"invalid UTF-8", "[[\"o\",\"p\",\"n\xff\",\"/b\"]]", {}},
      {"a byte-order mark", "\xef\xbb\xbf[" + good + "]", {}},
      {"an empty file", "", {}},
      {"cut short", "[" + good, {}},
  };
  for (const auto& c : cases) {
    write_file(temp / "folders.json", c.content);
    auto store = Folders::open(temp / "folders.json");
    std::vector<Binding> read;
    // of returns only one origin's bindings, so the list read is gathered origin by origin, and
    // the expected list is built in the same origin order.
    for (const char* origin : {kOrigin, "o", "x"})
      for (auto& b : store.of(origin)) read.push_back(b);
    std::vector<Binding> expected;
    for (const char* origin : {kOrigin, "o", "x"})
      for (const auto& b : c.expected)
        if (b.origin == origin) expected.push_back(b);
    EXPECT_EQ(read, expected) << c.what;
    // Opening a store and reading from it never rewrites the file, even when the file was
    // rejected.
    EXPECT_EQ(read_file(temp / "folders.json"), c.content) << c.what << ": reading never writes";
  }
}

TEST_F(FoldersTest, MissingOrUnreadableFileGivesAnEmptyList) {
  EXPECT_THAT(Folders::open(temp / "nothing.json").of(kOrigin), IsEmpty());
  // A folder at the file's path reads as an empty list, the same as a missing file.
  EXPECT_THAT(Folders::open(temp / "alpha").of(kOrigin), IsEmpty());
}

TEST_F(FoldersTest, OnlyARegularFileOfAtMostTheLimitIsRead) {
  const Binding kept{kOrigin, "p1", "One", temp / "alpha"};
  const std::string list = "[\n" + binding_json(kept) + "\n]";
  // White space after the list pads the file to the size wanted.
  const auto padded = [&](std::size_t size) { return list + std::string(size - list.size(), '\n'); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool read;
  };
  const Case cases[] = {
      {"a regular file", [&](const fs::path& f) { write_file(f, list); }, true},
      {"a file of exactly the limit", [&](const fs::path& f) { write_file(f, padded(folders::size_limit)); }, true},
      {"a file one byte over the limit", [&](const fs::path& f) { write_file(f, padded(folders::size_limit + 1)); }, false},
      {"a FIFO nobody writes", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, false},
      {"a link to an endless device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false},
  };
  for (const auto& c : cases) {
    const auto path = temp / "kinds" / "folders.json";
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    c.make(path);
    // unless_blocked gives no value when the reader hung on the path, which is reported as a
    // failure rather than left to stall the test.
    auto read = testing_support::unless_blocked(path, [&] { return Folders::open(path).of(kOrigin); });
    if (!read) {
      ADD_FAILURE() << c.what << " blocked the reader";
      continue;
    }
    if (c.read) {
      EXPECT_THAT(*read, ElementsAre(kept)) << c.what;
    } else {
      EXPECT_THAT(*read, IsEmpty()) << c.what;
    }
  }
}

TEST_F(FoldersTest, AFileOfThousandsOfBindingsIsReadAndKeptWhole) {
  // Over a megabyte: what someone who binds a folder for every project of a large organization has.
  std::vector<Binding> many;
  // The text is built in the store's own written form, so the rewrite below can be compared byte
  // for byte.
  std::string text = "[";
  for (int i = 0; i < 5200; ++i) {
    many.push_back({kOrigin, "3f2a9c4e-project-" + std::to_string(i), "Research project number " + std::to_string(i),
                    "/home/ada/src/organization/research/projects/project-" + std::to_string(i)});
    text += (i ? ",\n" : "\n") + binding_json(many.back());
  }
  text += "\n]";
  // The test needs a file over a mebibyte, so it only passes when size_limit is at least this
  // file's size.
  ASSERT_GT(text.size(), 1'048'576u);
  fs::create_directories(file().parent_path());
  write_file(file(), text);
  auto store = Folders::open(file());
  EXPECT_EQ(store.of(kOrigin), many);
  // Unbinding a project that has no binding rewrites the file with every binding in it.
  ASSERT_TRUE(store.unbind(kOrigin, "no-such-project"));
  // An unbind that removes nothing still saves, and the save keeps all 5200 bindings in their
  // order.
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(FoldersTest, AFileTooLargeToReadIsNeverReplaced) {
  fs::create_directories(file().parent_path());
  write_file(file(), "[");
  // Only the size matters: the file is never parsed.
  fs::resize_file(file(), folders::size_limit + 1);  // its content is never looked at
  auto store = Folders::open(file());
  EXPECT_THAT(store.of(kOrigin), IsEmpty());

  // A file too large to read might hold bindings, so bind and unbind refuse to overwrite it and
  // report an Io error.
  auto bound = store.bind(kOrigin, "p1", "One", temp / "alpha");
  ASSERT_FALSE(bound);
  ASSERT_TRUE(std::holds_alternative<FolderError::Io>(bound.error().value));
  EXPECT_THAT(bound.error().text(), ::testing::HasSubstr(file().string() + " is larger than"));
  auto unbound = store.unbind(kOrigin, "p1");
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(std::holds_alternative<FolderError::Io>(unbound.error().value));

  EXPECT_EQ(fs::file_size(file()), folders::size_limit + 1);
  EXPECT_EQ(read_file(file()).substr(0, 1), "[");
  // No temporary or replacement file is left beside it.
  for (const auto& e : fs::directory_iterator(file().parent_path())) EXPECT_EQ(e.path().filename(), "folders.json");
}

TEST_F(FoldersTest, TwoStoresSavingAtOnceEachSucceedAndOneWholeListRemains) {
  // Two copies of the app, each with its own store of one file.
  auto first = Folders::open(file());
  auto second = Folders::open(file());
  std::promise<void> go;
  auto start = go.get_future().share();
  // start is captured by value, so each thread waits on its own copy of the shared future.
  auto binding = [&](Folders& store, const char* project, const char* folder) {
    return std::async(std::launch::async, [&, project, folder, start] {
      start.wait();
      int failed = 0;
      // All 40 binds of each store must succeed despite the other store's saves.
      for (int i = 0; i < 40; ++i) failed += store.bind(kOrigin, project, "round " + std::to_string(i), temp / folder) ? 0 : 1;
      return failed;
    });
  };
  auto a = binding(first, "p1", "alpha");
  auto b = binding(second, "p2", "beta");
  go.set_value();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  const auto read = Folders::open(file()).of(kOrigin);
  // Both stores opened before either saved, so each holds only its own project. The file equals
  // one of them whole, so a save replaces the list instead of merging.
  EXPECT_TRUE(read == first.of(kOrigin) || read == second.of(kOrigin)) << read_file(file());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  // Concurrent saves leave no temporary files behind.
  EXPECT_THAT(names, ElementsAre("folders.json"));
}

TEST_F(FoldersTest, TwoBindingsOfOnePairAreBothReadAndBothRemoved) {
  const std::string two = "[[\"" + std::string(kOrigin) + "\",\"p1\",\"Old\",\"/a\"],[\"" + kOrigin +
                          "\",\"p2\",\"Keep\",\"/k\"],[\"" + kOrigin + "\",\"p1\",\"Older\",\"/b\"]]";
  for (bool by_bind : {false, true}) {
    fs::create_directories(file().parent_path());
    write_file(file(), two);
    auto store = Folders::open(file());
    // Two entries of pair p1 are both read, in file order.
    EXPECT_THAT(store.of(kOrigin), ElementsAre(Binding{kOrigin, "p1", "Old", "/a"}, Binding{kOrigin, "p2", "Keep", "/k"},
                                               Binding{kOrigin, "p1", "Older", "/b"}));
    std::vector<Binding> expected{{kOrigin, "p2", "Keep", "/k"}};
    if (by_bind) {
      // Rebinding p1 removes both old entries and appends the new one after p2. Unbinding p1
      // removes both.
      ASSERT_TRUE(store.bind(kOrigin, "p1", "New", temp / "alpha"));
      expected.push_back({kOrigin, "p1", "New", temp / "alpha"});
    } else {
      ASSERT_TRUE(store.unbind(kOrigin, "p1"));
    }
    EXPECT_EQ(store.of(kOrigin), expected);
    EXPECT_EQ(Folders::open(file()).of(kOrigin), expected);
  }
}

TEST_F(FoldersTest, ABadFileIsReplacedByWhatWasMadeSinceTheStart) {
  fs::create_directories(file().parent_path());
  // This entry has no name, which makes the whole file read as empty.
  const std::string bad = R"([{"origin":"https://cell.example.com/","project":"p0","path":"/old"}])";
  write_file(file(), bad);
  auto store = Folders::open(file());
  EXPECT_THAT(store.of(kOrigin), IsEmpty());
  // Opening alone leaves the bad file in place.
  EXPECT_EQ(read_file(file()), bad);
  ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "alpha"));
  // The first save replaces the bad file with only what is in memory, and its old entries are
  // lost.
  EXPECT_EQ(read_file(file()), "[\n" + binding_json({kOrigin, "p1", "One", temp / "alpha"}) + "\n]");
}

TEST_F(FoldersTest, ExtraKeysAndTheArrayFormAreWrittenBackAsPlainObjects) {
  fs::create_directories(file().parent_path());
  write_file(file(), R"([["https://cell.example.com/","p1","One","/a"],)"
                     R"({"extra":true,"origin":"https://cell.example.com/","project":"p2","name":"Two","path":"/b"}])");
  auto store = Folders::open(file());
  // Unbinding a pair with no binding forces a save, which drops extra keys and turns array entries
  // into objects.
  ASSERT_TRUE(store.unbind(kOrigin, "none"));
  EXPECT_EQ(read_file(file()), "[\n" + binding_json({kOrigin, "p1", "One", "/a"}) + ",\n" +
                                   binding_json({kOrigin, "p2", "Two", "/b"}) + "\n]");
}

TEST_F(FoldersTest, UnbindWithoutABindingStillWritesTheFileAndItsFolders) {
  // Three levels of missing folders are created by the save.
  const fs::path deep = temp / "a" / "b" / "c" / "folders.json";
  auto store = Folders::open(deep);
  ASSERT_TRUE(store.unbind(kOrigin, "p1"));
  EXPECT_EQ(read_file(deep), "[]");
}

TEST_F(FoldersTest, BoundAtFindsOnlyTheBoundFolderItself) {
  fs::create_directory(temp / "alpha" / "inner");
  fs::create_directory_symlink(temp / "alpha", temp / "link");
  fs::create_directories(file().parent_path());
  // A stored path with a trailing "/" and a doubled "/" still names its folder.
  write_file(file(), "[[\"" + std::string(kOrigin) + "\",\"p1\",\"One\",\"" + temp.path().string() +
                         "//alpha/\"],[\"" + kOrigin + "\",\"p2\",\"Two\",\"" + (temp / "beta" / ".." / "gamma").string() +
                         "\"]]");
  auto store = Folders::open(file());
  struct Case {
    const char* what;
    const char* origin;
    fs::path folder;
    std::optional<std::string> project;
  };
  // A query is resolved like a bind, so links and trailing slashes still find the stored folder. A
  // subfolder, a missing path, another origin or a zero byte finds nothing.
  const Case cases[] = {
      {"the folder", kOrigin, temp / "alpha", "p1"},
      {"the folder with a trailing slash", kOrigin, temp.path().string() + "/alpha/", "p1"},
      {"the folder through a link", kOrigin, temp / "link", "p1"},
      {"a folder inside", kOrigin, temp / "alpha" / "inner", std::nullopt},
      {"a path that does not exist", kOrigin, temp / "alpha" / "missing", std::nullopt},
      {"another organization", kOther, temp / "alpha", std::nullopt},
      {"a stored path with .. is compared as written", kOrigin, temp / "gamma", std::nullopt},
      {"the folder, a zero byte and more", kOrigin, fs::path((temp / "alpha").string() + std::string(1, '\0') + "/x"),
       std::nullopt},
      {"the folder and a zero byte", kOrigin, fs::path((temp / "alpha").string() + std::string(1, '\0')), std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = store.bound_at(c.origin, c.folder);
    EXPECT_EQ(found ? std::optional(found->project) : std::nullopt, c.project) << c.what;
  }
}

TEST_F(FoldersTest, APathThatIsNotUtf8CannotBeWritten) {
  // The Latin-1 bytes are not valid UTF-8, and Linux accepts them in a file name.
  const fs::path odd = temp / "caf\xe9";  // Latin-1, as an old archive might have left it
  fs::create_directory(odd);
  auto store = Folders::open(file());
  ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "alpha"));
  const std::string saved = read_file(file());

  // The bind is accepted in memory, but the save fails because the list cannot be written as UTF-8
  // JSON.
  auto refused = store.bind(kOrigin, "p2", "Two", odd);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<FolderError::Io>(refused.error().value));
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(file()), saved);
  EXPECT_EQ(store.of(kOrigin).size(), 2u) << "the binding stays in memory";
  EXPECT_TRUE(store.bound_at(kOrigin, odd));

  // Every later save fails the same way until that pair's binding is gone.
  auto unrelated = store.unbind(kOrigin, "p3");
  ASSERT_FALSE(unrelated);
  EXPECT_EQ(unrelated.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(file()), saved);
  ASSERT_TRUE(store.unbind(kOrigin, "p2"));
  // Once p2 is unbound the save succeeds, and the list it writes is the saved one again, so the
  // bytes are equal.
  EXPECT_EQ(read_file(file()), saved);

  // A path shown in an error text gets U+FFFD for the bytes that are not UTF-8.
  EXPECT_EQ(FolderError{FolderError::NotAFolder{temp / "x\xe9y\xff"}}.text(),
            (temp / "x\xef\xbf\xbdy\xef\xbf\xbd").string() + " is not a folder");
  // The bound name is valid UTF-8 and is kept. Only the folder's invalid byte is replaced.
  EXPECT_EQ((FolderError{FolderError::Taken{"/caf\xe9", "Caf\xc3\xa9"}}.text()),
            "/caf\xef\xbf\xbd is already bound to Caf\xc3\xa9");
}

TEST_F(FoldersTest, AFailedSaveLeavesThePreviousFileWhole) {
  auto store = Folders::open(file());
  ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "alpha"));
  const std::string saved = read_file(file());

  // No room to write a whole file: the save fails while writing its temporary file.
  auto failed = [&] {
    // While full is in scope the process may only write files up to 8 bytes, so the temporary file
    // cannot hold the list.
    testing_support::FileSizeLimit full(8);
    return store.bind(kOrigin, "p2", "Two", temp / "beta");
  }();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<FolderError::Io>(failed.error().value));
  EXPECT_FALSE(failed.error().text().empty());
  EXPECT_EQ(read_file(file()), saved);
  // The file still holds one binding, while the store's memory holds two.
  EXPECT_EQ(Folders::open(file()).of(kOrigin).size(), 1u);
  EXPECT_EQ(store.of(kOrigin).size(), 2u) << "memory keeps the change";

  // The next save that works writes both.
  ASSERT_TRUE(store.unbind(kOther, "p1"));
  EXPECT_EQ(Folders::open(file()).of(kOrigin), store.of(kOrigin));
  EXPECT_EQ(store.of(kOrigin).size(), 2u);

  // A parent that cannot be created: nothing is touched.
  write_file(temp / "blocker", "");
  auto blocked = Folders::open(temp / "blocker" / "folders.json");
  auto result = blocked.unbind(kOrigin, "p1");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<FolderError::Io>(result.error().value));
}

// A save killed at any moment leaves the old list or the new one, never a file that does not read.
TEST_F(FoldersTest, AKillDuringSavesNeverLeavesAnUnreadableFile) {
  {
    auto store = Folders::open(file());
    ASSERT_TRUE(store.bind(kOrigin, "p1", "One", temp / "alpha"));
  }
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves until it is killed, alternating p1's folder and changing its name length
    // from 0 to 3999. It exits with code 3 on a failed bind, which the parent sees as an exit
    // rather than a signal.
    if (child == 0) {
      auto store = Folders::open(file());
      for (long i = 0;; ++i) {
        const char* folder = i % 2 ? "beta" : "gamma";
        std::string name(static_cast<std::size_t>(i % 4000), 'n');  // files of changing length
        if (!store.bind(kOrigin, "p1", name, temp / folder)) ::_exit(3);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(1000, 20000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    auto bindings = Folders::open(file()).of(kOrigin);
    // Every bind replaces p1's entry, so either the old file or the new one holds exactly one
    // binding.
    ASSERT_EQ(bindings.size(), 1u) << "round " << round << ": " << read_file(file()).substr(0, 200);
    EXPECT_EQ(bindings[0].project, "p1");
    // Opening the store again removed what the killed save left halfway.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      EXPECT_EQ(e.path().filename(), "folders.json") << "round " << round;
  }
}

TEST_F(FoldersTest, ChangesFromManyThreadsNeverInterleave) {
  // Each thread unbinds after rounds 4, 9, 14 and 19. Round 22, the last, only binds, so each
  // thread ends bound.
  constexpr int kThreads = 4, kRounds = 23;  // the last round of each thread binds
  for (int t = 0; t < kThreads; ++t) fs::create_directory(temp / ("t" + std::to_string(t)));
  auto store = Folders::open(file());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string project = "p" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store.bind(kOrigin, project, "round " + std::to_string(i), temp / ("t" + std::to_string(t))));
        // Each thread has its own folder, so bound_at right after its bind must find its own
        // project.
        EXPECT_EQ(store.bound_at(kOrigin, temp / ("t" + std::to_string(t)))->project, project);
        if (i % 5 == 4) {
          EXPECT_TRUE(store.unbind(kOrigin, project));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto in_memory = store.of(kOrigin);
  EXPECT_EQ(in_memory.size(), static_cast<std::size_t>(kThreads));
  // After all threads finish, the file must match memory, so no later save was overtaken by an
  // earlier one.
  EXPECT_EQ(Folders::open(file()).of(kOrigin), in_memory) << "the file holds the last state of the list";
}

TEST(FoldersSamePath, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Empty components, trailing slashes and "." are ignored, "/" equals "//" and "" equals ".".
  // ".." is not resolved, case and spaces count, and a relative path never equals an absolute one.
  const Case cases[] = {
      {"/a/b", "/a/b", true},        {"/a/b/", "/a/b", true},     {"/a//b", "/a/b", true},
      {"/a/./b", "/a/b", true},      {"/a/b/.", "/a/b", true},    {"/a/../a/b", "/a/b", false},
      {"/a/B", "/a/b", false},       {"a/b", "/a/b", false},      {"/a/b ", "/a/b", false},
      {"/", "//", true},             {"", ".", true},             {"/a/b/c", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folders::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace lm_local
