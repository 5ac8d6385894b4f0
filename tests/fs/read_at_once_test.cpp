// The read a FUSE worker answers itself: it must answer only with bytes that are local and only
// while the session is free, and decline everything else without waiting, so that the full read
// (run in a task) serves it instead.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "fs/operations.hpp"
#include "fs/read_buffers.hpp"
#include "fs/session_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;

// 300 bytes that differ from one position to the next, so that a misplaced range shows.
std::string stored_body() {
  std::string body;
  for (int i = 0; i < 300; ++i) body.push_back(static_cast<char>('a' + i % 26));
  return body;
}

class ReadAtOnce : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/f", stored_body());
  }

  // The size of `open_large_file`'s file: large enough for its reads to take kept buffers, and
  // of an odd size.
  static constexpr std::size_t kLargeSize = 3 * ReadBufferPool::kSmallestKeptRead + 5;

  // Opens a downloaded file of kLargeSize bytes whose pattern shows any shift; its handle, its
  // bytes in `stored`.
  std::uint64_t open_large_file(std::string& stored) {
    stored.assign(kLargeSize, '\0');
    for (std::size_t i = 0; i < kLargeSize; ++i) stored[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    emulator->add_file("/d/large", stored);
    const std::uint64_t fh = open_ok("/d/large");
    EXPECT_EQ(read_at(fh, 0, kLargeSize).value(), stored);
    EXPECT_TRUE(downloaded(session_of(fh)));
    return fh;
  }

  // The bytes try_read answers through a counted handle, as the FUSE worker calls it; nothing
  // when it declined. None of these reads may fail.
  std::optional<std::string> read_now(std::uint64_t fh, std::uint64_t offset, std::uint32_t size) {
    auto handle = run(lookup_open_handle(*state, fh));
    EXPECT_TRUE(handle);
    if (!handle) return std::nullopt;
    auto bytes = try_read(*state, 0, *handle, offset, size);
    if (!bytes) return std::nullopt;
    if (!*bytes) {
      ADD_FAILURE() << "try_read failed: errno " << bytes->error();
      return "<failed>";
    }
    return std::string((*bytes)->begin(), (*bytes)->end());
  }

  // With the session taken by a writer: try_read declines, the full read of the same range waits
  // for the writer, and once `let_go` lets it finish the read answers `expected`.
  void expect_declined_and_read_waits(std::uint64_t fh, const std::shared_ptr<SessionLock>& session,
                                      std::uint64_t offset, std::uint32_t size, const std::function<void()>& let_go,
                                      const std::string& expected) {
    EXPECT_EQ(read_now(fh, offset, size), std::nullopt) << "answered while a writer has the session";
    auto handle = run(lookup_open_handle(*state, fh));
    ASSERT_TRUE(handle);
    auto waiting = start(read(*state, 0, *handle, offset, size));
    EXPECT_FALSE(finished(waiting)) << "the read went ahead of the writer";
    EXPECT_FALSE(session->try_read()) << "the session must still be taken";
    let_go();
    auto bytes = waiting.get();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
  }
};

TEST_F(ReadAtOnce, AnswersOnlyFromLocalBytesAndExactlyTheRequestedRange) {
  const std::string stored = stored_body();
  const std::string ours(100, 'W');
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_EQ(write_at(fh, 0, ours).value(), 100u);

  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    std::optional<std::string> answer;  // nothing: declined
  };
  const auto check = [&](const Case& c) {
    const auto downloads = count(RouteKind::blob_get);
    const auto answer = read_now(fh, c.offset, c.size);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(count(RouteKind::blob_get), downloads) << c.name << ": try_read must never download";
  };

  // Only [0,100) is local: the store's bytes beyond it are not downloaded yet.
  const Case written_only[] = {
      {"inside the written range", 10, 50, std::string(50, 'W')},
      {"the whole written range", 0, 100, ours},
      {"an empty read inside it", 40, 0, ""},
      {"reaching past the written range", 0, 200, std::nullopt},
      {"beyond the written range", 150, 10, std::nullopt},
      {"offset and size overflow", ~std::uint64_t{0} - 1, 4, std::nullopt},
  };
  for (const Case& c : written_only) check(c);

  // The full read downloads what is missing and keeps our bytes.
  EXPECT_EQ(read_at(fh, 0, 200).value(), ours + stored.substr(100, 100));
  ASSERT_TRUE(downloaded(session_of(fh)));

  const Case downloaded[] = {
      {"our bytes and the store's", 90, 20, std::string(10, 'W') + stored.substr(100, 10)},
      {"the store's bytes", 200, 50, stored.substr(200, 50)},
      {"crossing the end of the file: a short read", 250, 100, stored.substr(250)},
      {"at the end of the file", 300, 10, ""},
      {"past the end of the file", 1000, 10, ""},
  };
  for (const Case& c : downloaded) check(c);
}

