#include "src/indexer/file_types.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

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
  for (std::string_view ext : {"PDF", "txt", "Md", "markdown", "PROPERTIES", "pptx", "ps1", "c", "h", "TOML",
                               // KELVIN SIGN lower-cases to "k".
                               "mar\xe2\x84\xaa" "down"}) {
    EXPECT_TRUE(is_indexable_extension(ext)) << ext;
  }
  for (std::string_view ext : {"", "gz", "jpeg", "toml5", "jpg", "mdx", " txt", "t\xe2\x84\xaa"}) {
    EXPECT_FALSE(is_indexable_extension(ext)) << ext;
  }
}

// The whole category table, so that a slip in one entry shows.
TEST(FileTypesTest, EveryExtensionHasItsCategoryAndIsIndexable) {
  const std::map<std::string, std::vector<std::string>> table = {
      {"code", {"c", "h", "rs", "py", "js", "ts", "go", "rb", "cs", "sh", "cpp", "php", "bat", "ps1", "java"}},
      {"text", {"md", "markdown", "txt", "rst"}},
      {"word", {"doc", "docx"}},
      {"pdf", {"pdf"}},
      {"log", {"log"}},
      {"csv", {"csv"}},
      {"markup", {"xml", "htm", "html"}},
      {"config", {"yml", "yaml", "ini", "cfg", "toml", "conf", "properties"}},
      {"json", {"json"}},
      {"excel", {"xlsx"}},
      {"other", {"pptx"}},
  };
  size_t count = 0;
  for (const auto& [category, extensions] : table) {
    for (const std::string& ext : extensions) {
      EXPECT_EQ(file_type_of("/d/file." + ext), category) << ext;
      EXPECT_TRUE(is_indexable_extension(ext)) << ext;
      ++count;
    }
  }
  EXPECT_EQ(count, 37u);
}

TEST(FileTypesTest, FileTypeOfNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/Report.PDF", "pdf"},       {"/d/Main.CPP", "code"},      {"/d/readme.MarkDown", "text"},
      {"/d/app.Properties", "config"}, {"/d/slides.pptx", "other"}, {"/d/archive.tar.gz", "other"},
      {"/d/notes.", "other"},         {"/d/.gitignore", "other"},   {"/d/Makefile", "other"},
      {"/", "other"},                 {"/d/photo.jpeg", "other"},   {"/d/a.\xff", "other"},
  };
  for (const auto& [path, category] : cases) {
    EXPECT_EQ(file_type_of(path), category) << path;
  }
  EXPECT_FALSE(is_indexable_extension("gz"));
  EXPECT_FALSE(is_indexable_extension(""));
}

TEST(FileTypesTest, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lowercase_text("ÜNÏCODE"), "ünïcode");
  // The capital sigma ends a word after a cased letter: the final form.
  EXPECT_EQ(lowercase_text("ΣΑΣ"), "σας");
  EXPECT_EQ(lowercase_text("Σ"), "σ");
  // One character can become two.
  EXPECT_EQ(lowercase_text("\xc4\xb0"), "i\xcc\x87");
}

TEST(FileTypesTest, PathHashKeepsCaseAndSeparators) {
  EXPECT_EQ(path_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(path_hash("a"), 0xaf63dc4c8601ec8cULL);  // FNV-1a 64
  EXPECT_EQ(path_hash("/home/u/a.txt"), path_hash(std::string("/home/u/") + "a.txt"));
  // Names that differ only in case are different files here.
  EXPECT_NE(path_hash("/home/u/A.txt"), path_hash("/home/u/a.txt"));
  EXPECT_NE(path_hash("/home/u/Ünï.txt"), path_hash("/home/u/ünï.txt"));
  // A backslash is part of a name, not a separator.
  EXPECT_NE(path_hash("/home/u/a\\b"), path_hash("/home/u/a/b"));
  EXPECT_NE(path_hash("/home/a/b"), path_hash("/home/a//b"));
  // Raw bytes: names that show alike are different files.
  EXPECT_NE(path_hash("/d/caf\xe9.txt"), path_hash("/d/caf\xe8.txt"));
}

// Valid paths are their own identity; the others get one that no other
// path has, even where their displayed texts (invalid bytes as U+FFFD)
// are equal.
TEST(FileTypesTest, PathIdentitiesNeverCollide) {
  using namespace std::string_literals;
  const struct {
    std::string path;
    std::string identity;
  } cases[] = {
      {"/d/a.txt", "/d/a.txt"},
      {"/d/café.txt", "/d/café.txt"},
      {"", ""},
      {"/d/caf\xe9.txt", "\0/d/caf\0e9.txt"s},
      {"/d/caf\xe8.txt", "\0/d/caf\0e8.txt"s},
      // The GBK bytes of 中文.
      {"/d/\xd6\xd0\xce\xc4.txt", "\0/d/\0d6\0d0\0ce\0c4.txt"s},
      // A name that really holds U+FFFD is not mistaken for one whose
      // bytes were replaced by it.
      {"/d/caf\xef\xbf\xbd.txt", "\0/d/caf\xef\xbf\xbd.txt"s},
  };
  std::set<std::string> identities;
  for (const auto& c : cases) {
    EXPECT_EQ(path_identity(c.path), c.identity) << c.path;
    EXPECT_EQ(identity_path(c.identity), c.path) << c.path;
    identities.insert(path_identity(c.path));
  }
  EXPECT_EQ(identities.size(), std::size(cases));
}

}  // namespace
}  // namespace nimbat::indexer
