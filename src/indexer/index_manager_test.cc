#include "src/indexer/index_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "src/indexer/manifest.h"
#include "src/main/testing_log_capture.h"

namespace nimbat {
namespace {

using quillon::testing_util::EnvScope;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

constexpr std::string_view kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class IndexManagerTest : public testing::Test {
 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "Korvane"; }
  std::filesystem::path registry() const { return data_dir() / "indexes.json"; }

  IndexInfo entry(std::string_view id) const {
    IndexInfo info;
    info.id = std::string(id);
    info.name = "文档";
    info.folder_path = "/home/u/文档/a\\b";
    info.index_path = (data_dir() / "indices" / id).string();
    info.file_count = 3;
    info.created_at = 1700000000;
    info.updated_at = 1700000100;
    info.size_bytes = 4096;
    return info;
  }

  std::filesystem::path registry_copy() const { return data_dir() / "indexes.json.bak"; }
  std::filesystem::path index_dir(std::string_view id) const { return data_dir() / "indices" / id; }

  // An index folder as a build leaves it, as far as the registry is
  // concerned: the registration of `info`, the engine's file list and a
  // manifest of `files` files.
  void make_index_folder(const IndexInfo& info, size_t files) const {
    std::filesystem::create_directories(index_dir(info.id));
    ASSERT_TRUE(indexer::record_registration(index_dir(info.id), info).ok());
    write_file(index_dir(info.id) / ".managed.json", "[]");
    indexer::IndexManifest manifest;
    for (size_t i = 0; i < files; ++i) manifest.files.insert_or_assign("/f/" + std::to_string(i), indexer::FileMeta{1, 2});
    ASSERT_TRUE(indexer::IndexManifest::save(manifest, index_dir(info.id) / "manifest.json").ok());
  }

  std::vector<std::filesystem::path> set_aside_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
      if (e.path().filename().string().starts_with("indexes.json.unreadable-")) out.push_back(e.path());
    }
    return out;
  }

  TempFolder dir_;
  EnvScope data_home_{"XDG_DATA_HOME", dir_.path().string()};
};

TEST_F(IndexManagerTest, GoldenFile) {
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(manager->data_dir(), data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  // Load never creates the registry; an empty one is written as "{}".
  EXPECT_FALSE(std::filesystem::exists(registry()));
  ASSERT_TRUE(manager->save().ok());
  EXPECT_EQ(read_file(registry()), "{}");
  EXPECT_EQ(read_file(registry_copy()), "{}");

  IndexInfo info = entry(kId1);
  info.name = "tab\there \x01 \"q\"";
  manager->indexes()[info.id] = info;
  ASSERT_TRUE(manager->save().ok());
  const std::string index_path = (data_dir() / "indices" / kId1).string();
  EXPECT_EQ(read_file(registry()),
            "{\n"
            "  \"0f8fad5b-d9cb-469f-a165-70867728950e\": {\n"
            "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"name\": \"tab\\there \\u0001 \\\"q\\\"\",\n"
            "    \"folder_path\": \"/home/u/文档/a\\\\b\",\n"
            "    \"index_path\": \"" + index_path + "\",\n"
            "    \"file_count\": 3,\n"
            "    \"created_at\": 1700000000,\n"
            "    \"updated_at\": 1700000100,\n"
            "    \"size_bytes\": 4096\n"
            "  }\n"
            "}");
  // Each save writes its copy too, byte for byte.
  EXPECT_EQ(read_file(registry_copy()), read_file(registry()));

  manager->indexes()[std::string(kId2)] = entry(kId2);
  ASSERT_TRUE(manager->save().ok());
  EXPECT_EQ(read_file(registry_copy()), read_file(registry()));
  auto back = IndexManager::load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->indexes(), manager->indexes());
  EXPECT_TRUE(back->read_cleanly());
  EXPECT_FALSE(back->recovery());
}