TEST_F(ReadAtOnce, DeclinesWhileAnUploadHoldsTheSessionAndTheReadThenWaitsForIt) {
  const std::uint64_t fh = open_ok("/d/f");
  auto session = session_of(fh);
  ASSERT_TRUE(write_at(fh, 0, "first"));
  ASSERT_EQ(read_now(fh, 0, 5), "first") << "local and free: answered";

  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::part_put, Fault::stall(gate));
  auto flush = start(fsync(*state, 0, fh, true));
  ASSERT_TRUE(gate->wait_arrived(1));

  expect_declined_and_read_waits(fh, session, 0, 8, [&] { gate->open(); }, "firstfgh");
  ASSERT_TRUE(flush.get());
  EXPECT_EQ(emulator->read_file("/d/f"), "first" + stored_body().substr(5));
  EXPECT_EQ(read_now(fh, 3, 4), "stfg") << "free again after the upload";
}

TEST_F(ReadAtOnce, DeclinesWhileAWriterWaitsForTheSessionAndTheReadThenSeesItsBytes) {
  const std::uint64_t fh = open_ok("/d/f");
  auto session = session_of(fh);
  ASSERT_TRUE(write_at(fh, 0, "first"));

  // A reader holds the session, so the write waits; the lock then refuses new readers.
  auto holder = session->try_read();
  ASSERT_TRUE(holder);
  auto write_waits = start(write(*state, 0, fh, 0, std::span<const char>("SECOND", 6)));
  while (auto probe = session->try_read()) {
    probe.reset();
    std::this_thread::yield();
  }

  expect_declined_and_read_waits(fh, session, 0, 6, [&] { holder.reset(); }, "SECOND");
  EXPECT_EQ(write_waits.get().value(), 6u);
  EXPECT_EQ(read_now(fh, 0, 6), "SECOND");
  ASSERT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "SECOND" + stored_body().substr(6));
}

// The front ends hand a read's buffer back once its reply has gone, and the next large read
// fills that same buffer again without clearing it: a read that comes up short must then carry
// its own bytes only, never the ones an earlier read left behind.
TEST_F(ReadAtOnce, AHandedBackBufferCarriesOnlyTheBytesOfTheReadThatFillsItAgain) {
  constexpr std::size_t kSize = kLargeSize;
  std::string stored;
  const std::uint64_t fh = open_large_file(stored);

  constexpr std::uint32_t kRead = 2 * ReadBufferPool::kSmallestKeptRead;
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    std::string answer;
  };
  const Case cases[] = {
      {"crossing the end of the file", kSize - 100, kRead, stored.substr(kSize - 100)},
      {"at the end of the file", kSize, kRead, ""},
      {"asking more than the file holds", 0, ReadBufferPool::kBufferBytes, stored},
      {"smaller than the read before", 10, kRead, stored.substr(10, kRead)},
  };
  for (const bool at_once : {true, false}) {
    // The worker's answer at once, or the full read that a task runs.
    auto read_through = [&](std::uint64_t offset, std::uint32_t size) -> Expected<std::vector<char>, Errno> {
      auto handle = run(lookup_open_handle(*state, fh));
      if (!handle) return unexpected(handle.error());
      if (!at_once) return run(read(*state, 0, *handle, offset, size));
      auto bytes = try_read(*state, 0, *handle, offset, size);
      if (!bytes) return unexpected(EAGAIN);
      return std::move(*bytes);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_once ? ", answered at once" : ", by a task"));
      auto full = read_through(0, kSize);
      ASSERT_TRUE(full) << full.error();
      ASSERT_TRUE(std::string(full->begin(), full->end()) == stored);
      const char* storage = full->data();
      give_back_read_buffer(*state, std::move(*full));

      auto again = read_through(c.offset, c.size);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->data(), storage) << "the buffer handed back is the one filled again";
      EXPECT_EQ(again->size(), c.answer.size());
      EXPECT_TRUE(std::string(again->begin(), again->end()) == c.answer);
      give_back_read_buffer(*state, std::move(*again));
    }
  }
}

