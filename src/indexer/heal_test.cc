// What updates heal: documents of a commit whose manifest was never saved,
// files an interrupted merge or write left, damaged index files; and how
// many segments any number of updates leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "src/indexer/build.h"
#include "src/indexer/index_check.h"
#include "src/indexer/manifest.h"
#include "src/indexer/testing/index_contents.h"
#include "src/main/testing_log_capture.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::clean_build_contents;
using testing_util::index_contents;
using nimbat::testing_util::LogCapture;
using testing_util::unused_files;
using testing_util::Harm;
using testing_util::harm_file;
using testing_util::harm_name;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class HealTest : public testing::Test {
 protected:
  HealTest() { fs::create_directories(folder_); }

  // The event kinds of one build: "S", "P", "D", "F", "R" in order; the
  // error text when it failed.
  std::string build(bool verify_index = false) {
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    const auto built = build_index(folder_.native(), "docs", kId, data_, tx, false, verify_index);
    std::string shape;
    for (auto e = rx.try_recv(); e.status == quillon::RecvStatus::kOk; e = rx.try_recv()) {
      shape += "SPDFR"[e.value->index()];
    }
    return built.ok() ? shape : "error: " + built.error();
  }

  // Writes a file of the folder; with `seconds`, with that last-write time.
  void add(const std::string& relative, std::string_view content, std::optional<int64_t> seconds = std::nullopt) {
    fs::create_directories((folder_ / relative).parent_path());
    write_file(folder_ / relative, content);
    if (seconds) {
      const struct timespec times[2] = {{*seconds, 0}, {*seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / relative).c_str(), times, 0), 0);
    }
  }
  fs::path index_dir() const { return data_ / "indices" / kId; }
  size_t segment_count() const {
    const auto index = quillon::Index::open(quillon::MmapDirectory::open(index_dir()).value()).value();
    return index.load_metas().value().segments.size();
  }

  TempFolder dir_;
  fs::path folder_ = dir_.path() / "docs";
  fs::path data_ = dir_.path() / "data";
};

std::vector<std::string> info_messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == LogLevel::kInfo && r.target == "nimbat_search::indexer") out.push_back(r.message);
  }
  return out;
}

// A crash (or a failed save) between a commit and its manifest leaves the
// old manifest: the document of a file added by that commit is in no
// manifest. When the file goes, the next update still removes it, although
// no file differs from what the manifest says.
TEST_F(HealTest, DocumentsOfACommitWhoseManifestWasLostAreRemoved) {
  add("a.txt", "alpha");
  ASSERT_EQ(build(), "SPD");
  const std::string old_manifest = read_file(index_dir() / kManifestFile);
  add("ghost.txt", "ghost words");
  ASSERT_EQ(build(), "SPD");
  write_file(index_dir() / kManifestFile, old_manifest);
  fs::remove(folder_ / "ghost.txt");
  LogCapture log;
  EXPECT_EQ(build(), "SD");
  const auto messages = info_messages(log);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "删除索引条目: " + (folder_ / "ghost.txt").string()),
            messages.end());
  EXPECT_EQ(index_contents(index_dir()), clean_build_contents(folder_));
  // Healed for good: the next update has nothing to do.
  LogCapture again;
  EXPECT_EQ(build(), "SD");
  EXPECT_EQ(info_messages(again).back(), "「docs」无文件变更，索引已是最新");
}

