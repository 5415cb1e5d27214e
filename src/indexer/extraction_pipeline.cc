#include "src/indexer/extraction_pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "src/main/logging.h"
#include "src/main/pdf_library.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/pdf_helper.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::indexer {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zhextractor::Extracted;
using zhextractor::PdfPageRange;

std::mutex g_rule_mutex;
std::optional<ExtractionDeadlineRule> g_rule_for_testing;
std::atomic<int64_t> g_delay_us_for_testing{0};
std::atomic<uint64_t> g_helper_memory_bytes{zhextractor::kPdfHelperMemoryBytes};

uint64_t charge_of(uint64_t bytes) { return std::max(bytes, kMinFileCharge); }

}  // namespace

// One PDF whose pages after the first piece are spread over the threads.
// Outside the anonymous namespace: the pipeline's State holds some.
struct PdfJob {
  fs::path path;
  Clock::time_point deadline;
  // (first page, number of pages) of each piece.
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  // Guarded by the pipeline's mutex.
  size_t next = 0;  // the next piece to claim
  size_t finished = 0;
  std::vector<std::optional<Extracted<PdfPageRange>>> results;
};

struct ExtractionPipeline::State {
  struct Slot {
    std::optional<Extracted<std::string>> text;
    Clock::time_point deadline;
    bool abandoned = false;
  };

  State(FileList list, ExtractionLimits limits)
      : files(std::move(list)),
        budget(limits.buffer_bytes),
        pages_per_piece(std::max<uint32_t>(limits.pdf_pages_per_piece, 1)) {}

  const FileList files;
  const uint64_t budget;
  const uint32_t pages_per_piece;
  std::optional<fs::path> helper_program;
  std::atomic<bool> helpers_off{false};

  std::mutex mutex;
  // A text is ready, room was freed, pieces were published or finished, or
  // the pipeline stops.
  std::condition_variable changed;
  // The files claimed and not yet taken: slot_base, slot_base + 1, ...,
  // next_claim - 1 (take() goes in list order).
  std::deque<Slot> slots;
  size_t slot_base = 0;
  // What the files that count against the budget count now (none: nothing).
  std::unordered_map<size_t, uint64_t> charge;
  uint64_t held = 0;
  uint64_t peak_held = 0;
  size_t next_claim = 0;
  std::deque<std::shared_ptr<PdfJob>> jobs;  // with pieces not yet claimed
  std::vector<std::optional<size_t>> current;  // per thread, the file it extracts
  bool stop = false;
  // The threads' PDF helpers, for a call-off to kill.
  std::set<zhextractor::PdfHelper*> helpers;
  // Set with `stop` by a call-off; read without the mutex too.
  std::atomic<bool> cancelled{false};
  // The build's call-off, for the PDF reader in this process, which cannot
  // be killed as a helper is: it looks at it between pages.
  std::stop_token call_off;

  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      cancelled.store(true);
      for (zhextractor::PdfHelper* helper : helpers) helper->interrupt();
    }
    changed.notify_all();
  }

  // REQUIRES (for the rest): mutex held.
  bool can_claim() const {
    if (next_claim >= files.count) return false;
    return held == 0 || held + charge_of(files.size(next_claim)) <= budget;
  }
  bool claimed(size_t i) const { return i < next_claim; }
  // REQUIRES: slot_base <= i < next_claim.
  Slot& slot(size_t i) { return slots[i - slot_base]; }
  void set_charge(size_t i, uint64_t bytes) {
    uint64_t& counted = charge[i];
    held = held - counted + bytes;
    counted = bytes;
    if (bytes == 0) charge.erase(i);
    peak_held = std::max(peak_held, held);
  }
  bool has_piece() const { return !jobs.empty(); }
  // A piece not yet claimed, of `only` when given, else of any document.
  std::optional<std::pair<std::shared_ptr<PdfJob>, size_t>> claim_piece(const PdfJob* only) {
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      if (only && it->get() != only) continue;
      std::shared_ptr<PdfJob> job = *it;
      const size_t piece = job->next++;
      if (job->next == job->pieces.size()) jobs.erase(it);
      return std::make_pair(std::move(job), piece);
    }
    return std::nullopt;
  }
};

