/*
 * Covers the manifest from both ends: the exact bytes written, and which texts load takes or
 * refuses. The cases for reading go through IndexManifest::load on a real folder and not through
 * parse_manifest, so the check for the engine's file, the UTF-8 check, the parser and the version
 * rule are tested together. ManifestDir sets up that folder, with either of its two files left out
 * on request.
 */
#include "src/indexer/manifest.h"

#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"
#include "src/indexer/file_types.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

// An index directory: the engine's list of files and the given manifest.
class ManifestDir {
 public:
  // Passing nullopt leaves out manifest.json, and `managed` false leaves out the engine's list.
  // The list's "[]" is a filler, as load only asks whether the file exists.
  explicit ManifestDir(std::optional<std::string> manifest, bool managed = true) {
    if (managed) write_file(dir_.path() / ".managed.json", "[]");
    if (manifest) write_file(dir_.path() / "manifest.json", *manifest);
  }
  std::optional<IndexManifest> load() const { return IndexManifest::load(dir_.path()); }
  const fs::path& path() const { return dir_.path(); }

 private:
  // Owned by this object. load returns a value that does not refer to the folder, so the result of
  // ManifestDir(text).load() can be used after the temporary is gone.
  TempFolder dir_;
};

// Pins the layout byte for byte. With no stamp the member is absent, an empty "files" stays on one
// line as {}, and there is no final line feed. In the second manifest the quotes and the backslash
// are escaped while the letters beyond ASCII are written as they are.
TEST(ManifestTest, WrittenBytes) {
  IndexManifest empty;
  EXPECT_EQ(serialize_manifest(empty), "{\n  \"format_version\": 8,\n  \"files\": {}\n}");

  IndexManifest one;
  one.commit_opstamp = 12;
  one.files.insert_or_assign("/home/u/\"q\" \\ Ünï.txt", FileMeta{12, 1700000000999});
  EXPECT_EQ(serialize_manifest(one),
            "{\n"
            "  \"format_version\": 8,\n"
            "  \"commit_opstamp\": 12,\n"
            "  \"files\": {\n"
            "    \"/home/u/\\\"q\\\" \\\\ Ünï.txt\": {\n"
            "      \"size\": 12,\n"
            "      \"modified_ms\": 1700000000999\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(ManifestTest, SaveAndLoadRoundTrip) {
  // Starts without a manifest, so what is loaded later can only come from save.
  ManifestDir dir(std::nullopt);
  IndexManifest manifest;
  manifest.files.insert_or_assign("/d/\"quoted\".txt", FileMeta{1, 2});
  manifest.files.insert_or_assign("/d/back\\slash.md", FileMeta{0, 0});
  // In the current format U+FFFD is an ordinary character of a name, so this key must come back;
  // only the upgrade from version 7 refuses it. UINT64_MAX shows that numbers keep all 64 bits,
  // which a detour through a double would lose.
  manifest.files.insert_or_assign("/d/中文/\xef\xbf\xbd.pdf", FileMeta{UINT64_MAX, UINT64_MAX});
  manifest.files.insert_or_assign("/d/ctl\x01\t.txt", FileMeta{3, 4});
  // The identities of names that are not UTF-8.
  manifest.files.insert_or_assign(path_identity("/d/caf\xe9.txt"), FileMeta{5, 6});
  // Differs from the name above in one invalid byte. As path texts both would read the same, with
  // U+FFFD in that place; as identities they are two keys.
  manifest.files.insert_or_assign(path_identity("/d/caf\xe8.txt"), FileMeta{7, 8});
  manifest.commit_opstamp = 41;
  ASSERT_TRUE(IndexManifest::save(manifest, dir.path() / "manifest.json").ok());
  const auto loaded = dir.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->files, manifest.files);
  EXPECT_EQ(loaded->commit_opstamp, 41u);
  // Written through a temporary file that does not stay behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two are ".managed.json" and "manifest.json".
  EXPECT_EQ(entries, 2u);
}