// The FUSE front end answers a read of local bytes from the backing file itself (spliced). It
// is handed exactly what a positional read would give, and only while the session's read lock
// holds: a write or truncation between its look at the bytes and the end of its reply would
// change or cut a reply already under way.
TEST_F(ReadAtOnce, HandsTheBackingFileRangeToTheSenderUnderTheSessionLock) {
  constexpr std::size_t kSize = kLargeSize;
  std::string stored;
  const std::uint64_t fh = open_large_file(stored);
  auto session = session_of(fh);

  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    std::string answer;
  };
  constexpr std::uint32_t kRead = 2 * ReadBufferPool::kSmallestKeptRead;
  const Case cases[] = {
      {"inside the file", 10, kRead, stored.substr(10, kRead)},
      {"crossing the end of the file", kSize - 100, kRead, stored.substr(kSize - 100)},
      {"at the end of the file", kSize, kRead, ""},
      {"past the end of the file", kSize + 4096, kRead, ""},
  };
  for (const bool sent : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sent ? ", sent" : ", declined by the sender"));
      auto capture = tracing::CaptureSink::install();
      std::optional<std::string> handed;
      bool locked_meanwhile = false;
      const auto send = [&](int fd, std::uint64_t offset, std::uint32_t count) {
        std::string bytes(count, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        handed = bytes;
        locked_meanwhile = !session->try_write();
        return sent;
      };
      auto handle = run(lookup_open_handle(*state, fh));
      ASSERT_TRUE(handle);
      auto answer = try_read(*state, 0, *handle, c.offset, c.size, send);
      ASSERT_TRUE(answer.has_value()) << "local bytes with the session free: answered at once";
      ASSERT_EQ(handed, c.answer) << "the sender must get exactly the bytes a read gives";
      EXPECT_TRUE(locked_meanwhile) << "the session was free while the sender sent";
      if (sent) {
        EXPECT_TRUE(std::holds_alternative<ReadSent>(*answer));
      } else {
        auto* bytes = std::get_if<Expected<std::vector<char>, Errno>>(&*answer);
        ASSERT_TRUE(bytes && *bytes);
        EXPECT_TRUE(std::string((*bytes)->begin(), (*bytes)->end()) == c.answer);
        give_back_read_buffer(*state, std::move(**bytes));
      }
      auto done = capture->events_with_message("read complete from cached backing file");
      ASSERT_EQ(done.size(), 1u);
      const auto* count = tracing::find_field(done[0], "bytes_read");
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(*count, tracing::FieldValue(std::uint64_t{c.answer.size()}));
      EXPECT_EQ(capture->spans_named("fs:read").size(), 1u);
    }
  }

  // Bytes that are not local are never handed over: the read waits for them in a task.
  const std::uint64_t other = open_ok("/d/f");
  ASSERT_TRUE(write_at(other, 0, "local"));
  auto handle = run(lookup_open_handle(*state, other));
  ASSERT_TRUE(handle);
  bool called = false;
  const auto send = [&](int, std::uint64_t, std::uint32_t) { return called = true; };
  EXPECT_FALSE(try_read(*state, 0, *handle, 0, 200, send).has_value());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vorn::fs::testing