// What an index folder keeps of its registration: the four members that no
// file of the folder can tell, in the registry's layout; the bytes of a
// folder path that is not UTF-8 beside its shown form.
TEST_F(IndexManagerTest, RegistrationGoldenFile) {
  IndexInfo info = entry(kId1);
  EXPECT_EQ(indexer::serialize_registration(info),
            "{\n"
            "  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"name\": \"文档\",\n"
            "  \"folder_path\": \"/home/u/文档/a\\\\b\",\n"
            "  \"created_at\": 1700000000\n"
            "}");
  info.folder_path = "/mnt/\xB9\xFA 1";
  const std::string text = indexer::serialize_registration(info);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"name\": \"文档\",\n"
            "  \"folder_path\": \"/mnt/\xEF\xBF\xBD\xEF\xBF\xBD 1\",\n"
            "  \"folder_path_bytes\": \"/mnt/%B9%FA 1\",\n"
            "  \"created_at\": 1700000000\n"
            "}");
  auto back = indexer::parse_registration(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->id, info.id);
  EXPECT_EQ(back->name, info.name);
  EXPECT_EQ(back->folder_path, info.folder_path);
  EXPECT_EQ(back->created_at, info.created_at);
  for (const std::string& bad : std::vector<std::string>{"", "{}",
                                                         "{\"id\": \"x\", \"name\": \"n\", \"folder_path\": \"/f\"}",
                                                         text + "x", text.substr(0, text.size() - 1)}) {
    EXPECT_FALSE(indexer::parse_registration(bad).ok()) << bad;
  }

  // Written only when the folder does not hold that text already.
  std::filesystem::create_directories(index_dir(kId1));
  ASSERT_TRUE(indexer::record_registration(index_dir(kId1), info).ok());
  EXPECT_EQ(read_file(index_dir(kId1) / "registration.json"), text);
  const auto written = std::filesystem::last_write_time(index_dir(kId1) / "registration.json");
  std::filesystem::last_write_time(index_dir(kId1) / "registration.json", written - std::chrono::hours(1));
  ASSERT_TRUE(indexer::record_registration(index_dir(kId1), info).ok());
  EXPECT_EQ(std::filesystem::last_write_time(index_dir(kId1) / "registration.json"), written - std::chrono::hours(1));
}

TEST_F(IndexManagerTest, AFolderPathThatIsNotUtf8RoundTrips) {
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  IndexInfo info = entry(kId1);
  info.folder_path = "/mnt/\xB9\xFA\xBC\xD2 100%";  // GBK bytes, and a "%"
  info.name = "\xEF\xBF\xBD\xEF\xBF\xBD";
  manager->indexes()[info.id] = info;
  ASSERT_TRUE(manager->save().ok());
  const std::string index_path = (data_dir() / "indices" / kId1).string();
  // The file stays UTF-8: the path shown with U+FFFD, its bytes beside it.
  EXPECT_EQ(read_file(registry()),
            "{\n"
            "  \"0f8fad5b-d9cb-469f-a165-70867728950e\": {\n"
            "    \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"name\": \"\xEF\xBF\xBD\xEF\xBF\xBD\",\n"
            "    \"folder_path\": \"/mnt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD 100%\",\n"
            "    \"folder_path_bytes\": \"/mnt/%B9%FA%BC%D2 100%25\",\n"
            "    \"index_path\": \"" + index_path + "\",\n"
            "    \"file_count\": 3,\n"
            "    \"created_at\": 1700000000,\n"
            "    \"updated_at\": 1700000100,\n"
            "    \"size_bytes\": 4096\n"
            "  }\n"
            "}");
  manager->indexes()[std::string(kId2)] = entry(kId2);  // a UTF-8 path beside it
  ASSERT_TRUE(manager->save().ok());
  auto back = IndexManager::load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->indexes(), manager->indexes());
  EXPECT_EQ(read_file(registry()).find("folder_path_bytes", read_file(registry()).find(kId2)), std::string::npos);

  // Bytes that do not decode leave the shown path: the entry is kept, to be
  // deleted by the user, rather than dropped from the file.
  std::string text = read_file(registry());
  text.replace(text.find("%B9"), 3, "%Z9");
  write_file(registry(), text);
  auto damaged = IndexManager::load();
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged->indexes().at(std::string(kId1)).folder_path,
            "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD 100%");
  EXPECT_TRUE(set_aside_files().empty());
}

