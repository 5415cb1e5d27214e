#include "src/indexer/index_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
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

  manager->indexes()[std::string(kId2)] = entry(kId2);
  ASSERT_TRUE(manager->save().ok());
  auto back = IndexManager::load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->indexes(), manager->indexes());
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

TEST_F(IndexManagerTest, UnparsableRegistryIsSetAsideAndStartsEmpty) {
  const std::string valid_entry = indexer::serialize_registry({{std::string(kId1), entry(kId1)}});
  const std::string body = valid_entry.substr(1, valid_entry.size() - 2);  // without the outer braces
  auto without = [&](std::string_view line) {
    std::string text = valid_entry;
    const size_t at = text.find(line);
    text.erase(at, line.size());
    return text;
  };
  const std::vector<std::string> cases = {
      "",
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
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    write_file(registry(), text);
    LogCapture log;
    auto manager = IndexManager::load();
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(manager->indexes().empty());
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_FALSE(std::filesystem::exists(registry()));
    const auto warnings = log.messages(LogLevel::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos);
  }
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

TEST_F(IndexManagerTest, UnreadableRegistryFailsAndIsKept) {
  std::filesystem::create_directories(data_dir());
  write_file(registry(), "{\"\xff\": 1}");
  auto manager = IndexManager::load();
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(registry()), "{\"\xff\": 1}");

  std::filesystem::remove(registry());
  std::filesystem::create_directory(registry());
  EXPECT_FALSE(IndexManager::load().ok());

  // A data directory that cannot be created.
  std::filesystem::remove_all(data_dir());
  write_file(data_dir(), "a file");
  EXPECT_FALSE(IndexManager::load().ok());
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