// The manifest written while its files come, in pieces of 64 KiB, holds
// the bytes of the same manifest serialised whole, and the files in the
// order given.
TEST(ManifestTest, StreamedSaveWritesTheBytesOfTheWholeManifest) {
  ManifestDir dir(std::nullopt);
  IndexManifest manifest;
  manifest.commit_opstamp = 77;
  for (int i = 0; i < 3000; ++i) {
    // Past several pieces, with names that need escaping.
    manifest.files.insert_or_assign("/d/\"" + std::string(40, 'x') + std::to_string(i) + "\t.txt",
                                    FileMeta{static_cast<uint64_t>(i), static_cast<uint64_t>(i) * 1000});
  }
  size_t next = 0;
  // Gives the files in the list's own order, the order serialize_manifest uses too, so the two
  // texts can be compared byte for byte.
  ASSERT_TRUE(IndexManifest::save_streamed(dir.path() / "manifest.json", 77,
                                           [&](std::string& key, FileMeta& meta) {
                                             if (next == manifest.files.size()) return false;
                                             key.assign(manifest.files.key(next));
                                             meta = manifest.files.value(next);
                                             ++next;
                                             return true;
                                           })
                  .ok());
  const std::string text = read_file(dir.path() / "manifest.json");
  // 3 << 16 is 196608, three times the 65536 bytes at which a piece is handed on, so the text is
  // known to cross several piece borders.
  EXPECT_GT(text.size(), size_t{3} << 16);
  EXPECT_EQ(text, serialize_manifest(manifest));

  // Counts down from 2: the first call gives "/1" with {1, 1}, the second "/0" with {0, 0}, the
  // third ends the list. The decrement is in its own statement, so `meta` already sees the new
  // number. The expected text keeps "/1" ahead of "/0", which shows that streaming does not sort.
  const auto reversed = [i = size_t{2}](std::string& key, FileMeta& meta) mutable {
    if (i == 0) return false;
    key = "/" + std::to_string(--i);
    meta = FileMeta{i, i};
    return true;
  };
  ASSERT_TRUE(IndexManifest::save_streamed(dir.path() / "manifest.json", std::nullopt, reversed).ok());
  EXPECT_EQ(read_file(dir.path() / "manifest.json"),
            "{\n  \"format_version\": 8,\n  \"files\": {\n"
            "    \"/1\": {\n      \"size\": 1,\n      \"modified_ms\": 1\n    },\n"
            "    \"/0\": {\n      \"size\": 0,\n      \"modified_ms\": 0\n    }\n  }\n}");
}

// The parent folder does not exist and save does not make it, so writing fails. The message must
// carry both the full path and the system's reason.
TEST(ManifestTest, SaveFailureNamesTheManifest) {
  TempFolder dir;
  const fs::path path = dir.path() / "missing" / "manifest.json";
  auto saved = IndexManifest::save(IndexManifest{}, path);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "写入索引清单失败: " + path.string() + " (No such file or directory (os error 2))");
}

// Each text spells the same manifest another way, so all are held to one result: a single file
// "/a" with size 1 and time 2. In the duplicate case the first entry is [9, 9], which would show
// up if the earlier one won.
TEST(ManifestTest, AcceptedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"members in any order", R"({"files": {"/a": {"modified_ms": 2, "size": 1}}, "format_version": 8})"},
      {"extra members anywhere", R"({"x": [1, {"y": null}], "format_version": 8,
                                    "files": {"/a": {"size": 1, "more": "z", "modified_ms": 2}}})"},
      {"top-level array", R"([8, {"/a": {"size": 1, "modified_ms": 2}}])"},
      {"entry array", R"({"format_version": 8, "files": {"/a": [1, 2]}})"},
      {"later duplicate key wins", R"({"format_version": 8, "files": {"/a": [9, 9], "/a": [1, 2]}})"},
      {"surrounding white space", " \t\r\n{\"format_version\": 8, \"files\": {\"/a\": [1, 2]}}\n\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto loaded = ManifestDir(text).load();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->files.size(), 1u);
    EXPECT_EQ(loaded->files.key(0), "/a");
    EXPECT_EQ(loaded->files.value(0), (FileMeta{1, 2}));
  }
  // An empty "files" is a manifest of no files, which differs from having no manifest.
  const auto empty = ManifestDir(R"({"format_version": 8, "files": {}})").load();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->files.empty());
}

// A version-7 manifest keyed by path texts becomes a current one when every
// key is exactly one path; a key holding U+FFFD may stand for several files
// whose bytes differ, so such a manifest is not used (the index is rebuilt).
TEST(ManifestTest, OlderFormatsAreUpgradedOrRebuilt) {
  // The é is valid UTF-8 here, so neither key holds U+FFFD and both entries are carried over with
  // their values.
  const auto upgraded = ManifestDir(R"({"format_version": 7, "files": {"/d/a.txt": [1, 2], "/d/é.txt": [3, 4]}})").load();
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_EQ(upgraded->format_version, IndexManifest::kFormatVersion);
  EXPECT_FALSE(upgraded->commit_opstamp.has_value());
  ASSERT_EQ(upgraded->files.size(), 2u);
  EXPECT_EQ(upgraded->files.value(upgraded->files.find("/d/a.txt").value()), (FileMeta{1, 2}));
  EXPECT_EQ(upgraded->files.value(upgraded->files.find("/d/é.txt").value()), (FileMeta{3, 4}));
  // The version rule is applied after parsing, so the array form is upgraded just like the object
  // form.
  EXPECT_TRUE(ManifestDir(R"([7, {"/a": [1, 2]}])").load().has_value());
  EXPECT_FALSE(ManifestDir("{\"format_version\": 7, \"files\": {\"/d/caf\xef\xbf\xbd.txt\": [1, 2]}}").load());

  EXPECT_EQ(IndexManifest::upgrade_rule(IndexManifest::kFormatVersion), ManifestUse::kRead);
  EXPECT_EQ(IndexManifest::upgrade_rule(7), ManifestUse::kUpgrade);
  // Versions on both sides of the two usable ones: 0, 5 and 6 below, 9 above.
  for (const uint32_t version : {0u, 5u, 6u, IndexManifest::kFormatVersion + 1}) {
    EXPECT_EQ(IndexManifest::upgrade_rule(version), ManifestUse::kRebuild) << version;
  }
}