// A registry file that cannot be used, whatever the damage, is set aside as
// it was and its list comes back whole from the copy the last save wrote.
TEST_F(IndexManagerTest, AnUnusableRegistryIsSetAsideAndItsListRecovered) {
  const std::map<std::string, IndexInfo> saved = {{std::string(kId1), entry(kId1)}, {std::string(kId2), entry(kId2)}};
  const std::string valid = indexer::serialize_registry(saved);
  const std::string valid_entry = indexer::serialize_registry({{std::string(kId1), entry(kId1)}});
  const std::string body = valid_entry.substr(1, valid_entry.size() - 2);  // without the outer braces
  auto without = [&](std::string_view line) {
    std::string text = valid_entry;
    const size_t at = text.find(line);
    text.erase(at, line.size());
    return text;
  };
  std::string one_byte = valid;
  one_byte[valid.size() / 2] = '\0';
  const std::vector<std::string> cases = {
      "",                               // emptied
      valid.substr(0, valid.size() / 2),  // truncated
      one_byte,                          // one byte damaged
      "  \n\t",
      "[]",
      "null",
      "42",
      "{\"" + std::string(kId1) + "\": []}",
      without(",\n    \"size_bytes\": 4096"),  // a missing member
      "{" + body.substr(0, body.rfind('}')) + ", \"size_bytes\": 1}}",  // a repeated member
      std::string(valid_entry).replace(valid_entry.find("4096"), 4, "1.0"),
      std::string(valid_entry).replace(valid_entry.find("4096"), 4, "-1"),
      std::string(valid_entry).replace(valid_entry.find("4096"), 4, "18446744073709551616"),
      std::string(valid_entry).replace(valid_entry.find("\"文档\""), 8, "7"),
      valid_entry + " x",
      valid_entry.substr(0, valid_entry.size() - 1),
      // Not UTF-8: set aside like any other damage, never a crash.
      "{\"\xff\": 1}",
      std::string(valid).replace(valid.find("文档"), 6, "\xce\xc4\xb5\xb5"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(data_dir());
    {
      auto manager = IndexManager::load();
      ASSERT_TRUE(manager.ok());
      manager->indexes() = saved;
      ASSERT_TRUE(manager->save().ok());
    }
    write_file(registry(), text);
    LogCapture log;
    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->indexes(), saved);
    EXPECT_FALSE(manager->read_cleanly());
    ASSERT_TRUE(manager->recovery());
    EXPECT_EQ(manager->recovery()->recovered, 2u);
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(manager->recovery()->set_aside, aside[0]);
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_FALSE(std::filesystem::exists(registry()));
    const auto warnings = log.messages(LogLevel::kWarn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos);
    EXPECT_EQ(warnings[1], "索引列表已恢复: 2 个索引（副本中 2 个，索引目录中 0 个）");
    // Saved, the recovered list reads cleanly.
    ASSERT_TRUE(manager->save().ok());
    EXPECT_EQ(read_file(registry()), valid);
    auto again = IndexManager::load();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->read_cleanly());
  }
}

