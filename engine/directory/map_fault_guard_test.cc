// Files cut short under their maps: the reads see zeros and the maps are
// marked; faults the guard does not own reach the handler that was there
// before it, or the default action.
#include "engine/directory/map_fault_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"
#include "engine/directory/mmap_directory.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::TempFolder;
using testing_util::write_file;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Bytes that are never zero, different on every page.
std::string pattern(size_t len) {
  std::string bytes(len, '\0');
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(1 + (i * 7 + i / kPage) % 250);
  return bytes;
}

// Copies the whole view: every page of the map is read.
std::string read_whole(const SharedFileHandle& handle) {
  const auto& bytes = static_cast<const OwnedBytes&>(*handle);
  std::string copy(bytes.len(), '\0');
  std::memcpy(copy.data(), bytes.data(), bytes.len());
  return copy;
}

void cut(const fs::path& path, size_t len) {
  if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0) panic("truncate failed");
}

TEST(MapFaultGuardTest, AFileCutShortUnderItsMapReadsZerosAndMarksTheMap) {
  const size_t len = 3 * kPage + 100;
  struct Case {
    const char* name;
    size_t cut_to;
  };
  // Only pages wholly past the new end fault; the tail of the page holding
  // the new end is filled with zeros by the system itself.
  const Case cases[] = {
      {"to nothing", 0},
      {"to one byte", 1},
      {"to a page boundary", kPage},
      {"inside a page", kPage + 904},
      {"to the start of its last page", 3 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
    const std::string original = pattern(len);
    write_file(tmp.path() / "a.term", original);
    write_file(tmp.path() / "b.term", original);
    const SharedFileHandle cut_file = dir.get_file_handle("a.term").value();
    const SharedFileHandle whole_file = dir.get_file_handle("b.term").value();
    ASSERT_EQ(read_whole(cut_file), original);
    EXPECT_TRUE(dir.damaged_files().empty());

    cut(tmp.path() / "a.term", c.cut_to);
    std::string expected = original.substr(0, c.cut_to);
    expected.resize(len, '\0');
    EXPECT_EQ(read_whole(cut_file), expected);
    // A second look reads the zeros put in place, without a fault.
    EXPECT_EQ(read_whole(cut_file), expected);
    EXPECT_EQ(read_whole(whole_file), original);
    EXPECT_EQ(dir.damaged_files(), std::vector<fs::path>{"a.term"});
    // A reader that opens the file meanwhile shares the marked map.
    EXPECT_EQ(read_whole(dir.get_file_handle("a.term").value()), expected);
    ASSERT_TRUE(cut_short_damage(dir).has_value());
    EXPECT_EQ(cut_short_damage(dir)->to_string(),
              "Data corruption (in file `\"a.term\"`): The file was cut short while it was read; its lost bytes were "
              "read as zeros.");
  }
}

TEST(MapFaultGuardTest, TheDirectoryRemembersACutFileAfterItsMapGoes) {
  TempFolder tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  const std::string original = pattern(4 * kPage);
  write_file(tmp.path() / "f.idx", original);
  {
    const SharedFileHandle handle = dir.get_file_handle("f.idx").value();
    cut(tmp.path() / "f.idx", kPage);
    EXPECT_EQ(read_whole(handle).substr(kPage), std::string(3 * kPage, '\0'));
  }
  // A reader that released its views before asking still learns of it,
  // through every clone.
  EXPECT_EQ(dir.damaged_files(), std::vector<fs::path>{"f.idx"});
  EXPECT_EQ(dir.box_clone()->damaged_files(), std::vector<fs::path>{"f.idx"});
  // A new map reads the file as it now is.
  EXPECT_EQ(read_whole(dir.get_file_handle("f.idx").value()), original.substr(0, kPage));
  // A directory opened afterwards has read nothing damaged.
  EXPECT_TRUE(MmapDirectory::open(tmp.path()).value().damaged_files().empty());
}

// More maps than one chunk of the guard's table holds, cut short, read and
// released by several threads at once: every read of a cut file sees
// zeros, only cut maps are marked, and releasing maps while other threads'
// faults are handled disturbs nothing.
TEST(MapFaultGuardTest, ManyMapsOnManyThreadsAreEachMarkedAlone) {
  TempFolder tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 150;
  constexpr int kRounds = 3;
  const std::string original = pattern(2 * kPage);
  std::string zeros_after_first_page = original.substr(0, kPage);
  zeros_after_first_page.resize(2 * kPage, '\0');
  // Every map of every thread stays held until all threads have mapped
  // theirs: the table holds 600 at once.
  std::atomic<int> mapped{0};
  std::atomic<int> wrong{0};
  std::vector<JoinHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto thread = spawn_thread("cutter", [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<SharedFileHandle> handles;
        for (int i = 0; i < kFilesPerThread; ++i) {
          const std::string name = std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i);
          write_file(tmp.path() / name, original);
          handles.push_back(dir.get_file_handle(name).value());
        }
        if (round == 0) {
          mapped.fetch_add(1);
          while (mapped.load() < kThreads) std::this_thread::yield();
        }
        for (int i = 0; i < kFilesPerThread; i += 2) {
          cut(tmp.path() / (std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i)), kPage);
        }
        for (int i = 0; i < kFilesPerThread; ++i) {
          const std::string& expected = i % 2 == 0 ? zeros_after_first_page : original;
          if (read_whole(handles[i]) != expected) wrong.fetch_add(1);
        }
        // Released while the other threads fault.
        handles.clear();
      }
    });
    ASSERT_TRUE(thread.ok());
    threads.push_back(std::move(thread).value());
  }
  for (JoinHandle& thread : threads) ASSERT_TRUE(thread.join());
  EXPECT_EQ(wrong.load(), 0);
  std::set<fs::path> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kFilesPerThread; i += 2) {
        expected.insert(std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i));
      }
    }
  }
  EXPECT_EQ(dir.damaged_files(), std::vector<fs::path>(expected.begin(), expected.end()));

  // Another directory's maps are marked in that directory alone.
  MmapDirectory other = MmapDirectory::open(tmp.path()).value();
  std::vector<SharedFileHandle> held;
  std::vector<fs::path> other_expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "held-" + std::to_string(1000 + i);
    write_file(tmp.path() / name, original);
    held.push_back(other.get_file_handle(name).value());
    if (i % 100 == 99) {
      cut(tmp.path() / name, 0);
      other_expected.push_back(name);
    }
  }
  for (const SharedFileHandle& handle : held) read_whole(handle);
  EXPECT_EQ(other.damaged_files(), other_expected);
  EXPECT_EQ(dir.damaged_files().size(), expected.size());
}

