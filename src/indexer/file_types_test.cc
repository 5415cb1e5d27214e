#include "src/indexer/file_types.h"

#include <gtest/gtest.h>

namespace nimbat::indexer {
namespace {

TEST(FileTypesTest, Extensions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/d/Report.PDF", "PDF"},        {"archive.tar.gz", "gz"}, {"notes.", ""},
      {"/d/.gitignore", std::nullopt}, {"Makefile", std::nullopt}, {"/", std::nullopt},
      {"", std::nullopt},              {"/d/..", std::nullopt},  {"/d/a.txt/", "txt"},
      {"/d/a.md/./", "md"},            {"a\\b.rs", "rs"},
  };
  for (const auto& [path, ext] : cases) {
    EXPECT_EQ(path_extension(path), ext) << path;
  }
}

TEST(FileTypesTest, IndexableExtensions) {
  for (std::string_view ext : {"PDF", "txt", "Md", "markdown", "PROPERTIES", "pptx", "ps1", "c", "h", "TOML"}) {
    EXPECT_TRUE(is_indexable_extension(ext)) << ext;
  }
  for (std::string_view ext : {"", "gz", "jpeg", "toml5", "jpg", "mdx", " txt", "t\xe2\x84\xaa"}) {
    EXPECT_FALSE(is_indexable_extension(ext)) << ext;
  }
}

}  // namespace
}  // namespace nimbat::indexer
