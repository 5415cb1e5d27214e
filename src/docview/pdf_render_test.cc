/*
 * Tests the page renderer at three levels. The geometry and pixel conversion helpers are checked
 * with plain numbers. The fixture tests run render_page_image and render_pdf_page against a fake
 * PDF library that reads pages from short text lines, and check sizes, colours, error texts and
 * that no document stays open. A last test builds a small real PDF and renders it with the real
 * library if that is installed.
 */
#include "src/docview/pdf_render.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "engine/common/testing/test_util.h"

namespace nimbat::docview {
namespace {

namespace fs = std::filesystem;

TEST(PdfRenderGeometry, WidthsAreClamped) {
  const std::pair<int32_t, int32_t> cases[] = {{300, 480}, {480, 480}, {900, 900}, {2400, 2400}, {5000, 2400}, {-7, 480}};
  for (auto [wanted, used] : cases) EXPECT_EQ(clamp_render_width(wanted), used) << wanted;
}

TEST(PdfRenderGeometry, PagesAreRenderedAgainOnlyForAThirdMoreOrLess) {
  // A third of 900 is 300, so 600 to 1,200 fit; 1,201 and 599 are the first widths on either side
  // that do not.
  EXPECT_TRUE(rendered_width_fits(900, 1100));
  EXPECT_TRUE(rendered_width_fits(900, 700));
  EXPECT_TRUE(rendered_width_fits(900, 1200));
  EXPECT_FALSE(rendered_width_fits(900, 1201));
  EXPECT_FALSE(rendered_width_fits(900, 1250));
  EXPECT_FALSE(rendered_width_fits(900, 599));
  // The difference is 0 here, but a rendered width of 0 means there is no image to reuse.
  EXPECT_FALSE(rendered_width_fits(0, 0));
  // 5,000 wanted renders at 2,400 but is kept as 5,000: no loop of renders.
  EXPECT_TRUE(rendered_width_fits(5000, 5000));
}

TEST(PdfRenderGeometry, RotatedPagesSwapTheirExtents) {
  const PageBox letter{0, 0, 612, 792};
  auto size = render_size(rotated_extent(letter, 1), 800, 0);
  EXPECT_EQ(size.width, 800);
  // Rotated, the page is 792 points wide and 612 high: 612 × 800 / 792 = 618.18, truncated.
  EXPECT_EQ(size.height, 618);
  EXPECT_DOUBLE_EQ(size.scale, 800.0 / 792);
  size = render_size(rotated_extent(letter, 3), 800, 0);
  EXPECT_EQ(size.height, 618);
  // A half turn keeps width and height as they are.
  size = render_size(rotated_extent(letter, 2), 800, 0);
  EXPECT_EQ(size.height, 1035);  // 792 × 800 / 612
  // A box that does not start at the origin.
  EXPECT_EQ(rotated_extent(PageBox{10, 20, 110, 220}, 0).height, 200);
}

TEST(PdfRenderGeometry, PagesTallerThanTheLargestTextureAreScaledToFit) {
  // A strip 100 points wide and 20,000 high at 800 pixels would be 160,000
  // pixels tall.
  const PageExtent strip{100, 20000};
  auto size = render_size(strip, 800, 0);
  EXPECT_EQ(size.height, 160000);
  size = render_size(strip, 800, 16384);
  // The limit sets the scale to 16384 / 20000 = 0.8192, so the width is 81.92, truncated to 81.
  EXPECT_EQ(size.height, 16384);
  EXPECT_EQ(size.width, 81);
  EXPECT_DOUBLE_EQ(size.scale, 16384.0 / 20000);
  // A page that fits is left alone.
  size = render_size(PageExtent{612, 792}, 800, 16384);
  EXPECT_EQ(size.width, 800);
  EXPECT_EQ(size.height, 1035);
  // Heights beyond 32 bits saturate; not-a-number gives 0.
  EXPECT_EQ(saturating_i32(1e20), INT32_MAX);
  EXPECT_EQ(saturating_i32(std::nan("")), 0);
  // Width 0 gives an infinite scale, which has to end in the saturated height.
  EXPECT_EQ(render_size(PageExtent{0, 100}, 800, 0).height, INT32_MAX);
}

TEST(PdfRenderGeometry, BitmapsBecomeRgbaRows) {
  // Two BGRA pixels a row, a row padded to 12 bytes.
  const uint8_t bgra[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,
                          9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  // A stride of 12 holds three pixels, of which two belong to the image; no 0xEE byte may turn up
  // in the result.
  auto image = bitmap_to_rgba(bgra, 12, 2, 2, 4);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
  const uint8_t grey[] = {7, 9};
  image = bitmap_to_rgba(grey, 2, 2, 1, 1);
  ASSERT_TRUE(image.ok());
  // Each grey value is repeated for red, green and blue, with full alpha added.
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{7, 7, 7, 255, 9, 9, 9, 255}));
  const uint8_t bgr[] = {1, 2, 3};
  image = bitmap_to_rgba(bgr, 3, 1, 1, 2);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{3, 2, 1, 255}));
  // Format 3 is not among the converted ones and has to be refused.
  EXPECT_FALSE(bitmap_to_rgba(bgr, 3, 1, 1, 3).ok());
  // Rows shorter than the width: the size check fails with both sizes.
  image = bitmap_to_rgba(bgra, 4, 2, 2, 4);
  // A stride of 4 holds one pixel, so two rows give 8 bytes where 2 × 2 × 4 = 16 are expected.
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "PDF 位图缓冲区尺寸异常 / unexpected PDF bitmap size: 8 != 16");
}

