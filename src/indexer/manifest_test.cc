#include "src/indexer/manifest.h"

#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

// An index directory: the engine's list of files and the given manifest.
class ManifestDir {
 public:
  explicit ManifestDir(std::optional<std::string> manifest, bool managed = true) {
    if (managed) write_file(dir_.path() / ".managed.json", "[]");
    if (manifest) write_file(dir_.path() / "manifest.json", *manifest);
  }
  std::optional<IndexManifest> load() const { return IndexManifest::load(dir_.path()); }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempFolder dir_;
};

TEST(ManifestTest, WrittenBytes) {
  IndexManifest empty;
  EXPECT_EQ(serialize_manifest(empty), "{\n  \"format_version\": 7,\n  \"files\": {}\n}");

  IndexManifest one;
  one.files["/home/u/\"q\" \\ Ünï.txt"] = FileMeta{12, 1700000000999};
  EXPECT_EQ(serialize_manifest(one),
            "{\n"
            "  \"format_version\": 7,\n"
            "  \"files\": {\n"
            "    \"/home/u/\\\"q\\\" \\\\ Ünï.txt\": {\n"
            "      \"size\": 12,\n"
            "      \"modified_ms\": 1700000000999\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(ManifestTest, SaveAndLoadRoundTrip) {
  ManifestDir dir(std::nullopt);
  IndexManifest manifest;
  manifest.files["/d/\"quoted\".txt"] = FileMeta{1, 2};
  manifest.files["/d/back\\slash.md"] = FileMeta{0, 0};
  manifest.files["/d/中文/\xef\xbf\xbd.pdf"] = FileMeta{UINT64_MAX, UINT64_MAX};
  manifest.files["/d/ctl\x01\t.txt"] = FileMeta{3, 4};
  ASSERT_TRUE(IndexManifest::save(manifest, dir.path() / "manifest.json").ok());
  const auto loaded = dir.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->files, manifest.files);
  // Written through a temporary file that does not stay behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(ManifestTest, SaveFailureNamesTheManifest) {
  TempFolder dir;
  const fs::path path = dir.path() / "missing" / "manifest.json";
  auto saved = IndexManifest::save(IndexManifest{}, path);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "写入索引清单失败: " + path.string());
}

TEST(ManifestTest, AcceptedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"members in any order", R"({"files": {"/a": {"modified_ms": 2, "size": 1}}, "format_version": 7})"},
      {"extra members anywhere", R"({"x": [1, {"y": null}], "format_version": 7,
                                    "files": {"/a": {"size": 1, "more": "z", "modified_ms": 2}}})"},
      {"top-level array", R"([7, {"/a": {"size": 1, "modified_ms": 2}}])"},
      {"entry array", R"({"format_version": 7, "files": {"/a": [1, 2]}})"},
      {"later duplicate key wins", R"({"format_version": 7, "files": {"/a": [9, 9], "/a": [1, 2]}})"},
      {"surrounding white space", " \t\r\n{\"format_version\": 7, \"files\": {\"/a\": [1, 2]}}\n\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto loaded = ManifestDir(text).load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->files, (std::unordered_map<std::string, FileMeta>{{"/a", FileMeta{1, 2}}}));
  }
  const auto empty = ManifestDir(R"({"format_version": 7, "files": {}})").load();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->files.empty());
}

TEST(ManifestTest, RejectedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 5", R"({"format_version": 5, "files": {}})"},
      {"version 6, of terms as written", R"({"format_version": 6, "files": {"/a": [1, 2]}})"},
      {"version 7.0", R"({"format_version": 7.0, "files": {}})"},
      {"version as a string", R"({"format_version": "7", "files": {}})"},
      {"version beyond 32 bits", R"({"format_version": 4294967303, "files": {}})"},
      {"version missing", R"({"files": {}})"},
      {"files missing", R"({"format_version": 7})"},
      {"files twice", R"({"format_version": 7, "files": {}, "files": {}})"},
      {"version twice", R"({"format_version": 7, "format_version": 7, "files": {}})"},
      {"files not an object", R"({"format_version": 7, "files": []})"},
      {"array of one", R"([7])"},
      {"array of three", R"([7, {}, 1])"},
      {"entry array of one", R"({"format_version": 7, "files": {"/a": [1]}})"},
      {"entry array of three", R"({"format_version": 7, "files": {"/a": [1, 2, 3]}})"},
      {"entry without size", R"({"format_version": 7, "files": {"/a": {"modified_ms": 2}}})"},
      {"entry with size twice", R"({"format_version": 7, "files": {"/a": {"size": 1, "size": 1, "modified_ms": 2}}})"},
      {"negative size", R"({"format_version": 7, "files": {"/a": [-1, 2]}})"},
      {"fractional time", R"({"format_version": 7, "files": {"/a": [1, 2.5]}})"},
      {"exponent", R"({"format_version": 7, "files": {"/a": [1e3, 2]}})"},
      {"size beyond 64 bits", R"({"format_version": 7, "files": {"/a": [18446744073709551616, 2]}})"},
      {"entry a string", R"({"format_version": 7, "files": {"/a": "x"}})"},
      {"trailing text", R"({"format_version": 7, "files": {}} x)"},
      {"byte-order mark", "\xef\xbb\xbf{\"format_version\": 7, \"files\": {}}"},
      {"not UTF-8", "{\"format_version\": 7, \"files\": {\"/\xff\": [1, 2]}}"},
      {"empty", ""},
      {"null", "null"},
      {"cut short", R"({"format_version": 7, "files": {)"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ManifestDir(text).load().has_value()) << name;
  }
}

TEST(ManifestTest, NeedsTheEnginesFileListAndAFile) {
  const std::string valid = R"({"format_version": 7, "files": {}})";
  EXPECT_TRUE(ManifestDir(valid).load().has_value());
  EXPECT_FALSE(ManifestDir(valid, /*managed=*/false).load().has_value());
  EXPECT_FALSE(ManifestDir(std::nullopt).load().has_value());
  TempFolder missing;
  EXPECT_FALSE(IndexManifest::load(missing.path() / "nope").has_value());
}

}  // namespace
}  // namespace nimbat::indexer