// What the copy does not have (it is damaged too, missing, or older than
// the last registration) comes from the registrations that the index
// folders keep; a folder that names no registration of its own stays on
// disk unlisted.
TEST_F(IndexManagerTest, IndexFoldersRecoverWhatTheCopyLacks) {
  constexpr std::string_view kId3 = "3b241101-e2bb-4255-8caf-4136c566a962";
  constexpr std::string_view kId4 = "e5b3a9c4-55d0-4f0e-9a6b-7d1c2f3e4a5b";
  IndexInfo first = entry(kId1);
  IndexInfo second = entry(kId2);
  second.folder_path = "/mnt/\xB9\xFA";  // not UTF-8
  second.created_at = 1600000000;
  enum class Copy { kMissing, kDamaged, kOlder };
  for (const Copy copy : {Copy::kMissing, Copy::kDamaged, Copy::kOlder}) {
    SCOPED_TRACE(static_cast<int>(copy));
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    make_index_folder(first, 3);
    make_index_folder(second, 0);
    std::filesystem::remove(index_dir(kId2) / "manifest.json");  // a first build cut short
    std::filesystem::create_directories(index_dir(kId3));         // no registration
    write_file(index_dir(kId3) / "meta.json", "{}");
    IndexInfo misnamed = entry(kId1);                               // another index's registration
    std::filesystem::create_directories(index_dir(kId4));
    write_file(index_dir(kId4) / "registration.json", indexer::serialize_registration(misnamed));
    switch (copy) {
      case Copy::kMissing: break;
      case Copy::kDamaged: write_file(registry_copy(), "{\"" + std::string(kId1)); break;
      case Copy::kOlder: write_file(registry_copy(), indexer::serialize_registry({{std::string(kId1), first}})); break;
    }
    write_file(registry(), "{\"" + std::string(kId1) + "\": {");

    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(manager->indexes().size(), 2u);
    const IndexInfo& one = manager->indexes().at(std::string(kId1));
    const IndexInfo& two = manager->indexes().at(std::string(kId2));
    if (copy == Copy::kOlder) {
      EXPECT_EQ(one, first);
    } else {
      EXPECT_EQ(one.name, first.name);
      EXPECT_EQ(one.folder_path, first.folder_path);
      EXPECT_EQ(one.index_path, index_dir(kId1).string());
      EXPECT_EQ(one.created_at, first.created_at);
      EXPECT_EQ(one.file_count, 3u);
      EXPECT_GT(one.updated_at, first.created_at);  // the manifest's last write
      EXPECT_GT(one.size_bytes, 0u);
    }
    EXPECT_EQ(two.folder_path, second.folder_path);
    EXPECT_EQ(two.index_path, index_dir(kId2).string());
    EXPECT_EQ(two.created_at, 1600000000u);
    EXPECT_EQ(two.updated_at, 1600000000u);
    EXPECT_EQ(two.file_count, 0u);
    ASSERT_TRUE(manager->recovery());
    EXPECT_EQ(manager->recovery()->recovered, 2u);
    // The two that nothing identifies are to be reported.
    std::vector<std::filesystem::path> unlisted = manager->recovery()->unlisted;
    std::sort(unlisted.begin(), unlisted.end());
    std::vector<std::filesystem::path> expected = {index_dir(kId3), index_dir(kId4)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(unlisted, expected);

    // Nothing is removed on the strength of a recovered list.
    manager->remove_unused_files();
    EXPECT_TRUE(std::filesystem::exists(index_dir(kId3) / "meta.json"));
    EXPECT_TRUE(std::filesystem::exists(index_dir(kId4)));
  }
}

// Whatever the registry file holds, an index folder that it does not name
// stays on disk: listed when its registration tells what it is, kept
// unlisted otherwise.
TEST_F(IndexManagerTest, NoListRemovesAFolderItDoesNotName) {
  constexpr std::string_view kStray = "3b241101-e2bb-4255-8caf-4136c566a962";
  struct Case {
    const char* name;
    std::function<void()> registry_file;
    bool names_id1;  // the entry of kId1, whose folder has no registration
  };
  const std::string one = indexer::serialize_registry({{std::string(kId1), entry(kId1)}});
  IndexInfo refused = entry(kId2);
  refused.index_path = "/home/u";
  const std::vector<Case> cases = {
      {"read cleanly", [&] { write_file(registry(), one); }, true},
      {"empty list", [&] { write_file(registry(), "{}"); }, false},
      {"missing", [] {}, false},
      {"damaged", [&] { write_file(registry(), one.substr(0, 20)); }, false},
      {"an entry refused",
       [&] {
         write_file(registry(), indexer::serialize_registry({{std::string(kId1), entry(kId1)}, {std::string(kId2), refused}}));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    IndexInfo stray = entry(kStray);
    stray.index_path = index_dir(kStray).string();
    make_index_folder(stray, 1);
    std::filesystem::create_directories(index_dir(kId1));
    c.registry_file();
    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    manager->remove_unused_files();
    EXPECT_TRUE(std::filesystem::exists(index_dir(kStray) / "manifest.json"));
    EXPECT_TRUE(std::filesystem::is_directory(index_dir(kId1)));
    EXPECT_TRUE(manager->indexes().contains(std::string(kStray)));
    EXPECT_EQ(manager->indexes().contains(std::string(kId1)), c.names_id1);
    ASSERT_TRUE(manager->recovery());
    EXPECT_EQ(manager->recovery()->unlisted,
              c.names_id1 ? std::vector<std::filesystem::path>{} : std::vector{index_dir(kId1)});
  }
}

// An index folder carrying the removal mark belongs to an index its user
// deleted: whichever list still names it, it is not listed, the lists are
// saved without it before its folder goes, and a folder half removed goes
// too.
TEST_F(IndexManagerTest, ADeletionCutShortIsFinishedAtTheNextStart) {
  struct Case {
    const char* name;
    bool registry_names;
    bool copy_names;
    bool half_removed;
  };
  const std::vector<Case> cases = {
      {"marked, both lists still name it", true, true, false},
      {"the registry written, its copy not", false, true, false},
      {"the registry damaged, its copy names it", false, true, false},
      {"removal stopped half-way", false, false, true},
  };
  const std::map<std::string, IndexInfo> both = {{std::string(kId1), entry(kId1)}, {std::string(kId2), entry(kId2)}};
  const std::map<std::string, IndexInfo> kept = {{std::string(kId2), entry(kId2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    make_index_folder(entry(kId1), 2);
    make_index_folder(entry(kId2), 2);
    ASSERT_TRUE(indexer::mark_removal(index_dir(kId1)).ok());
    EXPECT_EQ(read_file(index_dir(kId1) / "removal.mark"), "");
    if (c.half_removed) std::filesystem::remove(index_dir(kId1) / "manifest.json");
    write_file(registry(), indexer::serialize_registry(c.registry_names ? both : kept));
    write_file(registry_copy(), indexer::serialize_registry(c.copy_names ? both : kept));
    if (std::string_view(c.name).find("damaged") != std::string_view::npos) write_file(registry(), "{");

    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->indexes(), kept);
    EXPECT_TRUE(std::filesystem::exists(index_dir(kId1)));  // load removes nothing
    manager->remove_unused_files();
    EXPECT_FALSE(std::filesystem::exists(index_dir(kId1)));
    EXPECT_TRUE(std::filesystem::exists(index_dir(kId2) / "manifest.json"));
    EXPECT_EQ(read_file(registry()), indexer::serialize_registry(kept));
    EXPECT_EQ(read_file(registry_copy()), indexer::serialize_registry(kept));

    auto again = IndexManager::load();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->indexes(), kept);
    EXPECT_FALSE(again->recovery());
  }
}

// A repair brings back every index the copy names, one whose folder is
// gone too (registered and never built, or its files removed by hand), but
// not one whose deletion was cut short: the repaired list names at least
// what the copy named before a save replaces the copy with it.
TEST_F(IndexManagerTest, ARepairedListNamesWhatTheCopyNamedBeforeTheCopyFollowsIt) {
  constexpr std::string_view kId3 = "3b241101-e2bb-4255-8caf-4136c566a962";
  constexpr std::string_view kId4 = "e5b3a9c4-55d0-4f0e-9a6b-7d1c2f3e4a5b";
  std::filesystem::create_directories(data_dir());
  make_index_folder(entry(kId1), 1);
  make_index_folder(entry(kId2), 1);
  make_index_folder(entry(kId4), 1);
  write_file(data_dir() / "indices" / kId4 / indexer::kRemovalMark, "");
  // The copy also names kId3, whose folder is not there, and kId4, whose
  // deletion was cut short.
  const std::map<std::string, IndexInfo> copy = {{std::string(kId1), entry(kId1)},
                                                 {std::string(kId2), entry(kId2)},
                                                 {std::string(kId3), entry(kId3)},
                                                 {std::string(kId4), entry(kId4)}};
  write_file(registry_copy(), indexer::serialize_registry(copy));
  write_file(registry(), indexer::serialize_registry({{std::string(kId1), entry(kId1)}}));

  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  const std::map<std::string, IndexInfo> repaired = {
      {std::string(kId1), entry(kId1)}, {std::string(kId2), entry(kId2)}, {std::string(kId3), entry(kId3)}};
  EXPECT_EQ(manager->indexes(), repaired);
  ASSERT_TRUE(manager->recovery());
  EXPECT_FALSE(manager->recovery()->whole_list);
  EXPECT_EQ(manager->recovery()->recovered, 2u);
  manager->remove_unused_files();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indices" / kId4));
  EXPECT_EQ(read_file(registry()), indexer::serialize_registry(repaired));
  EXPECT_EQ(read_file(registry_copy()), indexer::serialize_registry(repaired));

  // The next start reads the repaired list as it is.
  manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  EXPECT_FALSE(manager->recovery());
  EXPECT_EQ(manager->indexes(), repaired);
}

// A first start has nothing to recover and nothing to tell.
TEST_F(IndexManagerTest, AFirstStartRecoversNothing) {
  LogCapture log;
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  EXPECT_TRUE(manager->indexes().empty());
  EXPECT_FALSE(manager->recovery());
  EXPECT_TRUE(log.messages(LogLevel::kWarn).empty());
}

TEST_F(IndexManagerTest, AcceptedVariations) {
  std::filesystem::create_directories(data_dir());
  IndexInfo first = entry(kId1);
  first.name = "first";
  // Any member order, an extra member, white space; a repeated id keeps the
  // later entry.
  const std::string path = (data_dir() / "indices" / kId1).string();
  write_file(registry(), "\r\n{\"" + std::string(kId1) + "\": {\"size_bytes\": 1, \"name\": \"first\", \"extra\": [1, {}],"
                         "\"id\": \"" + std::string(kId1) + "\", \"folder_path\": \"/f\", \"index_path\": \"" + path +
                         "\", \"file_count\": 0, \"created_at\": 5, \"updated_at\": 6},\n \"" + std::string(kId1) +
                         "\": {\"id\": \"" + std::string(kId1) + "\", \"name\": \"second\", \"folder_path\": \"/g\","
                         "\"index_path\": \"" + path + "\", \"file_count\": 1, \"created_at\": 7, \"updated_at\": 8,"
                         "\"size_bytes\": 9, \"ninth\": null} }\t");
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  ASSERT_EQ(manager->indexes().size(), 1u);
  EXPECT_EQ(manager->indexes().at(std::string(kId1)).name, "second");
  EXPECT_EQ(manager->indexes().at(std::string(kId1)).size_bytes, 9u);
  EXPECT_TRUE(set_aside_files().empty());
  ASSERT_TRUE(manager->save().ok());
  EXPECT_EQ(read_file(registry()).find("ninth"), std::string::npos);
}

TEST_F(IndexManagerTest, EntriesThatCouldAimADeleteElsewhereAreRefused) {
  std::filesystem::create_directories(data_dir());
  struct Case {
    std::string key;
    IndexInfo info;
  };
  auto with_path = [&](std::string_view id, std::string path) {
    IndexInfo info = entry(id);
    info.index_path = std::move(path);
    return info;
  };
  IndexInfo other_id = entry(kId2);
  other_id.id = std::string(kId1);
  const std::vector<Case> refused = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", entry("0F8FAD5B-D9CB-469F-A165-70867728950E")},  // upper case
      {"0f8fad5b-d9cb-169f-a165-70867728950e", entry("0f8fad5b-d9cb-169f-a165-70867728950e")},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", entry("0f8fad5b-d9cb-469f-c165-70867728950e")},  // wrong variant
      {"..", entry("..")},
      {std::string(kId2), other_id},  // member id differs from the key
      {std::string(kId2), with_path(kId2, "/home/u")},
      {std::string(kId2), with_path(kId2, (data_dir() / "indices" / kId2 / ".." / "..").string())},
      {std::string(kId2), with_path(kId2, (data_dir() / "indices" / kId1).string())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key + " " + c.info.index_path);
    std::map<std::string, IndexInfo> stored{{c.key, c.info}, {std::string(kId1), entry(kId1)}};
    if (c.key == kId1) stored.erase(std::string(kId1));
    write_file(registry(), indexer::serialize_registry(stored));
    LogCapture log;
    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->indexes().count(c.key), 0u);
    EXPECT_EQ(log.messages(LogLevel::kWarn).size(), 1u);
    if (c.key != kId1) {
      EXPECT_EQ(manager->indexes().count(std::string(kId1)), 1u);
    }
  }
  // A path spelled with a redundant "./" still names the same folder.
  write_file(registry(), indexer::serialize_registry(
                             {{std::string(kId2), with_path(kId2, (data_dir() / "." / "indices" / kId2).string())}}));
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(manager->indexes().size(), 1u);
}

// A registry file that cannot be read at all is a damaged one: set aside,
// its list recovered from the copy. Only a data directory that cannot be
// made fails the load.
TEST_F(IndexManagerTest, AnUnreadableRegistryIsRecoveredFrom) {
  const std::map<std::string, IndexInfo> saved = {{std::string(kId1), entry(kId1)}, {std::string(kId2), entry(kId2)}};
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"a folder in its place",
       [&] {
         std::filesystem::remove(registry());
         std::filesystem::create_directories(registry() / "inner");
       }},
      {"no permission to read", [] { IndexManager::fail_next_registry_read_for_testing(EACCES); }},
      {"an I/O error", [] { IndexManager::fail_next_registry_read_for_testing(EIO); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    write_file(registry(), indexer::serialize_registry(saved));
    write_file(registry_copy(), indexer::serialize_registry(saved));
    c.spoil();
    LogCapture log;
    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->indexes(), saved);
    ASSERT_TRUE(manager->recovery());
    EXPECT_TRUE(manager->recovery()->whole_list);
    EXPECT_EQ(manager->recovery()->recovered, 2u);
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(manager->recovery()->set_aside, aside[0]);
    EXPECT_FALSE(std::filesystem::exists(registry()));
    EXPECT_EQ(log.messages(LogLevel::kWarn).size(), 2u);
    ASSERT_TRUE(manager->save().ok());
    auto again = IndexManager::load();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->read_cleanly());
    EXPECT_FALSE(again->recovery());
  }

  // A data directory that cannot be created.
  std::filesystem::remove_all(data_dir());
  write_file(data_dir(), "a file");
  EXPECT_FALSE(IndexManager::load().ok());
}