// Runs the renderer against the fake library, loaded once for the suite. Each test gets a
// directory for its PDF files, and TearDown checks that the renderer closed every document, on its
// error paths too.
class PdfRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process's PDF library is the stand-in (set before anything loads it).
    pdf::set_pdfium_dir(NIMBAT_FAKE_PDFIUM_PAGES_DIR);
    auto library = pdf::library();
    ASSERT_TRUE(library.ok()) << library.error();
    library_ = *library;
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so the helper functions
    // looked up below come from the same copy the renderer uses and see its state.
    void* handle = dlopen((fs::path(NIMBAT_FAKE_PDFIUM_PAGES_DIR) / "libpdfium.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    page_colour_ = reinterpret_cast<uint32_t (*)(int)>(dlsym(handle, "fake_pdfium_page_colour"));
    open_documents_ = reinterpret_cast<int (*)()>(dlsym(handle, "fake_pdfium_open_documents"));
  }

  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  void SetUp() override { dir_ = fs::temp_directory_path() / ("pdf_render_test_" + std::to_string(getpid())); fs::create_directories(dir_); }
  void TearDown() override {
    fs::remove_all(dir_);
    // A guard missing in render_page_image would show up here as a document still open.
    EXPECT_EQ(open_documents_(), 0);
  }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Red, green and blue of the image's pixel.
  static uint32_t pixel(const PdfImage& image, uint32_t x, uint32_t y) {
    // Rows are packed without padding, so the pixel index is y × width + x, at 4 bytes each.
    const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }

  static inline const PdfLibrary* library_ = nullptr;
  // The fake's colour for a page index, in the form `pixel` returns; it tells which page was
  // drawn.
  static inline uint32_t (*page_colour_)(int) = nullptr;
  static inline int (*open_documents_)() = nullptr;
  fs::path dir_;
};

TEST_F(PdfRenderTest, RendersTheRequestedPageAtTheClampedWidth) {
  // In a `page` line the first number is the rotation and the next four are the box: left, bottom,
  // right, top.
  const auto path = write("three.pdf", "%PDF-fake\npage 0 0 0 612 792 one\npage 1 0 0 612 792 two\npage 0 0 0 300 300 three\n");
  auto image = render_page_image(*library_, path, 1, 800, 0);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 800u);
  // Page index 1 is rotated, so its 792-point side is the width: 612 × 800 / 792 gives 618.
  EXPECT_EQ(image->height, 618u);
  EXPECT_EQ(image->rgba.size(), 800u * 618u * 4u);
  EXPECT_EQ(pixel(*image, 400, 300), page_colour_(1));
  EXPECT_EQ(pixel(*image, 400, 10), 0u);  // the band over the top
  // Page 7 of 3: the last page; 300 px wanted: 480 used.
  image = render_page_image(*library_, path, 7, 300, 0);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 480u);
  // The last page is a 300 × 300 square, so it is as high as the clamped width.
  EXPECT_EQ(image->height, 480u);
  EXPECT_EQ(pixel(*image, 200, 300), page_colour_(2));
}

TEST_F(PdfRenderTest, FallsBackToTheMediaBoxAndFitsTheLargestTexture) {
  const auto path = write("tall.pdf", "%PDF-fake\nmedia 0 0 0 100 20000 strip\n");
  auto image = render_page_image(*library_, path, 0, 800, 4096);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->height, 4096u);
  // The height limit gives a scale of 4096 / 20000 = 0.2048, and 100 × 0.2048 is truncated to 20.
  EXPECT_EQ(image->width, 20u);
}

// Mend: a page whose box is inherited from the page tree has no box of its
// own; it takes the library's page size, which is rotated already.
TEST_F(PdfRenderTest, PagesWithoutABoxOfTheirOwnTakeTheLibrarysPageSize) {
  const auto path = write("inherited.pdf", "%PDF-fake\ninherited 0 200 100 flat\ninherited 1 200 100 turned\n");
  auto image = render_page_image(*library_, path, 0, 800, 0);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 800u);
  EXPECT_EQ(image->height, 400u);
  EXPECT_EQ(pixel(*image, 400, 300), page_colour_(0));
  image = render_page_image(*library_, path, 1, 800, 0);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 800u);
  // The library reports this page as 100 × 200, so the scale is 8 and the height 1,600. Rotating
  // it a second time would give 400.
  EXPECT_EQ(image->height, 1600u);
}