// Files the index does not use go with the next update even when no file
// of the folder changed: those of a merge that was interrupted (created
// through the engine, so listed as its own), a half-written metadata file
// of the engine and one of the manifest.
TEST_F(HealTest, LeftoversAreCollectedByAnUpdateWithoutChanges) {
  add("a.txt", "alpha");
  add("b.txt", "bravo");
  ASSERT_EQ(build(), "SPPD");
  {
    quillon::Index index = quillon::Index::open(quillon::MmapDirectory::open(index_dir()).value()).value();
    quillon::Segment merged(index, index.new_segment_meta(quillon::SegmentId::generate_random(), 0));
    for (const quillon::SegmentComponent component : {quillon::SegmentComponent::kPostings,
                                                      quillon::SegmentComponent::kStore}) {
      auto file = merged.open_write(component);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file->write_all(std::string_view("half a merge")).ok());
    }
  }
  write_file(index_dir() / ".tmpAb12Cd", "{");
  write_file(index_dir() / ".manifest.json.tmp-Ab12Cd", "{");
  ASSERT_FALSE(unused_files(index_dir()).empty());
  EXPECT_EQ(build(), "SD");
  EXPECT_EQ(unused_files(index_dir()), std::vector<std::string>{});
  EXPECT_EQ(index_contents(index_dir()), clean_build_contents(folder_));
  LogCapture again;
  EXPECT_EQ(build(), "SD");
  EXPECT_EQ(info_messages(again).back(), "「docs」无文件变更，索引已是最新");
}

// Forty updates of one changed file each. Each adds one segment; the
// merges its commit starts run to their end before the build lets its
// writer go, so they are kept. Below 10,000 documents every segment is in
// the lowest level of the log merge policy, which merges a level once it
// holds 8 segments: after any update at most 7 segments are left.
TEST_F(HealTest, FortyUpdatesLeaveAtMostSevenSegments) {
  constexpr size_t kFiles = 20;
  constexpr size_t kMaxSegments = 7;
  for (size_t i = 0; i < kFiles; ++i) add("f" + std::to_string(i) + ".txt", "first words of file " + std::to_string(i));
  ASSERT_EQ(build(), "S" + std::string(kFiles, 'P') + "D");
  size_t most = segment_count();
  for (size_t update = 0; update < 40; ++update) {
    SCOPED_TRACE(update);
    add("f" + std::to_string(update % kFiles) + ".txt", "update number " + std::to_string(update) + " changed");
    ASSERT_EQ(build(), "SPD");
    const size_t segments = segment_count();
    EXPECT_LE(segments, kMaxSegments);
    most = std::max(most, segments);
  }
  // The updates did pile up segments, and merges took them down again.
  EXPECT_EQ(most, kMaxSegments);
  EXPECT_EQ(index_contents(index_dir()), clean_build_contents(folder_));
  EXPECT_EQ(unused_files(index_dir()), std::vector<std::string>{});
}

enum class Damage { kTruncated, kZeroed, kFlipped };

const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::kTruncated: return "truncated";
    case Damage::kZeroed: return "zeroed";
    case Damage::kFlipped: return "flipped";
  }
  return "";
}

// Damages `file` in place; false when there is nothing to damage.
bool damage_file(const fs::path& file, Damage damage) {
  std::string bytes = read_file(file);
  if (bytes.empty()) return false;
  switch (damage) {
    case Damage::kTruncated: bytes.resize(bytes.size() / 2); break;
    case Damage::kZeroed: std::fill(bytes.begin(), bytes.end(), '\0'); break;
    case Damage::kFlipped: bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04); break;
  }
  write_file(file, bytes);
  return true;
}

class DamageTest : public HealTest, public testing::WithParamInterface<Damage> {};