namespace {

using State = ExtractionPipeline::State;

// The extraction called off: the document is given up unread.
zhextractor::ExtractionError called_off(const fs::path& path) {
  return zhextractor::pdf_open_error(quillon::path_plain(path), "the extraction was called off");
}

// The calling thread's PDF helper, started when first needed; null when
// PDFs are read in this process.
zhextractor::PdfHelper* usable_helper(State& state, std::unique_ptr<zhextractor::PdfHelper>& helper) {
  if (!state.helper_program || state.helpers_off.load()) return nullptr;
  if (!helper || !helper->alive()) {
    auto started = zhextractor::PdfHelper::start(*state.helper_program, pdf::pdfium_dir(),
                                                 g_helper_memory_bytes.load(std::memory_order_relaxed));
    if (started.ok()) {
      std::unique_ptr<zhextractor::PdfHelper> dead = std::move(helper);
      std::lock_guard<std::mutex> lock(state.mutex);
      state.helpers.erase(dead.get());
      helper = std::move(started).value();
      state.helpers.insert(helper.get());
      // Called off while it started.
      if (state.cancelled.load()) helper->interrupt();
    } else {
      if (!state.helpers_off.exchange(true)) {
        logging::warn(logging::kTargetIndexer, "无法启动 PDF 读取进程 {}（{}），在本进程内读取",
                      quillon::path_plain(*state.helper_program), started.error());
      }
      return nullptr;
    }
  }
  return helper.get();
}

Extracted<PdfPageRange> read_pages(State& state, std::unique_ptr<zhextractor::PdfHelper>& helper,
                                   const fs::path& path, uint32_t first, uint32_t count, Clock::time_point deadline) {
  if (state.cancelled.load()) return called_off(path);
  // The document is given up already: no helper need start for it.
  if (Clock::now() >= deadline) {
    return zhextractor::pdf_open_error(quillon::path_plain(path), "not finished within the time limit");
  }
  if (zhextractor::PdfHelper* usable = usable_helper(state, helper)) {
    return usable->extract_range(path, first, count, deadline);
  }
  return zhextractor::extract_pdf_page_range(pdf::library(), path, first, count, state.call_off);
}

void run_piece(State& state, std::unique_ptr<zhextractor::PdfHelper>& helper, PdfJob& job, size_t piece) {
  const auto [first, count] = job.pieces[piece];
  Extracted<PdfPageRange> pages = read_pages(state, helper, job.path, first, count, job.deadline);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    job.results[piece].emplace(std::move(pages));
    ++job.finished;
  }
  state.changed.notify_all();
}

// The page texts of a PDF, its first piece read by this thread's helper and
// the rest, when there is more, spread over every thread.
Extracted<std::vector<std::string>> read_pdf(State& state, std::unique_ptr<zhextractor::PdfHelper>& helper,
                                             const fs::path& path, Clock::time_point deadline) {
  if (state.cancelled.load()) return called_off(path);
  if (!usable_helper(state, helper)) return zhextractor::extract_pdf_text(path, state.call_off);
  logging::info(logging::kTargetZhExtractor, "Parsing PDF: {}...", quillon::path_plain(path));
  const uint32_t piece_pages = state.pages_per_piece;
  auto first = read_pages(state, helper, path, 0, piece_pages, deadline);
  if (!first.ok()) return std::move(first).error();
  std::vector<std::string> pages = std::move(first->pages);
  const uint32_t page_count = first->page_count;
  if (page_count <= piece_pages) return pages;

  auto job = std::make_shared<PdfJob>();
  job->path = path;
  job->deadline = deadline;
  for (uint32_t at = piece_pages; at < page_count; at += piece_pages) {
    job->pieces.emplace_back(at, std::min(piece_pages, page_count - at));
  }
  job->results.resize(job->pieces.size());
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.jobs.push_back(job);
  }
  state.changed.notify_all();
  for (;;) {
    std::optional<std::pair<std::shared_ptr<PdfJob>, size_t>> piece;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      piece = state.claim_piece(job.get());
    }
    if (!piece) break;
    run_piece(state, helper, *job, piece->second);
  }
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return job->finished == job->pieces.size(); });
  }

  // As one reader would: the first failure in page order ends the document.
  uint64_t total = 0;
  for (const std::string& page : pages) total += page.size() + 2;
  for (std::optional<Extracted<PdfPageRange>>& result : job->results) {
    if (!result->ok()) return std::move(*result).error();
    if ((*result)->page_count != page_count) {
      return zhextractor::pdf_open_error(quillon::path_plain(path), "the document changed while it was read");
    }
    for (std::string& page : (*result)->pages) {
      total += page.size() + 2;
      if (total > zhextractor::kMaxTextBytes) return zhextractor::text_too_large_error();
      pages.push_back(std::move(page));
    }
  }
  return pages;
}