// Each file stops the renderer at a different step: page count, page box, page load, document open
// and file open.
TEST_F(PdfRenderTest, FailuresHaveTheirTexts) {
  const auto none = write("none.pdf", "%PDF-fake\n");
  auto image = render_page_image(*library_, none, 0, 800, 0);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "PDF 无页面 / PDF has no pages");

  image = render_page_image(*library_, write("nobox.pdf", "%PDF-fake\nnobox text\n"), 0, 800, 0);
  ASSERT_FALSE(image.ok());
  EXPECT_NE(image.error().find("no crop, trim or media box"), std::string::npos);

  image = render_page_image(*library_, write("broken.pdf", "%PDF-fake\nbroken\n"), 0, 800, 0);
  ASSERT_FALSE(image.ok());
  // The message counts pages from 1, while index 0 was asked for.
  EXPECT_NE(image.error().find("page 1 could not be loaded"), std::string::npos);

  image = render_page_image(*library_, write("text.pdf", "not a pdf"), 0, 800, 0);
  ASSERT_FALSE(image.ok());
  EXPECT_NE(image.error().find("not a PDF"), std::string::npos);

  image = render_page_image(*library_, dir_ / "missing.pdf", 0, 800, 0);
  ASSERT_FALSE(image.ok());
  EXPECT_NE(image.error().find("No such file"), std::string::npos);
}

TEST_F(PdfRenderTest, TheRenderThreadRepliesOnceAndAsksForARepaint) {
  const auto path = write("one.pdf", "%PDF-fake\npage 0 0 0 612 792 x\n");
  auto [tx, rx] = quillon::unbounded_channel<PdfPageReply>();
  std::atomic<int> repaints = 0;
  // Called directly on the test's thread, so reply and repaint have happened when it returns. Page
  // 3 and width 5,000 are both out of range for this one-page file.
  render_pdf_page(PdfPageRequest{tx, path.string(), [&] { ++repaints; }, 3, 5000, 0});
  // Drops the last sender, so the second recv below finds the channel closed and returns nothing
  // instead of waiting.
  tx.reset();
  auto reply = rx.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->path, path.string());
  // The page as asked, although the only page, index 0, was drawn.
  EXPECT_EQ(reply->page, 3u);
  EXPECT_EQ(reply->width, 5000);  // as asked, so the pane does not ask again
  ASSERT_TRUE(std::holds_alternative<PdfImage>(reply->result));
  EXPECT_EQ(std::get<PdfImage>(reply->result).width, 2400u);
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(repaints, 1);

  // Nobody waiting: the reply is dropped, the repaint still asked for.
  auto [gone_tx, gone_rx] = quillon::unbounded_channel<PdfPageReply>();
  // Replacing the receiver destroys the old one, which leaves the sender without a reader.
  gone_rx = quillon::Receiver<PdfPageReply>();
  render_pdf_page(PdfPageRequest{gone_tx, path.string(), [&] { ++repaints; }, 0, 800, 0});
  EXPECT_EQ(repaints, 2);
}

// A PDF whose only page keeps no box of its own: the page tree gives it
// the media box [0 0 200 100], and the page turns it by 90 degrees. Its
// content paints the whole box black.
std::string inherited_box_pdf() {
  const std::string content = "0 0 0 rg 0 0 200 100 re f";
  // Object numbers are the index plus 1; the references such as `2 0 R` rely on this order.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>",
      "<< /Type /Page /Parent 2 0 R /Rotate 90 /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table holds the byte where
    // each object begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The table has one entry more than there are objects: entry 0 is the head of the free list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Each entry has to be exactly 20 bytes long, which is why a space stands before the newline.
  for (const size_t offset : offsets) out += fmt::format("{:010d} 00000 n \n", offset);
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The same with the real library, when it is there.
TEST(PdfRenderRealLibraryTest, InheritedMediaBoxRendersTurned) {
  const char* env = std::getenv("NIMBAT_PDFIUM_DIR");
  const std::string dir = env ? env : NIMBAT_PDFIUM_DEFAULT_DIR;
  if (!fs::exists(fs::path(dir) / "libpdfium.so")) GTEST_SKIP() << "no PDF library in " << dir;
  // Loaded from its own directory and not through pdf::library(), which the fixture points at the
  // fake.
  auto library = pdf::load_library(dir);
  ASSERT_TRUE(library.ok()) << library.error();
  quillon::testing_util::TempFolder folder;
  const fs::path path = folder.path() / "inherited.pdf";
  quillon::testing_util::write_file(path, inherited_box_pdf());
  auto image = render_page_image(**library, path, 0, 800, 0);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 800u);
  // 200 × 100 points turned by 90 degrees are 100 × 200, so 800 pixels of width mean a scale of 8.
  EXPECT_EQ(image->height, 1600u);
  // The pixel at x 400, y 800, the middle of the image. Black shows that the content was drawn and
  // not just the white background.
  const uint8_t* middle = &image->rgba[(800u * 800u + 400u) * 4];
  EXPECT_EQ(std::vector<uint8_t>(middle, middle + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace nimbat::docview
