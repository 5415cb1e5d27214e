#include "src/indexer/extraction_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"
#include "src/main/pdf_library.h"
#include "src/zhextractor/pdf_helper.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

TEST(ExtractionDeadlineTest, FloorPlusOneSecondPerRateOfBytes) {
  const ExtractionDeadlineRule rule{std::chrono::seconds(30), 512 << 10};
  EXPECT_EQ(rule.for_size(0), std::chrono::seconds(30));
  EXPECT_EQ(rule.for_size(512 << 10), std::chrono::seconds(31));
  EXPECT_EQ(rule.for_size(256 << 10), std::chrono::milliseconds(30'500));
  EXPECT_EQ(rule.for_size(uint64_t{200} << 20), std::chrono::seconds(430));
}

// Regression: up to 2 × threads texts waited ahead of the build whatever
// their size (twelve texts of up to 256 MiB). Now the files being extracted,
// the texts waiting and the documents the writer holds stay within the byte
// budget together, except that one file larger than the budget goes through
// alone; the texts still come in order.
TEST(ExtractionPipelineTest, BytesInFlightStayWithinTheBudget) {
  TempFolder dir;
  constexpr uint64_t kBudget = 100'000;
  const std::vector<uint64_t> sizes = {40'000, 40'000, 10, 40'000, 300'000, 40'000, 0, 40'000, 40'000, 90'000};
  std::vector<ExtractionPipeline::File> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i) + ".txt");
    write_file(path, std::string(sizes[i], static_cast<char>('a' + i)));
    files.push_back({path, sizes[i]});
  }
  ExtractionPipeline pipeline(files, 4, {.buffer_bytes = kBudget});
  // Stands in for the writer: lets each document go once it has it, on a
  // thread of its own.
  auto [to_writer, writer_queue] = quillon::unbounded_channel<std::function<void()>>();
  auto writer = quillon::spawn_thread("writer", [queue = std::move(writer_queue)]() mutable {
    while (auto release = queue.recv()) (*release)();
  });
  ASSERT_TRUE(writer.ok());
  for (size_t i = 0; i < sizes.size(); ++i) {
    ExtractionPipeline::Taken taken = pipeline.take(i);
    ASSERT_TRUE(taken.text.ok()) << taken.text.error().text();
    EXPECT_EQ(*taken.text, std::string(sizes[i], static_cast<char>('a' + i)));
    to_writer.send(std::move(taken.release));
  }
  to_writer.reset();
  EXPECT_TRUE(writer->join());
  const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  EXPECT_LE(pipeline.peak_held_bytes_for_testing(), std::max(kBudget, largest));
  EXPECT_GE(pipeline.peak_held_bytes_for_testing(), largest);
}

// A call-off while the budget holds every later file back: the files
// already claimed and those never claimed are all given up, in order,
// without waiting for room that the build will never free.
TEST(ExtractionPipelineTest, ACallOffGivesUpClaimedAndUnclaimedFilesAlike) {
  TempFolder dir;
  std::vector<ExtractionPipeline::File> files;
  for (size_t i = 0; i < 6; ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i) + ".txt");
    write_file(path, std::string(80, static_cast<char>('a' + i)));
    files.push_back({path, 80});
  }
  std::stop_source stop;
  ExtractionPipeline pipeline(files, 2, {.buffer_bytes = 100}, stop.get_token());
  ExtractionPipeline::Taken first = pipeline.take(0);
  ASSERT_TRUE(first.text.ok()) << first.text.error().text();
  // Not released: the budget keeps the files after the first unclaimed.
  stop.request_stop();
  for (size_t i = 1; i < files.size(); ++i) {
    ExtractionPipeline::Taken taken = pipeline.take(i);
    EXPECT_FALSE(taken.text.ok()) << i;
    taken.release();
  }
  first.release();
}

// The pages of a document spread over the helpers, a piece of one page
// each, join to the text one reader gives, byte for byte.
TEST(ExtractionPipelineTest, PdfPagesSpreadOverTheHelpersGiveTheSameText) {
  if (!pdf::library().ok()) GTEST_SKIP() << "no PDF library: " << pdf::library().error();
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
  const fs::path real = NIMBAT_REAL_DOCUMENTS_DIR;
  std::vector<ExtractionPipeline::File> files;
  for (const char* name : {"en.pdf", "zh.pdf", "en_password.pdf"}) files.push_back({real / name, 0});
  // Three pieces of one page, the middle one empty.
  files.push_back({real / "../../src/zhextractor/testdata/three_pages.pdf", 0});
  ExtractionPipeline pipeline(files, 3, {.pdf_pages_per_piece = 1});
  for (size_t i = 0; i < files.size(); ++i) {
    const auto spread = pipeline.take(i);
    const auto whole = zhextractor::extract_text(files[i].path);
    ASSERT_EQ(spread.text.ok(), whole.ok()) << files[i].path;
    if (whole.ok()) {
      EXPECT_EQ(*spread.text, *whole) << files[i].path;
      EXPECT_FALSE(whole->empty());
      if (i == 3) {
        EXPECT_EQ(*spread.text, "Page one text\n\n\n\nPage three text\n\n");
      }
    } else {
      EXPECT_EQ(spread.text.error().text(), whole.error().text());
    }
    spread.release();
  }
}

// A PDF whose page needs more memory than a helper may take fails with the
// reader's usual error, and the thread's next PDF goes to a new helper.
TEST(ExtractionPipelineTest, AHelperThatDiesAtItsMemoryLimitIsReplaced) {
  // The real library (the stand-in loaded without it refuses every document).
  if (!fs::exists(fs::path(NIMBAT_PDFIUM_DEFAULT_DIR) / "libpdfium.so") || !pdf::library().ok()) {
    GTEST_SKIP() << "libpdfium.so not available";
  }
  if (!zhextractor::helper_memory_limit_applies()) GTEST_SKIP() << "no memory limit under AddressSanitizer";
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
  // The library's records of the large page take some 100 MB.
  set_pdf_helper_memory_for_testing(uint64_t{120} << 20);
  const fs::path testdata = fs::path(NIMBAT_REAL_DOCUMENTS_DIR) / "../../src/zhextractor/testdata";
  const std::vector<ExtractionPipeline::File> files = {{testdata / "large_page.pdf", 0},
                                                       {testdata / "three_pages.pdf", 0}};
  ExtractionPipeline pipeline(files, 1);
  const auto large = pipeline.take(0);
  const auto next = pipeline.take(1);
  set_pdf_helper_memory_for_testing(std::nullopt);
  ASSERT_FALSE(large.text.ok());
  EXPECT_EQ(large.text.error().text(), "打开 PDF 失败: " + files[0].path.string());
  ASSERT_TRUE(next.text.ok()) << next.text.error().text();
  EXPECT_EQ(*next.text, "Page one text\n\n\n\nPage three text\n\n");
  large.release();
  next.release();
}

}  // namespace
}  // namespace nimbat::indexer