TEST(ManifestTest, RejectedForms) {
  // The odd numbers sit just past a limit: 4294967304 is 2^32 + 8 and would pass as version 8 if
  // cut to 32 bits, and 18446744073709551616 is 2^64, one more than a uint64_t holds. The rows for
  // versions 5, 6 and 9 parse well and are dropped by upgrade_rule. The byte-order mark is valid
  // UTF-8, so it gets past the text check and is refused by the parser.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 5", R"({"format_version": 5, "files": {}})"},
      {"version 6, of terms as written", R"({"format_version": 6, "files": {"/a": [1, 2]}})"},
      {"version 9", R"({"format_version": 9, "files": {}})"},
      {"commit twice", R"({"format_version": 8, "commit_opstamp": 1, "commit_opstamp": 1, "files": {}})"},
      {"negative commit", R"({"format_version": 8, "commit_opstamp": -1, "files": {}})"},
      {"commit as a string", R"({"format_version": 8, "commit_opstamp": "1", "files": {}})"},
      {"version 8.0", R"({"format_version": 8.0, "files": {}})"},
      {"version as a string", R"({"format_version": "8", "files": {}})"},
      {"version beyond 32 bits", R"({"format_version": 4294967304, "files": {}})"},
      {"version missing", R"({"files": {}})"},
      {"files missing", R"({"format_version": 8})"},
      {"files twice", R"({"format_version": 8, "files": {}, "files": {}})"},
      {"version twice", R"({"format_version": 8, "format_version": 8, "files": {}})"},
      {"files not an object", R"({"format_version": 8, "files": []})"},
      {"array of one", R"([8])"},
      {"array of three", R"([8, {}, 1])"},
      {"entry array of one", R"({"format_version": 8, "files": {"/a": [1]}})"},
      {"entry array of three", R"({"format_version": 8, "files": {"/a": [1, 2, 3]}})"},
      {"entry without size", R"({"format_version": 8, "files": {"/a": {"modified_ms": 2}}})"},
      {"entry with size twice", R"({"format_version": 8, "files": {"/a": {"size": 1, "size": 1, "modified_ms": 2}}})"},
      {"negative size", R"({"format_version": 8, "files": {"/a": [-1, 2]}})"},
      {"fractional time", R"({"format_version": 8, "files": {"/a": [1, 2.5]}})"},
      {"exponent", R"({"format_version": 8, "files": {"/a": [1e3, 2]}})"},
      {"size beyond 64 bits", R"({"format_version": 8, "files": {"/a": [18446744073709551616, 2]}})"},
      {"entry a string", R"({"format_version": 8, "files": {"/a": "x"}})"},
      {"trailing text", R"({"format_version": 8, "files": {}} x)"},
      {"byte-order mark", "\xef\xbb\xbf{\"format_version\": 8, \"files\": {}}"},
      {"not UTF-8", "{\"format_version\": 8, \"files\": {\"/\xff\": [1, 2]}}"},
      {"empty", ""},
      {"null", "null"},
      {"cut short", R"({"format_version": 8, "files": {)"},
  };
  for (const auto& [name, text] : cases) {
    // load gives no reason for a refusal, so the name is the only clue to which row failed; EXPECT
    // lets the remaining rows run.
    EXPECT_FALSE(ManifestDir(text).load().has_value()) << name;
  }
}

TEST(ManifestTest, NeedsTheEnginesFileListAndAFile) {
  const std::string valid = R"({"format_version": 8, "files": {}})";
  // The control: the same text loads when both files are there, so the refusals below come from
  // the file left out.
  EXPECT_TRUE(ManifestDir(valid).load().has_value());
  EXPECT_FALSE(ManifestDir(valid, /*managed=*/false).load().has_value());
  EXPECT_FALSE(ManifestDir(std::nullopt).load().has_value());
  // A directory that does not exist gives nothing, just like one without the engine's list, and no
  // exception.
  TempFolder missing;
  EXPECT_FALSE(IndexManifest::load(missing.path() / "nope").has_value());
}

}  // namespace
}  // namespace nimbat::indexer
