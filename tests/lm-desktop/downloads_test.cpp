#include "lm_desktop/downloads.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"

using namespace testing_helpers;

namespace {

// Each proposed name is downloaded repeatedly; the file is created after each choice, as the web
// view would, so the next choice must avoid it.
TEST(FreeDownloadPath, CountsUpPastTakenNames) {
  struct Case {
    const char* proposed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/tmp/x/report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {".bashrc", {".bashrc", ".bashrc (1)", ".bashrc (2)"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"notes.", {"notes.", "notes (1)."}},
      {"README", {"README", "README (1)"}},
      {"/some/folder/", {"download", "download (1)"}},
      {"", {"download", "download (1)"}},
      {"/a/..", {"download", "download (1)"}},
      {"/a/bad\xff.txt", {"download", "download (1)"}},
      {"Ünïcødé.txt", {"Ünïcødé.txt", "Ünïcødé (1).txt"}},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    for (const auto& expected : c.names) {
      auto chosen = lm_desktop::free_download_path(dir.path(), c.proposed);
      EXPECT_EQ(chosen, dir.path() / expected) << c.proposed;
      std::ofstream(chosen) << "x";
    }
  }
}

TEST(FreeDownloadPath, EntriesOfAnyKindCount) {
  TempFolder dir;
  std::filesystem::create_directory(dir.path() / "report.pdf");  // a folder takes the name too
  std::filesystem::create_symlink(dir.path() / "report.pdf", dir.path() / "report (1).pdf");
  // A dangling link is taken as well: writing through it would put the file somewhere else.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "report (2).pdf");
  EXPECT_EQ(lm_desktop::free_download_path(dir.path(), "report.pdf"), dir.path() / "report (3).pdf");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

}  // namespace
