/*
 * Tests the config reader and writer from the outside: the exact default text, the creation of an
 * absent file, the documents accepted and refused, and a save followed by a load. The tests that
 * touch the disk work in a temporary folder of their own. Wide sets of inputs are tables of cases,
 * run in a loop that traces the case at hand, so a failure shows which input caused it.
 */
#include "src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"

namespace nimbat {
namespace {

using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

// Spelled out by hand and not built from the serializer, so that a change in the written format
// fails the tests. The two empty lines count towards the nine.
constexpr std::string_view kDefaultText =
    "[log]\n"
    "level = \"info\"\n"
    "file = \"nimbat.log\"\n"
    "\n"
    "[filter]\n"
    "filter_dev_dir = false\n"
    "\n"
    "[refresh]\n"
    "startup = true\n";

TEST(ConfigTest, DefaultFileHasItsNineLines) {
  EXPECT_EQ(config::serialize_config(AppConfig::defaults()), kDefaultText);
}

TEST(ConfigTest, MissingFileIsCreatedWithDefaults) {
  TempFolder dir;
  const auto file = dir.path() / "app_config.toml";
  testing::internal::CaptureStdout();
  auto loaded = config::load_config_from(file);
  // Taken before the assertions, so the capture has ended even when ASSERT_TRUE leaves the test
  // early.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(out, "Created default configuration file: " + file.string() + "\n");
  // The file must hold the text itself; the checks after it are on the config that was read back
  // from it.
  EXPECT_EQ(read_file(file), kDefaultText);
  EXPECT_EQ(loaded->log.level, "info");
  EXPECT_EQ(loaded->log.file, "nimbat.log");
  EXPECT_FALSE(loaded->filter.filter_dev_dir);
  EXPECT_TRUE(loaded->refresh.startup);

  // The second start reads the file and prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(config::load_config_from(file).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// After each failure the content is compared with what was written before, which proves that the
// defaults did not take its place.
TEST(ConfigTest, FailuresOtherThanAMissingFileNeverReplaceTheFile) {
  TempFolder dir;
  const auto file = dir.path() / "app_config.toml";
  struct Case {
    std::string name;
    std::string content;
    std::string error_part;
  };
  // The cases fail at three successive stages: the encoding check, the TOML parser and the mapping
  // onto fields. The UTF-16 text needs its explicit length of 12 (two bytes of byte order mark and
  // five characters of two bytes), because a plain literal would stop at the first zero byte.
  const std::vector<Case> cases = {
      {"utf16", std::string("\xff\xfe[\0l\0o\0g\0]\0", 12), "valid UTF-8"},
      {"syntax", "[log\nlevel = 1\n", "line 1"},
      {"mapping", "[log]\nlevel = \"debug\"\n", "missing field `file`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    auto loaded = config::load_config_from(file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos) << loaded.error().message;
    EXPECT_EQ(read_file(file), c.content);
  }

  // A path that cannot be inspected (its parent is a file) is reported, not
  // answered by creating anything.
  write_file(dir.path() / "plain", "x");
  testing::internal::CaptureStdout();
  // Here stat fails with ENOTDIR, not ENOENT, so the branch that creates the defaults must not be
  // taken; the empty output confirms it.
  auto through_file = config::load_config_from(dir.path() / "plain" / "app_config.toml");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(through_file.ok());
  EXPECT_NE(through_file.error().message.find("Not a directory"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");

  // A folder in the file's place fails at the read step.
  std::filesystem::create_directory(dir.path() / "folder.toml");
  // stat succeeds on a folder, so nothing is created and the error comes from reading it.
  auto folder = config::load_config_from(dir.path() / "folder.toml");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message.find("Is a directory"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder.toml"));
}

TEST(ConfigTest, AcceptedDocuments) {
  struct Case {
    std::string text;
    std::string level;
    std::string file;
    bool filter_dev_dir;
    bool startup;
  };
  // Beyond the plain form these cover empty optional tables, which keep the defaults, keys and
  // sections in another order, unknown keys at both levels, and records given as arrays or inline
  // tables. In the array case with three elements the 7 has no field and is skipped, and the empty
  // `filter` array is fine because its only field is optional.
  const std::vector<Case> cases = {
      {std::string(kDefaultText), "info", "nimbat.log", false, true},
      {"[log]\nlevel = \"warn\"\nfile = \"a.log\"\n", "warn", "a.log", false, true},
      {"[log]\nlevel = \"x\"\nfile = \"\"\n[refresh]\n[filter]\n", "x", "", false, true},
      {"[log]\nfile = 'f'\nlevel = \"debug\"\n[filter]\nfilter_dev_dir = true\n[refresh]\nstartup = false\n", "debug",
       "f", true, false},
      {"top = 1\n[log]\nlevel = \"info\"\nfile = \"f\"\nextra = [1, 2]\n[other]\nx = 'y'\n", "info", "f", false, true},
      {"log = [\"debug\", \"my.log\"]\n", "debug", "my.log", false, true},
      {"log = [\"debug\", \"my.log\", 7]\nfilter = []\nrefresh = [false]\n", "debug", "my.log", false, false},
      {"log = { level = \"error\", file = \"e\" }\nfilter = { filter_dev_dir = true }\n", "error", "e", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = config::parse_config(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->log.level, c.level);
    EXPECT_EQ(parsed->log.file, c.file);
    EXPECT_EQ(parsed->filter.filter_dev_dir, c.filter_dev_dir);
    EXPECT_EQ(parsed->refresh.startup, c.startup);
  }
}

TEST(ConfigTest, MappingErrors) {
  const std::string log = "[log]\nlevel = \"info\"\nfile = \"f\"\n";
  struct Case {
    std::string text;
    std::string message;  // the error starts with this
  };
  // Field names are case-sensitive: with `Level` and `FILE` both fields are missing, and `level`
  // is named since it comes first in the field list. The last three cases put the faulty section
  // above the log table, which itself is valid.
  const std::vector<Case> cases = {
      {"", "missing field `log`"},
      {"[filter]\nfilter_dev_dir = true\n", "missing field `log`"},
      {"[log]\nlevel = \"info\"\n", "missing field `file`"},
      {"[log]\nfile = \"f\"\n", "missing field `level`"},
      {"[log]\nLevel = \"info\"\nFILE = \"f\"\n", "missing field `level`"},
      {"[log]\nlevel = \"info\"\nFILE = \"f\"\n", "missing field `file`"},
      {"log = []\n", "invalid length 0, expected struct Log with 2 elements"},
      {"log = [\"debug\"]\n", "invalid length 1, expected struct Log with 2 elements"},
      {"[log]\nlevel = 3\nfile = \"f\"\n", "invalid type: integer `3`, expected a string"},
      {"[log]\nlevel = \"info\"\nfile = true\n", "invalid type: boolean `true`, expected a string"},
      {"log = [\"a\", 5]\n", "invalid type: integer `5`, expected a string"},
      {log + "[refresh]\nstartup = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {log + "[filter]\nfilter_dev_dir = 1.5\n", "invalid type: floating point `1.5`, expected a boolean"},
      {"log = \"x\"\n", "invalid type: string \"x\", expected struct Log"},
      {"log = 1\n", "invalid type: integer `1`, expected struct Log"},
      {log + "[filter.x]\n", ""},  // a sub-table is an unknown key: accepted
      {"filter = 1\n" + log, "invalid type: integer `1`, expected struct FilterConfig"},
      {"refresh = true\n" + log, "invalid type: boolean `true`, expected struct RefreshConfig"},
      {"refresh = [\"x\"]\n" + log, "invalid type: string \"x\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = config::parse_config(c.text);
    // An empty message marks a document that must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.ok());
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    // Only the start is compared, because a position follows the message when it is known.
    EXPECT_EQ(parsed.error().message.substr(0, c.message.size()), c.message) << parsed.error().message;
  }
}

TEST(ConfigTest, ErrorsNameThePositionOfTheValue) {
  auto parsed = config::parse_config("[log]\nlevel = \"info\"\nfile = \"f\"\n\n[refresh]\nstartup = \"yes\"\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "invalid type: string \"yes\", expected a boolean at line 6 column 11");
  // Two wrong values: the first in the document is reported.
  auto both = config::parse_config("[log]\nfile = 1\nlevel = 2\n");
  ASSERT_FALSE(both.ok());
  // The first 41 characters reach past the number, and that tells the two apart: `file` holds 1
  // and `level` holds 2.
  EXPECT_EQ(both.error().message.substr(0, 41), "invalid type: integer `1`, expected a str");
}

TEST(ConfigTest, SavedConfigReadsBackAndEscapesTexts) {
  TempFolder dir;
  const auto file = dir.path() / "app_config.toml";
  AppConfig config = AppConfig::defaults();
  config.log.level = "debug";
  // Holds a quote, a backslash and a tab, which have to be escaped, and characters outside ASCII,
  // which are written as they are.
  config.log.file = "we\"ird\\name\t日志";
  config.filter.filter_dev_dir = true;
  ASSERT_TRUE(config::save_config(config, file).ok());
  auto loaded = config::load_config_from(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->log.level, "debug");
  EXPECT_EQ(loaded->log.file, config.log.file);
  EXPECT_TRUE(loaded->filter.filter_dev_dir);
  EXPECT_TRUE(loaded->refresh.startup);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace nimbat
