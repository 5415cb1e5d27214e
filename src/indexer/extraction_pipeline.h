// The extraction of a build's files ahead of the build thread, within a
// bound on memory and a time limit per file.
//
// A few threads of their own extract the texts of a list of files while the
// build thread takes them in list order and hands them to the index writer,
// so that one slow document does not hold up the rest and extraction
// overlaps indexing.
//
// Memory: the bytes of the files being extracted, of the texts waiting for
// the build thread and of the documents the writer still holds together stay
// within a byte budget (kTextBufferBytes): a file is taken up only while the
// budget has room for it, or when nothing at all is held, so one file larger
// than the budget goes through alone. A file counts its size (at least
// kMinFileCharge) until its text is ready, then its text's size, until the
// writer lets its document go (the release callback of `take`).
//
// Time: every file must be extracted within its deadline (deadline_for); a
// PDF helper that has not answered by then is killed, other work is given
// up: the build thread gets the reader's usual error for an unreadable file
// and goes on, and the result, when it comes, is thrown away.
//
// Calling off (a stop token, requested when the build is): every thread
// stops at once where it can (a PDF helper reading is killed, a PDF read in
// this process stops before its next page; the other readers finish the
// file in hand) and take() returns without waiting.
//
// PDFs are read by helper processes (pdf_helper.h), one per thread, each
// within its own memory limit; a helper that dies (at its limit, or killed
// at a deadline) costs its document the text and is replaced for the next.
// The pages of a document longer than kPdfPagesPerPiece pages are spread
// over every thread's helper, a piece of pages each, and joined in page
// order: the text is the one a single reader gives, byte for byte. Without
// the helper program PDFs are read in this process, one library call at a
// time and with no memory limit of their own.
//
// Thread safety: constructed, used and destroyed by the build thread; the
// release callbacks may run on any thread, also after the pipeline is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "engine/common/thread.h"
#include "src/zhextractor/extraction_error.h"

namespace nimbat::indexer {

// The bytes of files being extracted, texts waiting and documents in the
// writer, together.
inline constexpr uint64_t kTextBufferBytes = uint64_t{64} << 20;
// What a small or empty file counts, for its text and bookkeeping.
inline constexpr uint64_t kMinFileCharge = 4096;
// Pages of a PDF read by one helper in one request.
inline constexpr uint32_t kPdfPagesPerPiece = 16;

// The time one file's extraction may take: `floor` plus one second for every
// `bytes_per_second` bytes of the file.
struct ExtractionDeadlineRule {
  std::chrono::milliseconds floor;
  uint64_t bytes_per_second;

  std::chrono::milliseconds for_size(uint64_t bytes) const {
    return floor + std::chrono::milliseconds(bytes / bytes_per_second * 1000 + bytes % bytes_per_second * 1000 /
                                                                                   bytes_per_second);
  }
};

// 30 s and one more second per 512 KiB: far beyond what any format takes on
// a loaded machine (PDF, the slowest, reads at 1–2 MB/s), so only a stuck
// reader meets it.
inline constexpr ExtractionDeadlineRule kExtractionDeadline{std::chrono::seconds(30), uint64_t{512} << 10};

// The rule in force; tests set a tiny one (nothing restores the default).
ExtractionDeadlineRule extraction_deadline();
void set_extraction_deadline_for_testing(std::optional<ExtractionDeadlineRule> rule);
// A pause before every file's extraction, so that window tests see a build
// in progress however fast the machine is.
void set_extraction_delay_for_testing(std::chrono::microseconds delay);
// The address space of the PDF helpers started from now on (tests use a
// small one); std::nullopt restores zhextractor::kPdfHelperMemoryBytes.
void set_pdf_helper_memory_for_testing(std::optional<uint64_t> bytes);

// Threads that extract while the writer's threads index: all processors but
// half the indexing threads' share, at least 2 (bench/README.md).
size_t extraction_threads(size_t processors, size_t indexing_threads);

struct ExtractionLimits {
  uint64_t buffer_bytes = kTextBufferBytes;
  uint32_t pdf_pages_per_piece = kPdfPagesPerPiece;
};

class ExtractionPipeline {
 public:
  struct File {
    std::filesystem::path path;
    uint64_t size = 0;  // from the scan; the file may have changed since
  };

  // The files to extract, read by position (from the pipeline's threads
  // too): a build's list of every file of its folder is not copied, and the
  // pipeline keeps state only for the files between the build thread and
  // the extraction ahead of it.
  struct FileList {
    size_t count = 0;
    std::function<std::filesystem::path(size_t)> path;
    std::function<uint64_t(size_t)> size;  // from the scan
  };

  // Starts `threads` threads (none when the list is empty; with none the
  // build thread extracts each text itself when it takes it).
  ExtractionPipeline(FileList files, size_t threads, ExtractionLimits limits = {}, std::stop_token stop = {});
  ExtractionPipeline(std::vector<File> files, size_t threads, ExtractionLimits limits = {},
                     std::stop_token stop = {});
  // Stops the threads; one still busy with work given up is left to finish
  // on its own.
  ~ExtractionPipeline();
  ExtractionPipeline(const ExtractionPipeline&) = delete;
  ExtractionPipeline& operator=(const ExtractionPipeline&) = delete;

  struct Taken {
    zhextractor::Extracted<std::string> text;
    // To run once the writer no longer holds the file's document: frees its
    // share of the budget. Safe to run on any thread, at any time.
    std::function<void()> release;
  };
  // The text of file `i`; called for 0, 1, 2, ... in order. Once called
  // off, an error at once.
  Taken take(size_t i);

  // The most bytes counted at once so far.
  uint64_t peak_held_bytes_for_testing() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<quillon::JoinHandle> threads_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace nimbat::indexer