// The pass-on cases run in a fresh child process each, where nothing has
// installed the guard yet: the handler the child sets first is the one the
// guard finds and must pass faults on to.
class MapFaultGuardPassOnTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The address the child expects its own handler to be given.
std::atomic<uintptr_t> g_expected_address{0};

void exit_with_what_was_seen(int, siginfo_t* info, void*) {
  const bool right_address = reinterpret_cast<uintptr_t>(info->si_addr) == g_expected_address.load();
  ::_exit(right_address ? 42 : 43);
}

void exit_on_sent_signal(int, siginfo_t* info, void*) { ::_exit(info->si_code <= 0 ? 44 : 45); }

void set_handler(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (handler == nullptr) {
    action.sa_handler = SIG_DFL;
  } else {
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
  }
  ::sigaction(SIGBUS, &action, nullptr);
}

// A file the guard knows nothing about, mapped and cut short: reading it
// faults at an address outside every registered map. A guarded map of a
// cut file is read first, so that the guard is installed and busy.
[[noreturn]] void fault_outside_the_guard() {
  TempFolder tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  write_file(tmp.path() / "guarded", pattern(2 * kPage));
  const SharedFileHandle guarded = dir.get_file_handle("guarded").value();
  cut(tmp.path() / "guarded", 0);
  if (read_whole(guarded) != std::string(2 * kPage, '\0')) ::_exit(46);

  write_file(tmp.path() / "unguarded", pattern(2 * kPage));
  const int fd = ::open((tmp.path() / "unguarded").c_str(), O_RDONLY);
  void* map = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  cut(tmp.path() / "unguarded", 0);
  const volatile uint8_t* byte = static_cast<const uint8_t*>(map) + kPage + 3;
  g_expected_address.store(reinterpret_cast<uintptr_t>(byte));
  (void)*byte;
  ::_exit(47);
}

TEST_F(MapFaultGuardPassOnTest, AFaultOutsideEveryMapReachesThePreviousHandler) {
  EXPECT_EXIT(
      {
        set_handler(exit_with_what_was_seen);
        fault_outside_the_guard();
      },
      testing::ExitedWithCode(42), "");
}

TEST_F(MapFaultGuardPassOnTest, AFaultOutsideEveryMapEndsTheProcessWithoutAPreviousHandler) {
  EXPECT_EXIT(
      {
        set_handler(nullptr);
        fault_outside_the_guard();
      },
      testing::KilledBySignal(SIGBUS), "");
}

// A SIGBUS sent by a program while a guarded map is live: no fault of a
// map's, so it goes on as if the guard were not there.
[[noreturn]] void raise_beside_a_guarded_map() {
  TempFolder tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  write_file(tmp.path() / "guarded", pattern(kPage));
  const SharedFileHandle guarded = dir.get_file_handle("guarded").value();
  ::raise(SIGBUS);
  ::_exit(47);
}

TEST_F(MapFaultGuardPassOnTest, ASentSignalReachesThePreviousHandler) {
  EXPECT_EXIT(
      {
        set_handler(exit_on_sent_signal);
        raise_beside_a_guarded_map();
      },
      testing::ExitedWithCode(44), "");
}

TEST_F(MapFaultGuardPassOnTest, ASentSignalEndsTheProcessWithoutAPreviousHandler) {
  EXPECT_EXIT(
      {
        set_handler(nullptr);
        raise_beside_a_guarded_map();
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace quillon