// Every file of a built index (two segments, one of them with deletes)
// truncated, zeroed or with one bit flipped: a rebuild leaves an index equal
// to a clean build of the folder. So does the next update with a changed
// file where the damage makes a file unreadable (a bit flipped in the
// middle of a file is found by the rebuild's checksums only).
TEST_P(DamageTest, EveryDamagedFileIsHealedToACleanBuild) {
  const Damage damage = GetParam();
  add("a.txt", "alpha words");
  add("b.md", "# bravo\n\ncharlie text", 1'700'000'000);
  add("c.txt", "中文分词的测试文本");
  ASSERT_EQ(build(), "SPPPD");
  add("a.txt", "alpha words changed");
  ASSERT_EQ(build(), "SPD");
  const std::vector<std::string> clean = clean_build_contents(folder_);
  ASSERT_EQ(index_contents(index_dir()), clean);
  const auto change_b = [&](bool changed) {
    if (changed) {
      add("b.md", "# bravo\n\ncharlie text, updated", 1'700'000'100);
    } else {
      add("b.md", "# bravo\n\ncharlie text", 1'700'000'000);
    }
  };
  change_b(true);
  const std::vector<std::string> clean_changed = clean_build_contents(folder_);
  change_b(false);

  TempFolder pristine;
  fs::copy(index_dir(), pristine.path() / "index", fs::copy_options::recursive);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(index_dir())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 15u);  // two segments, a delete file and the index's own files
  const auto damaged_copy = [&](const std::string& name) {
    fs::remove_all(index_dir());
    fs::copy(pristine.path() / "index", index_dir(), fs::copy_options::recursive);
    return damage_file(index_dir() / name, damage);
  };
  size_t damaged = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (!damaged_copy(name)) continue;
    ++damaged;
    const std::string rebuilt = build(/*verify_index=*/true);
    ASSERT_FALSE(rebuilt.starts_with("error")) << rebuilt;
    EXPECT_EQ(index_contents(index_dir()), clean);
    if (damage == Damage::kFlipped) continue;
    damaged_copy(name);
    change_b(true);
    const std::string updated = build();
    change_b(false);
    ASSERT_FALSE(updated.starts_with("error")) << updated;
    EXPECT_EQ(index_contents(index_dir()), clean_changed);
  }
  // Every file but the empty lock files.
  EXPECT_EQ(damaged, names.size() - 2);
}

INSTANTIATE_TEST_SUITE_P(TruncatedZeroedFlipped, DamageTest,
                         testing::Values(Damage::kTruncated, Damage::kZeroed, Damage::kFlipped),
                         [](const testing::TestParamInfo<Damage>& info) { return damage_name(info.param); });

class StartUpCheckTest : public HealTest, public testing::WithParamInterface<Harm> {};

// The check at start reads what an update with nothing to do never opens:
// every file of a built index (two segments, one with deletes), harmed in
// any of these ways, is found damaged, although some of these damages let
// every search answer without an error (a zeroed stretch of a term
// dictionary, a few flipped bits in a postings file, a zeroed stretch of
// stored texts). The rebuild from scratch that follows leaves an index equal
// to a clean build of the folder.
TEST_P(StartUpCheckTest, EveryHarmedFileIsFoundAndTheRebuildHealsIt) {
  const Harm harm = GetParam();
  add("a.txt", "alpha words and more alpha words");
  add("b.md", "# bravo\n\ncharlie text", 1'700'000'000);
  add("c.txt", "中文分词的测试文本");
  for (int i = 0; i < 20; ++i) add("n" + std::to_string(i) + ".txt", "note " + std::to_string(i) + " delta echo");
  ASSERT_EQ(build(), "S" + std::string(23, 'P') + "D");
  add("a.txt", "alpha words changed");
  ASSERT_EQ(build(), "SPD");
  const std::vector<std::string> clean = clean_build_contents(folder_);
  ASSERT_EQ(index_contents(index_dir()), clean);
  const std::atomic<bool> go_on{false};
  const IndexCheck sound = check_index(index_dir(), go_on);
  ASSERT_EQ(sound.outcome, IndexCheck::Outcome::kSound) << sound.reason;

  TempFolder pristine;
  fs::copy(index_dir(), pristine.path() / "index", fs::copy_options::recursive);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(index_dir())) {
    const std::string name = entry.path().filename();
    // The folder's own records, not the index: an update reads and heals
    // the manifest by itself, and the registration serves the registry.
    if (name == kManifestFile || name == kRegistrationFile) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 13u);  // two segments, a delete file, meta.json, .managed.json, the lock files
  size_t harmed = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The engine's two JSON files carry no checksum: a few flipped bits can
    // leave them valid (another opstamp, another name in the file list)
    // without changing what a search finds.
    const bool plain_json = name == quillon::META_FILEPATH || name == quillon::MANAGED_FILEPATH;
    if (plain_json && harm == Harm::kEightBitsFlipped) continue;
    fs::remove_all(index_dir());
    fs::copy(pristine.path() / "index", index_dir(), fs::copy_options::recursive);
    if (!harm_file(index_dir() / name, harm)) continue;
    ++harmed;
    const IndexCheck checked = check_index(index_dir(), go_on);
    EXPECT_EQ(checked.outcome, IndexCheck::Outcome::kDamaged) << checked.reason;
  }
  // All but the empty lock files (and the JSON files for flipped bits).
  EXPECT_EQ(harmed, names.size() - (harm == Harm::kEightBitsFlipped ? 4 : 2));

  // The rebuild a damaged index gets, here of the last harmed copy.
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  ASSERT_TRUE(rebuild_index(folder_.native(), "docs", kId, data_, tx, false, "damaged").ok());
  std::string shape;
  for (auto e = rx.try_recv(); e.status == quillon::RecvStatus::kOk; e = rx.try_recv()) shape += "SPDFR"[e.value->index()];
  EXPECT_EQ(shape, "RS" + std::string(23, 'P') + "D");
  EXPECT_EQ(index_contents(index_dir()), clean);
  EXPECT_EQ(check_index(index_dir(), go_on).outcome, IndexCheck::Outcome::kSound);
}