Extracted<std::string> extract_file_now(State& state, std::unique_ptr<zhextractor::PdfHelper>* helper,
                                    const fs::path& path, Clock::time_point deadline) {
  const zhextractor::PdfPagesReader pdf_reader = [&](const fs::path& pdf) -> Extracted<std::vector<std::string>> {
    if (!helper) return zhextractor::extract_pdf_text(pdf, state.call_off);
    return read_pdf(state, *helper, pdf, deadline);
  };
  std::optional<Extracted<std::string>> text;
  // A reader that breaks an invariant costs this one file its text, as any
  // other extraction failure does, not the whole build.
  if (auto panic = quillon::run_guarded([&] { text.emplace(zhextractor::extract_text(path, pdf_reader)); })) {
    return zhextractor::ExtractionError(panic->message);
  }
  return std::move(*text);
}

Extracted<std::string> extract_file(State& state, std::unique_ptr<zhextractor::PdfHelper>* helper,
                                    const fs::path& path, Clock::time_point deadline) {
  if (const int64_t delay = g_delay_us_for_testing.load(std::memory_order_relaxed); delay > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
  }
  return extract_file_now(state, helper, path, deadline);
}

// A thread's PDF helper, known to the state while it lives.
struct HelperSlot {
  State& state;
  std::unique_ptr<zhextractor::PdfHelper> helper;
  ~HelperSlot() {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.helpers.erase(helper.get());
  }
};

void run_thread(State& state, size_t thread) {
  HelperSlot slot_helper{state, nullptr};
  std::unique_ptr<zhextractor::PdfHelper>& helper = slot_helper.helper;
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return state.stop || state.has_piece() || state.can_claim(); });
    if (state.stop) return;
    // Pieces first: the build is waiting for their document or soon will be.
    if (auto piece = state.claim_piece(nullptr)) {
      lock.unlock();
      run_piece(state, helper, *piece->first, piece->second);
      lock.lock();
      continue;
    }
    const size_t i = state.next_claim++;
    const fs::path path = state.files.path(i);
    const uint64_t size = state.files.size(i);
    State::Slot& slot = state.slots.emplace_back();
    slot.deadline = Clock::now() + extraction_deadline().for_size(size);
    const Clock::time_point deadline = slot.deadline;
    state.set_charge(i, charge_of(size));
    state.current[thread] = i;
    lock.unlock();
    Extracted<std::string> text = extract_file(state, &helper, path, deadline);
    lock.lock();
    state.current[thread].reset();
    // Given up already (and maybe taken since): the build has gone on
    // without it.
    if (i >= state.slot_base && !state.slot(i).abandoned) {
      state.set_charge(i, charge_of(text.ok() ? text->size() : 0));
      state.slot(i).text.emplace(std::move(text));
    }
    state.changed.notify_all();
  }
}

}  // namespace

ExtractionDeadlineRule extraction_deadline() {
  std::lock_guard<std::mutex> lock(g_rule_mutex);
  return g_rule_for_testing.value_or(kExtractionDeadline);
}

void set_extraction_deadline_for_testing(std::optional<ExtractionDeadlineRule> rule) {
  std::lock_guard<std::mutex> lock(g_rule_mutex);
  g_rule_for_testing = rule;
}

void set_extraction_delay_for_testing(std::chrono::microseconds delay) {
  g_delay_us_for_testing.store(delay.count(), std::memory_order_relaxed);
}

void set_pdf_helper_memory_for_testing(std::optional<uint64_t> bytes) {
  g_helper_memory_bytes.store(bytes.value_or(zhextractor::kPdfHelperMemoryBytes), std::memory_order_relaxed);
}

