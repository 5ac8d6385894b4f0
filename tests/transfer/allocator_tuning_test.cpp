// What the allocator settings of the program must give: a request buffer (up to 1 MiB) freed and
// taken again by the next request stays with the process instead of being faulted in anew, on
// the main arena and on a thread's own arena alike; what each thread's arena keeps once idle
// stays about one such buffer, so that it does not add up with the thread count; a transfer
// buffer (10 MiB) still goes back to the system as soon as it is freed, and so does a smaller
// one made apart from the arenas.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/allocator_tuning.hpp"

namespace vorn::transfer {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kPage = 4096;

long thread_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The buffers of `in_flight` requests at once: taken, zero-filled as a read's buffer is, and
// freed.
void requests(std::size_t size, int in_flight) {
  std::vector<char*> buffers;
  for (int i = 0; i < in_flight; ++i) {
    char* buffer = static_cast<char*>(std::malloc(size));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0, size);
    asm volatile("" : : "r"(buffer) : "memory");  // the buffer is used, so it is really taken
    buffers.push_back(buffer);
  }
  for (char* buffer : buffers) std::free(buffer);
}

// The minor faults of `rounds` rounds of requests after a first one, on the calling thread.
long faults_of_later_requests(std::size_t size, int in_flight, int rounds) {
  requests(size, in_flight);
  const long before = thread_minor_faults();
  for (int i = 0; i < rounds; ++i) requests(size, in_flight);
  return thread_minor_faults() - before;
}

struct RequestCase {
  const char* name;
  std::size_t size;
  int in_flight;
  bool own_thread;  // a thread of its own allocates from an arena of its own, not the main one
};

class RequestBufferReuse : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBufferReuse, FreedRequestBufferIsNotFaultedInAgain) {
  tune_allocator_for_transfers();
  const RequestCase c = GetParam();
  constexpr int kRounds = 16;
  long faults = 0;
  if (c.own_thread) {
    std::thread([&] { faults = faults_of_later_requests(c.size, c.in_flight, kRounds); }).join();
  } else {
    faults = faults_of_later_requests(c.size, c.in_flight, kRounds);
  }
  // Handing the buffers back at each free would fault in all of their pages every round.
  EXPECT_LT(faults, static_cast<long>(c.size / kPage))
      << kRounds << " rounds of " << c.in_flight << " requests of " << c.size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RequestBufferReuse,
                         ::testing::Values(RequestCase{"nfs_reads_main_arena", 128 * kKiB, 4, false},
                                           RequestCase{"nfs_reads_thread_arena", 128 * kKiB, 4, true},
                                           RequestCase{"fuse_read_main_arena", kMiB, 1, false},
                                           RequestCase{"fuse_reads_thread_arena", kMiB, 2, true},
                                           RequestCase{"fuse_write_with_header_thread_arena", kMiB + kPage, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Threads that each served a few 1 MiB requests at once and then went idle, alive together so
// that each has an arena of its own: each may keep about one buffer, not all it had in flight.
TEST(IdleArenas, KeepAboutOneRequestBufferEach) {
  tune_allocator_for_transfers();
  constexpr int kThreads = 8;
  constexpr int kInFlight = 4;
  std::barrier step(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::free(std::malloc(64));  // the thread's arena exists before the first count
      step.arrive_and_wait();
      step.arrive_and_wait();
      char* buffers[kInFlight];
      for (char*& buffer : buffers) {
        buffer = static_cast<char*>(std::malloc(kMiB));
        std::memset(buffer, 0, kMiB);
        asm volatile("" : : "r"(buffer) : "memory");
      }
      for (char* buffer : buffers) std::free(buffer);
      step.arrive_and_wait();  // idle from here on
      step.arrive_and_wait();
    });
  }
  step.arrive_and_wait();
  const long before = resident_kib();
  step.arrive_and_wait();
  step.arrive_and_wait();
  const long kept = resident_kib() - before;
  step.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  ASSERT_GE(before, 0);
  EXPECT_LT(kept / kThreads, static_cast<long>(3 * kMiB / 2 / kKiB))
      << kThreads << " idle threads kept " << kept << " KiB after " << kInFlight << " requests of 1 MiB each";
}

TEST(TransferBuffer, GoesBackToTheSystemWhenFreedOnAnyThread) {
  tune_allocator_for_transfers();
  auto check = [] {
    const std::size_t mapped_before = mallinfo2().hblkhd;
    char* buffer = static_cast<char*>(std::malloc(10 * kMiB));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 1, 10 * kMiB);
    asm volatile("" : : "r"(buffer) : "memory");
    EXPECT_GE(mallinfo2().hblkhd, mapped_before + 10 * kMiB) << "a transfer buffer is a mapping of its own";
    std::free(buffer);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "and it is unmapped at once when freed";
  };
  // Twice on each: glibc's own rule would raise the threshold after the first free.
  check();
  check();
  std::thread([&] {
    check();
    check();
  }).join();
}

// A download's chunk buffer and a kept read buffer are smaller than the mmap threshold, yet each
// must be a mapping of its own: held by many threads for a while and freed below longer-lived
// allocations, arena chunks could never be trimmed.
TEST(TransferBuffer, BuffersApartFromTheArenasAreMappingsOfTheirOwnWhateverTheirSize) {
  tune_allocator_for_transfers();
  auto check = [](std::size_t size) {
    SCOPED_TRACE(size);
    const std::size_t mapped_before = mallinfo2().hblkhd;
    {
      std::vector<char> buffer = buffer_apart_from_arenas(size);
      ASSERT_EQ(buffer.size(), size);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\0'), static_cast<std::ptrdiff_t>(size)) << "zero-filled";
      EXPECT_GE(mallinfo2().hblkhd, mapped_before + size) << "a mapping of its own";
    }
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "unmapped at once when dropped";
  };
  for (const std::size_t size : {256 * kKiB, kMiB}) {
    check(size);
    std::thread([&] { check(size); }).join();
  }
}

}  // namespace
}  // namespace vorn::transfer