INSTANTIATE_TEST_SUITE_P(Harms, StartUpCheckTest,
                         testing::Values(Harm::kZeroedTenth, Harm::kGarbage, Harm::kEightBitsFlipped, Harm::kTruncated,
                                         Harm::kDeleted),
                         [](const testing::TestParamInfo<Harm>& info) { return harm_name(info.param); });

// A manifest that cannot be read is damage too; a stop is answered at once,
// before any file is read.
TEST_F(HealTest, TheCheckFindsAnUnreadableManifestAndStopsWhenAsked) {
  add("a.txt", "alpha");
  ASSERT_EQ(build(), "SPD");
  std::atomic<bool> stop{false};
  EXPECT_EQ(check_index(index_dir(), stop).outcome, IndexCheck::Outcome::kSound);
  stop = true;
  EXPECT_EQ(check_index(index_dir(), stop).outcome, IndexCheck::Outcome::kStopped);
  stop = false;
  write_file(index_dir() / kManifestFile, "{\"format_version\": ");
  const IndexCheck checked = check_index(index_dir(), stop);
  EXPECT_EQ(checked.outcome, IndexCheck::Outcome::kDamaged);
  EXPECT_NE(checked.reason.find("manifest.json"), std::string::npos) << checked.reason;
  // A pipe in its place is not waited on.
  fs::remove(index_dir() / kManifestFile);
  ASSERT_EQ(::mkfifo((index_dir() / kManifestFile).c_str(), 0600), 0);
  EXPECT_EQ(check_index(index_dir(), stop).outcome, IndexCheck::Outcome::kDamaged);
}

// Every build leaves the folder's registration in place (a rebuild from
// scratch clears the folder first), keeping the index's creation time.
TEST_F(HealTest, BuildsKeepTheFoldersRegistration) {
  add("a.txt", "alpha");
  ASSERT_EQ(build(), "SPD");
  const auto registration = [&] { return parse_registration(read_file(index_dir() / kRegistrationFile)); };
  ASSERT_TRUE(registration().ok());
  EXPECT_EQ(registration()->id, kId);
  EXPECT_EQ(registration()->name, "docs");
  EXPECT_EQ(registration()->folder_path, folder_.string());
  const uint64_t created = registration()->created_at;
  // An update with nothing to do puts right a registration that is not the
  // index's (one of an older version of the program, say).
  IndexInfo stale = *registration();
  stale.name = "old name";
  write_file(index_dir() / kRegistrationFile, serialize_registration(stale));
  ASSERT_EQ(build(), "SD");
  ASSERT_TRUE(registration().ok());
  EXPECT_EQ(registration()->name, "docs");
  EXPECT_EQ(registration()->created_at, created);
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  ASSERT_TRUE(rebuild_index(folder_.native(), "docs", kId, data_, tx, false, "damaged").ok());
  ASSERT_TRUE(registration().ok());
  EXPECT_EQ(registration()->created_at, created);
}

}  // namespace
}  // namespace nimbat::indexer