size_t extraction_threads(size_t processors, size_t indexing_threads) {
  const size_t reserved = indexing_threads / 2;
  return std::max<size_t>(2, processors > reserved ? processors - reserved : 2);
}

namespace {

ExtractionPipeline::FileList list_of(std::vector<ExtractionPipeline::File> files) {
  auto shared = std::make_shared<const std::vector<ExtractionPipeline::File>>(std::move(files));
  return ExtractionPipeline::FileList{shared->size(), [shared](size_t i) { return (*shared)[i].path; },
                                      [shared](size_t i) { return (*shared)[i].size; }};
}

}  // namespace

ExtractionPipeline::ExtractionPipeline(std::vector<File> files, size_t threads, ExtractionLimits limits,
                                       std::stop_token stop)
    : ExtractionPipeline(list_of(std::move(files)), threads, limits, std::move(stop)) {}

ExtractionPipeline::ExtractionPipeline(FileList files, size_t threads, ExtractionLimits limits,
                                       std::stop_token stop)
    : state_(std::make_shared<State>(std::move(files), limits)) {
  state_->call_off = stop;
  // Without a library here the helpers would fail the same way, only later;
  // the reader in this process gives the failure at once.
  if (pdf::library().ok()) state_->helper_program = zhextractor::pdf_helper_program();
  threads = std::min(threads, state_->files.count);
  state_->current.resize(threads);
  for (size_t t = 0; t < threads; ++t) {
    auto handle = quillon::spawn_thread(fmt::format("extract-{}", t), [state = state_, t] { run_thread(*state, t); });
    // Without threads the build thread extracts each text itself.
    if (!handle.ok()) break;
    threads_.push_back(std::move(handle).value());
  }
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(stop), std::function<void()>([state = state_] { state->cancel(); }));
}

ExtractionPipeline::~ExtractionPipeline() {
  // A call-off from now on would find the threads gone.
  on_stop_.reset();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  for (size_t t = 0; t < threads_.size(); ++t) {
    bool given_up;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // A file no longer in a slot was taken while the thread still read
      // it: given up.
      const std::optional<size_t> i = state_->current[t];
      given_up = i && (*i < state_->slot_base || state_->slot(*i).abandoned);
    }
    // Work given up may never end (a read that hangs); the thread owns a
    // share of the state and finishes alone.
    if (given_up) {
      threads_[t].detach();
    } else {
      threads_[t].join();
    }
  }
}

ExtractionPipeline::Taken ExtractionPipeline::take(size_t i) {
  State& state = *state_;
  if (threads_.empty()) {
    return Taken{extract_file(state, nullptr, state.files.path(i), Clock::time_point::max()), [] {}};
  }
  std::unique_lock<std::mutex> lock(state.mutex);
  if (i != state.slot_base) quillon::panic("ExtractionPipeline::take out of order");
  std::optional<Extracted<std::string>> text;
  for (;;) {
    if (state.cancelled.load()) {
      text.emplace(zhextractor::ExtractionError("the extraction was called off"));
      // Not claimed: no slot to give back, and no thread claims it now.
      if (!state.claimed(i)) {
        ++state.next_claim;
        state.slots.emplace_back();
      }
      break;
    }
    if (state.claimed(i)) {
      State::Slot& slot = state.slot(i);
      if (slot.text) {
        text.emplace(std::move(*slot.text));
        break;
      }
      if (Clock::now() >= slot.deadline) {
        slot.abandoned = true;
        state.set_charge(i, 0);
        state.changed.notify_all();
        const uint64_t size = state.files.size(i);
        text.emplace(zhextractor::timed_out_error(state.files.path(i), extraction_deadline().for_size(size)));
        break;
      }
      state.changed.wait_until(lock, slot.deadline);
    } else {
      state.changed.wait(lock);
    }
  }
  state.slots.pop_front();
  ++state.slot_base;
  std::function<void()> release = [state = state_, i] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->set_charge(i, 0);
    }
    state->changed.notify_all();
  };
  return Taken{std::move(*text), std::move(release)};
}

uint64_t ExtractionPipeline::peak_held_bytes_for_testing() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->peak_held;
}

}  // namespace nimbat::indexer