// Sets FS_IMMUTABLE_FL on `path` (it can then be neither renamed nor, for
// a folder, given new files); false where the file system or the user may
// not.
bool make_immutable(const std::filesystem::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A damaged registry that cannot be renamed aside is copied aside; one that
// cannot be set aside at all is a logged error, never a crash, and is never
// replaced by a save of the empty registry.
TEST_F(IndexManagerTest, ASetAsideThatFailsIsLoggedAndTheFileKept) {
  std::filesystem::create_directories(data_dir());
  const std::string damaged = "{\"\xff\": 1}";
  write_file(registry(), damaged);
  if (!make_immutable(registry(), true)) GTEST_SKIP() << "no immutable files here";
  {
    LogCapture log;
    auto manager = IndexManager::load();
    make_immutable(registry(), false);
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(manager->indexes().empty());
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged);
    EXPECT_EQ(log.messages(LogLevel::kWarn).size(), 2u);  // set aside; the (empty) list recovered
    // The copy exists: the registry may be replaced.
    EXPECT_TRUE(manager->save().ok());
    std::filesystem::remove(aside[0]);
  }
  write_file(registry(), damaged);
  ASSERT_TRUE(make_immutable(data_dir(), true));
  LogCapture log;
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  EXPECT_TRUE(manager->indexes().empty());
  EXPECT_EQ(log.messages(LogLevel::kError).size(), 1u);
  EXPECT_FALSE(manager->save().ok());
  make_immutable(data_dir(), false);
  EXPECT_FALSE(manager->save().ok());
  EXPECT_EQ(read_file(registry()), damaged);
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(IndexManagerTest, FailedSaveIsReported) {
  auto manager = IndexManager::load();
  ASSERT_TRUE(manager.ok());
  std::filesystem::create_directories(registry() / "blocker");
  EXPECT_FALSE(manager->save().ok());
}

TEST_F(IndexManagerTest, ForBuiltIndex) {
  const auto index_dir = data_dir() / "indices" / kId1;
  std::filesystem::create_directories(index_dir / "sub" / "deeper");
  write_file(index_dir / "meta.json", std::string(100, 'm'));
  write_file(index_dir / "sub" / "a.idx", std::string(20, 'a'));
  write_file(index_dir / "sub" / "deeper" / "b.pos", std::string(3, 'b'));
  std::filesystem::create_symlink(index_dir / "meta.json", index_dir / "link");

  // No registry yet: created_at is now.
  IndexInfo fresh = IndexInfo::for_built_index(std::string(kId1), "docs", "/f", index_dir, 7);
  EXPECT_EQ(fresh.size_bytes, 123u);
  EXPECT_EQ(fresh.created_at, fresh.updated_at);
  EXPECT_GT(fresh.updated_at, 1700000000u);
  EXPECT_EQ(fresh.index_path, index_dir.string());
  EXPECT_EQ(fresh.file_count, 7u);

  // A stored entry keeps its creation time.
  write_file(registry(), indexer::serialize_registry({{std::string(kId1), entry(kId1)}}));
  IndexInfo again = IndexInfo::for_built_index(std::string(kId1), "docs", "/f", index_dir, 7);
  EXPECT_EQ(again.created_at, 1700000000u);
  IndexInfo other = IndexInfo::for_built_index(std::string(kId2), "x", "/x", data_dir() / "none", 0);
  EXPECT_EQ(other.created_at, other.updated_at);
  EXPECT_EQ(other.size_bytes, 0u);

  // An unparsable registry gives a new time and is left where it is.
  write_file(registry(), "not json");
  IndexInfo broken = IndexInfo::for_built_index(std::string(kId1), "docs", "/f", index_dir, 7);
  EXPECT_EQ(broken.created_at, broken.updated_at);
  EXPECT_EQ(read_file(registry()), "not json");

  // Then the index folder's registration keeps the time, if it is its own.
  ASSERT_TRUE(indexer::record_registration(index_dir, entry(kId1)).ok());
  EXPECT_EQ(IndexInfo::for_built_index(std::string(kId1), "docs", "/f", index_dir, 7).created_at, 1700000000u);
  IndexInfo other_folder = IndexInfo::for_built_index(std::string(kId2), "x", "/x", index_dir, 0);
  EXPECT_EQ(other_folder.created_at, other_folder.updated_at);
}

TEST(Uuid4Test, Recognises) {
  EXPECT_TRUE(indexer::is_version4_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  EXPECT_TRUE(indexer::is_version4_uuid("00000000-0000-4000-b000-000000000000"));
  for (std::string_view bad : {"", "7c9e6679742540de944be07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae",
                               "7c9e6679-7425-40de-944b-e07fc1f90ae7 ", "7c9e6679_7425_40de_944b_e07fc1f90ae7",
                               "7c9e6679-7425-50de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-744b-e07fc1f90ae7",
                               "7c9e6679-7425-40de-944b-e07fc1f90aeg"}) {
    EXPECT_FALSE(indexer::is_version4_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbat
