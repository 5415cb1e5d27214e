// Chinese and mixed Chinese-English queries over real Chinese text: eleven
// manual pages of Debian's manpages-zh rendered to text (testdata/zh_man).
// The expected files of each query were checked by hand against the pages
// (which of them hold the words, and for phrases the words side by side).
#include <gtest/gtest.h>

#include <set>

#include "engine/common/testing/test_util.h"
#include "engine/common/utf8.h"
#include "src/searcher/search.h"
#include "src/searcher/search_test_util.h"

namespace nimbat::searcher {
namespace {

using Files = std::set<std::string>;

TEST(ChineseSearchTest, QueriesFindWhatAReaderExpects) {
  quillon::testing_util::TempFolder dir;
  const IndexInfo info = testing_util::build_folder_index(NIMBAT_ZH_MAN_DIR, dir.path() / "index", "zh");
  ReaderCache cache;
  const std::atomic<bool> running{false};

  struct Case {
    std::string query;
    Files expected;
    // A word every snippet shows.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"压缩", {"gzip"}, "压缩"},
      // One word of the dictionary's, found as a phrase of its parts.
      {"复制文件", {"cp"}, ""},
      {"删除", {"cp", "gzip", "ifconfig", "rm"}, "删除"},
      {"磁盘", {"du", "fdisk"}, "磁盘"},
      {"网络接口", {"ifconfig"}, ""},
      // Both words, anywhere in the page.
      {"日期 时间", {"date", "gzip"}, ""},
      {"正则表达式", {"grep"}, ""},
      {"符号链接", {"chown", "cp", "du"}, ""},
      {"递归", {"chmod", "chown", "cp", "grep", "gzip", "rm"}, "递归"},
      {"硬盘 分区表", {"fdisk"}, ""},
      {"\"压缩文件\"", {"gzip"}, ""},
      {"标准输入", {"du", "grep", "gzip", "rm"}, ""},
      // Mixed Chinese and English.
      {"gzip 压缩", {"gzip"}, ""},
      {"chmod 权限", {"chmod"}, ""},
      {"Linux 分区", {"fdisk"}, ""},
      {"grep 正则表达式", {"grep"}, ""},
      // Operators.
      {"分区 OR 网络接口", {"fdisk", "ifconfig"}, ""},
      {"时间 -date", {"cp", "grep", "rm"}, "时间"},
      {"用户 OR 组",
       {"chmod", "chown", "cp", "date", "du", "fdisk", "grep", "gzip", "ifconfig", "mkdir", "rm"},
       ""},
      // The pages say 模式 (mode), not 权限 (permission).
      {"mkdir 权限", {}, ""},
  };
  for (const Case& c : cases) {
    const auto outcome = search({info}, c.query, {}, false, 0, 50, cache, running);
    ASSERT_TRUE(outcome.ok()) << c.query << ": " << outcome.error();
    Files found;
    for (const SearchHit& hit : outcome->hits) {
      found.insert(hit.filename.substr(0, hit.filename.size() - 4));
      EXPECT_FALSE(hit.snippet.empty()) << c.query << " " << hit.filename;
      EXPECT_TRUE(quillon::is_valid_utf8(hit.snippet)) << c.query << " " << hit.filename;
      EXPECT_LE(hit.snippet.size(), 160u + 2 + 6) << c.query << " " << hit.filename;
      if (!c.shown.empty()) {
        EXPECT_NE(hit.snippet.find(c.shown), std::string::npos) << c.query << " " << hit.filename << ": "
                                                                 << hit.snippet;
      }
    }
    EXPECT_EQ(found, c.expected) << c.query;
    EXPECT_EQ(outcome->total, c.expected.size()) << c.query;
  }
}

}  // namespace
}  // namespace nimbat::searcher
