// Ranged downloads into a sink, against the emulator.
#include "transfer/download.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "emulator/generated_body.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"
#include "transfer/transfer_fixture.hpp"

namespace vorn::transfer {
namespace {

using emulator::BodyShape;
using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;
using testing::eventually;
using testing::milliseconds;
using tracing::CaptureSink;
using tracing::FieldValue;
using tracing::find_field;
using tracing::Level;

// One mebibyte, 1,048,576 bytes, so sizes and range boundaries below work out to exact numbers.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Fixture for the download tests. Every download writes into the same FileSink and records its
// retry pauses in the inherited pause_log, so a test reads both back after the run.
class Download : public testing::TransferFixture {
 protected:
  // Builds the download coroutine without running it. download_file takes the size before the node
  // id, the reverse of this helper's order. Tests that must act while the download runs spawn this
  // awaitable themselves instead of calling fetch.
  boost::asio::awaitable<Expected<std::uint64_t, Errno>> download(std::uint64_t node_id, std::uint64_t size) {
    return download_file(services(), size, node_id, sink, pause_log.pacing());
  }
  // Runs the download to completion on the fixture's runtime and returns the byte count or the
  // errno, blocking the test thread until then.
  Expected<std::uint64_t, Errno> fetch(std::uint64_t node_id, std::uint64_t size) {
    return runtime.run(download(node_id, size));
  }

  // Collects the Range header of each blob request in the order the emulator received them, so the
  // last element is the most recently issued range.
  std::vector<std::string> range_headers() const {
    std::vector<std::string> out;
    for (const auto& r : emulator->requests(RouteKind::blob_get)) out.emplace_back(r.header("Range"));
    return out;
  }

  // A fresh sink for each test, so no test sees bytes left by another.
  std::shared_ptr<testing::FileSink> sink = std::make_shared<testing::FileSink>();
};

// 100 MiB at 10 MiB per range gives exactly ten ranges of equal length, and the body is checked by
// digest rather than held in memory.
TEST_F(Download, LargeObjectArrivesIntactThroughTenRanges) {
  const std::uint64_t size = 100 * kMiB;
  // The third argument selects the generated content; passing the same number to generated_sha256
  // below yields the digest the sink's file must match.
  const auto id = emulator->add_generated_file("/big.bin", size, 42);
  // Installed before the run so that every span and event of the download is captured for the
  // checks at the end.
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  // Wrapping the download in a named span gives the part spans a known parent to test with
  // is_child.
  auto result = runtime.run(tracing::in_span(tracing::span("test:download"), download(id, size)));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, size);

  const int fd = sink->fd();
  // The file must hold exactly size bytes; a longer one would mean a range was written past the
  // end.
  EXPECT_EQ(file_length(fd), static_cast<off_t>(size));
  EXPECT_EQ(sha256_of_fd(fd, size), emulator::generated_sha256(42, size));

  // One signed URL serves all ten ranges, and it is the only request that carries the service
  // token.
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  auto signed_url = emulator->requests(RouteKind::get_signed_url).at(0);
  // The body names the node id as a JSON string and carries a fixed egress purpose; it is matched
  // byte for byte.
  EXPECT_EQ(signed_url.body, R"({"node_id":")" + std::to_string(id) +
                                 R"(","egress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})");
  EXPECT_EQ(signed_url.header("Authorization"), "Zarnik-SDK-Token test-token");
  auto ranges = range_headers();
  // Ranges run concurrently, so their arrival order varies. Sorting the strings puts "bytes=0-..."
  // first, because '0' sorts before every other leading digit.
  std::sort(ranges.begin(), ranges.end());
  ASSERT_EQ(ranges.size(), 10u);
  EXPECT_EQ(ranges.front(), "bytes=0-10485759");
  // Blob requests go straight to the signed URL, so they must carry neither the service token nor
  // a trace-id header.
  for (const auto& blob : emulator->requests(RouteKind::blob_get)) {
    EXPECT_FALSE(blob.has("Authorization"));
    EXPECT_FALSE(blob.has("x-datadog-trace-id"));
  }
  // A clean download prints nothing to standard error; the failure tests below expect one line per
  // failed attempt.
  EXPECT_EQ(stderr_text, "");

  // One span per range, each range its own task inside the caller's span.
  auto file_span = capture->span_named("test:download");
  ASSERT_TRUE(file_span);
  const auto part_spans = capture->spans_named("network:blob.download_part");
  ASSERT_EQ(part_spans.size(), 10u);
  for (const auto& part : part_spans) {
    EXPECT_TRUE(CaptureSink::is_child(part, *file_span));
    // Each part span records the length it expects, 10 MiB here because 100 MiB divides evenly
    // into ranges.
    EXPECT_EQ(*find_field(part, "expected_len"), FieldValue(std::uint64_t{10 * kMiB}));
  }
  // The completion event reports the total byte count, which must equal the full size.
  auto complete = capture->event_with_message("download complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(*find_field(*complete, "downloaded"), FieldValue(size));
  // The signed URL is a credential: only its length is recorded.
  expect_nowhere(*capture, stderr_text, "/blob/");
  auto got_url = capture->event_with_message("got signed download url");
  ASSERT_TRUE(got_url);
  // Only the presence of the length field is checked, since its value depends on the URL the
  // emulator hands out.
  EXPECT_NE(find_field(*got_url, "signed_url_len"), nullptr);
}

// 115,343,360 bytes is 110 MiB: ten full ranges plus an eleventh, 104857600-115343359. Stalling
// the first ten requests must keep the eleventh unsent until one of them is released, so no more
// than ten ranges are in flight.
TEST_F(Download, EleventhRangeStartsOnlyAfterOneOfTheFirstTenSucceeds) {
  const std::uint64_t size = 115'343'360;
  const auto id = emulator->add_generated_file("/eleven.bin", size, 7);
  std::vector<std::shared_ptr<Gate>> gates;
  // Gates bind to the first ten blob requests by arrival number, whichever ranges those turn out
  // to be.
  for (std::uint64_t n = 1; n <= 10; ++n) {
    gates.push_back(std::make_shared<Gate>());
    emulator->fault_nth(RouteKind::blob_get, n, Fault::stall(gates.back()));
  }
  auto pending = tracing::spawn(runtime.executor(), download(id, size), boost::asio::use_future);
  // Waits until each gate holds its request, so all ten are in flight before the count is taken.
  for (auto& gate : gates) ASSERT_TRUE(gate->wait_arrived(1));
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 10u);
  // While all ten stall, no request may yet name the eleventh range.
  for (const auto& range : range_headers()) EXPECT_NE(range, "bytes=104857600-115343359");

  // Releasing any one gate (the fifth here) frees a slot, and the eleventh range must then be
  // requested as the newest Range header.
  gates[4]->open();
  // Polled, because the eleventh request is issued on the runtime's thread after the released
  // range finishes.
  ASSERT_TRUE(eventually([&] { return emulator->request_count(RouteKind::blob_get) == 11; }));
  EXPECT_EQ(range_headers().back(), "bytes=104857600-115343359");
  // Opening the rest lets the download finish; otherwise pending.get() would wait forever.
  for (auto& gate : gates) gate->open();
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sha256_of_fd(sink->fd(), size), emulator::generated_sha256(7, size));
}

// One range fails all three attempts while nine others hang. The download must end with EIO
// without waiting for the hung ranges, and must never start the eleventh range.
TEST_F(Download, FirstFailedRangeEndsTheDownloadWhileOthersAreStalled) {
  const std::uint64_t size = 115'343'360;
  const auto id = emulator->add_generated_file("/eleven.bin", size, 9);
  // The first ten requests are the first ten ranges. One of them fails all its attempts (its
  // retries are requests 11 and 12, since nothing else can finish); the other nine hang.
  auto failing_gate = std::make_shared<Gate>();
  auto stalled_gate = std::make_shared<Gate>();
  // The 500 is held behind its own gate so the test can first confirm that all nine other requests
  // are stalled.
  Fault failing = Fault::status(500);
  failing.gate = failing_gate;
  emulator->fault_nth(RouteKind::blob_get, 1, failing);
  for (std::uint64_t n = 2; n <= 10; ++n) emulator->fault_nth(RouteKind::blob_get, n, Fault::stall(stalled_gate));
  emulator->fault_nth(RouteKind::blob_get, 11, Fault::status(500));
  emulator->fault_nth(RouteKind::blob_get, 12, Fault::status(500));
  ::testing::internal::CaptureStderr();
  auto pending = tracing::spawn(runtime.executor(), download(id, size), boost::asio::use_future);
  ASSERT_TRUE(failing_gate->wait_arrived(1));
  ASSERT_TRUE(stalled_gate->wait_arrived(9));
  // Only the failing request is released. The stalled ones are still held when the result arrives,
  // which shows that the first failed range ends the download on its own.
  failing_gate->open();
  auto result = pending.get();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // Opened only after the result is in, so no stalled range can complete first and change the
  // outcome.
  stalled_gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EIO);
  // Ten first attempts plus two retries of the failing range makes 12.
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 12u);
  for (const auto& range : range_headers()) EXPECT_NE(range, "bytes=104857600-115343359");
  // Two pauses separate three attempts, 200 ms then 400 ms; the recorded pacing returns at once,
  // so no real time passes.
  EXPECT_EQ(pause_log.pauses(), (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
  // Only the failing range speaks: the abandoned ones go quietly.
  EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 3) << stderr_text;
}

// One row of the single-range fault table.
struct RangeFaultCase {
  const char* name;
  std::vector<Fault> faults;  // for the range's first attempts, in order
  Errno expected;             // 0: the body arrives intact
  // The pauses the download must request, in order.
  std::vector<milliseconds> pauses;
  std::vector<std::string> stderr_lines;  // the start of each line
};

// Download fixture driven by RangeFaultCase rows.
class RangeFaults : public Download, public ::testing::WithParamInterface<RangeFaultCase> {};

// One 50,000-byte object: a single range 0-49999.
TEST_P(RangeFaults, RetryAndPauseAsTheFaultRequires) {
  const auto& c = GetParam();
  const std::string body = emulator::generated_bytes(3, 0, 50'000);
  const auto id = emulator->add_file("/f", body);
  // Faults are queued and consumed one per blob request. Once they run out the emulator answers
  // normally, which is how the "then whole" rows succeed.
  for (const auto& f : c.faults) emulator->push_fault(RouteKind::blob_get, f);
  ::testing::internal::CaptureStderr();
  auto result = fetch(id, body.size());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  if (c.expected == 0) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_fd(sink->fd(), 0, body.size()), body);
    // Each queued fault costs one attempt, and one more attempt succeeds: one fault gives two
    // requests.
    EXPECT_EQ(emulator->request_count(RouteKind::blob_get), c.faults.size() + 1);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // A failing row always uses all three attempts of this single range, whatever the fault.
    EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 3u);
  }
  EXPECT_EQ(pause_log.pauses(), c.pauses);
  testing::expect_lines_start_with(stderr_text, c.stderr_lines);
}

// Status failures pause only between attempts (200, 400), while rows whose body is short or names
// another range on every attempt expect a pause after each of the three (200, 400, 600). A 206
// without Content-Range counts as another range. A 206 whose header matches but whose body holds
// 50,001 bytes is caught as too many bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, RangeFaults,
    ::testing::Values(
        RangeFaultCase{"whole_body_with_200",
                       {Fault::blob(BodyShape::whole_200), Fault::blob(BodyShape::whole_200), Fault::blob(BodyShape::whole_200)},
                       EIO,
                       {milliseconds(200), milliseconds(400)},
                       {"download range 0-49999 failed with status 200 OK", "download range 0-49999 failed with status 200 OK",
                        "download range 0-49999 failed with status 200 OK"}},
        RangeFaultCase{"short_on_every_attempt",
                       {Fault::blob(BodyShape::short_by, 1), Fault::blob(BodyShape::short_by, 1),
                        Fault::blob(BodyShape::short_by, 1)},
                       EIO,
                       {milliseconds(200), milliseconds(400), milliseconds(600)},
                       {"downloaded unexpected byte count for range 0-49999: got 49999, expected 50000",
                        "downloaded unexpected byte count for range 0-49999: got 49999, expected 50000",
                        "downloaded unexpected byte count for range 0-49999: got 49999, expected 50000"}},
        RangeFaultCase{"short_once_then_whole", {Fault::blob(BodyShape::short_by, 10)}, 0, {milliseconds(200)},
                       {"downloaded unexpected byte count for range 0-49999: got 49990, expected 50000"}},
        RangeFaultCase{"long_once_then_whole", {Fault::blob(BodyShape::long_by, 10)}, 0, {milliseconds(200)},
                       {"downloaded too many bytes for range 0-49999"}},
        RangeFaultCase{"dropped_mid_body", {Fault::blob(BodyShape::cut_after, 1000)}, 0, {milliseconds(200)},
                       {"failed to read download range 0-49999: "}},
        RangeFaultCase{"server_error_twice", {Fault::status(503), Fault::status(500)}, 0,
                       {milliseconds(200), milliseconds(400)},
                       {"download range 0-49999 failed with status 503 Service Unavailable",
                        "download range 0-49999 failed with status 500 Internal Server Error"}},
        RangeFaultCase{"another_range_once_then_whole",
                       {Fault::status(206, std::string(50'000, 'X'),
                                      {{"Content-Range", "bytes 50000-99999/100000"}})},
                       0,
                       {milliseconds(200)},
                       {"download range 0-49999 answered with another range: bytes 50000-99999/100000"}},
        RangeFaultCase{"another_range_on_every_attempt",
                       {Fault::status(206, std::string(50'000, 'X'), {{"Content-Range", "bytes 1-50000/50001"}}),
                        Fault::status(206, std::string(50'000, 'X'), {{"Content-Range", "bytes 1-50000/50001"}}),
                        Fault::status(206, std::string(50'000, 'X'), {{"Content-Range", "bytes 1-50000/50001"}})},
                       EIO,
                       {milliseconds(200), milliseconds(400), milliseconds(600)},
                       {"download range 0-49999 answered with another range: bytes 1-50000/50001",
                        "download range 0-49999 answered with another range: bytes 1-50000/50001",
                        "download range 0-49999 answered with another range: bytes 1-50000/50001"}},
        RangeFaultCase{"no_content_range_once_then_whole",
                       {Fault::status(206, emulator::generated_bytes(3, 0, 50'000))},
                       0,
                       {milliseconds(200)},
                       {"download range 0-49999 answered with another range: no Content-Range"}},
        RangeFaultCase{"range_with_a_longer_length_once_then_whole",
                       {Fault::status(206, emulator::generated_bytes(3, 0, 50'001),
                                      {{"Content-Range", "bytes 0-49999/50000"}})},
                       0,
                       {milliseconds(200)},
                       {"downloaded too many bytes for range 0-49999"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the swapped-range table.
struct AnotherRangeCase {
  const char* name;
  std::size_t wrong_answers;  // the first answers carry the other range's bytes
  Errno expected;             // 0: the body arrives intact
};

// Download fixture driven by AnotherRangeCase rows.
class AnotherRange : public Download, public ::testing::WithParamInterface<AnotherRangeCase> {};

// Two ranges of one object, each answered with the other's bytes (right length, a Content-Range
// naming the other range). The sink's file starts full of a marker that no answer holds.
TEST_P(AnotherRange, IsRetriedAndNeverStored) {
  const auto& c = GetParam();
  // Two full ranges, so each blob request asks for exactly kRangeSize bytes.
  const std::uint64_t size = 2 * kRangeSize;
  const auto id = emulator->add_generated_file("/two.bin", size, 11);
  for (std::size_t i = 0; i < c.wrong_answers; ++i) {
    // Each queued fault answers one request with kRangeSize bytes of the other range, whichever
    // range that request was for.
    emulator->push_fault(RouteKind::blob_get, Fault::blob(BodyShape::other_range, kRangeSize));
  }
  // Filling the whole file before the run lets the failure row prove that refused bytes never
  // reach the sink.
  const std::string marker(size, 'U');
  ASSERT_EQ(::pwrite(sink->fd(), marker.data(), marker.size(), 0), static_cast<ssize_t>(size));
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = fetch(id, size);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  // Each refused answer logs this event once, so in a successful row their count equals the number
  // of wrong answers.
  const auto refusals = capture->events_with_message("download part returned another range");
  const int fd = sink->fd();
  if (c.expected == 0) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sha256_of_fd(fd, size), emulator::generated_sha256(11, size));
    EXPECT_EQ(refusals.size(), c.wrong_answers);
    // Two good answers plus one request per wrong answer: four for once_then_right.
    EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 2 + c.wrong_answers);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // With six wrong answers every attempt of both ranges is refused. The download ends as soon as
    // one range has used its three attempts, so only three refusals are certain.
    EXPECT_GE(refusals.size(), 3u);
    EXPECT_TRUE(read_fd(fd, 0, size) == marker) << "bytes of another range were stored";
  }
  ASSERT_FALSE(refusals.empty());
  // The refusal is logged as a warning that shows the Content-Range it received.
  EXPECT_EQ(refusals[0].level, Level::Warn);
  const auto* shown = find_field(refusals[0], "content_range");
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(std::get<std::string>(*shown).starts_with("bytes ")) << std::get<std::string>(*shown);
  EXPECT_NE(stderr_text.find("answered with another range: bytes "), std::string::npos) << stderr_text;
}

// once_then_right spends the first two answers on refusals, and those can hit either range;
// on_every_attempt has enough wrong answers to cover three attempts of both.
INSTANTIATE_TEST_SUITE_P(Answers, AnotherRange,
                         ::testing::Values(AnotherRangeCase{"once_then_right", 2, 0},
                                           AnotherRangeCase{"on_every_attempt", 6, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// The object is shorter than the caller expects (replaced since the caller learnt its size):
// the range that reaches past its end fails at once with ESTALE, asked once and without a pause,
// and nothing is retried in the hope that the body grows back.
struct ShorterBodyCase {
  const char* name;
  // The size the emulator actually holds.
  std::uint64_t object_size;
  // The size the caller passes to the download, larger than the object.
  std::uint64_t expected_size;
  std::string failed_range;  // as the Range header names it
  std::string line;
  // Prints only the name, so test output shows the case name instead of the struct's bytes.
  friend void PrintTo(const ShorterBodyCase& c, std::ostream* os) { *os << c.name; }
};

class ShorterBody : public Download, public ::testing::WithParamInterface<ShorterBodyCase> {};

TEST_P(ShorterBody, EndsTheDownloadAtOnceWithEstale) {
  const auto& c = GetParam();
  // A zero-size object is added as an empty file; the others get generated content.
  const auto id = c.object_size == 0 ? emulator->add_file("/f", "")
                                     : emulator->add_generated_file("/f", c.object_size, 5);
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = fetch(id, c.expected_size);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ESTALE);
  const auto ranges = range_headers();
  // The failing range is asked for exactly once: ESTALE is not retried.
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=" + c.failed_range), 1);
  // No pause at all, since the failure ends the download without retrying.
  EXPECT_EQ(pause_log.pauses(), std::vector<milliseconds>{});
  EXPECT_NE(stderr_text.find(c.line + "\n"), std::string::npos) << stderr_text;
  auto found = capture->event_with_message("download part found the remote body shorter than expected");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->level, Level::Warn);
  // The warning reports the remote size, which must equal object_size.
  EXPECT_EQ(*find_field(*found, "remote_size"), FieldValue(c.object_size));
}

// In ends_inside_the_second_range, an expected 20 MiB gives ranges 0-10485759 and
// 10485760-20971519. The object holds 10,485,860 bytes, so the first range is whole and the second
// runs past the end. In ends_before_the_second_range the five-byte second range starts exactly at
// the object's end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShorterBody,
    ::testing::Values(
        ShorterBodyCase{"ends_inside_the_range", 3, 14, "0-13",
                        "download range 0-13 lies past the end of the remote body of 3 bytes"},
        ShorterBodyCase{"empty", 0, 14, "0-13", "download range 0-13 lies past the end of the remote body of 0 bytes"},
        ShorterBodyCase{"ends_inside_the_second_range", kRangeSize + 100, 2 * kRangeSize, "10485760-20971519",
                        "download range 10485760-20971519 lies past the end of the remote body of 10485860 bytes"},
        ShorterBodyCase{"ends_before_the_second_range", kRangeSize, kRangeSize + 5, "10485760-10485764",
                        "download range 10485760-10485764 lies past the end of the remote body of 10485760 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero-byte download still fetches a signed URL, but it plans no ranges and ends at once with a
// count of 0.
TEST_F(Download, ZeroSizeStillAsksForTheUrlButFetchesNoRange) {
  const auto id = emulator->add_file("/empty", "");
  auto capture = CaptureSink::install();
  auto result = fetch(id, 0);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 0u);
  // With no ranges the queued event is never logged.
  EXPECT_FALSE(capture->event_with_message("download ranges queued"));
  auto complete = capture->event_with_message("download complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(*find_field(*complete, "downloaded"), FieldValue(std::uint64_t{0}));
  // Nothing is written, so the sink's file stays empty.
  EXPECT_EQ(file_length(sink->fd()), 0);
}

// One row of the signed-URL failure table.
struct SignedUrlCase {
  const char* name;
  Fault fault;
  std::string stderr_line;  // with {node} for the node id
  // The message of the event that must appear in the capture.
  const char* event;
};

class SignedUrlFailures : public Download, public ::testing::WithParamInterface<SignedUrlCase> {};

TEST_P(SignedUrlFailures, EndInEioWithoutARange) {
  const auto& c = GetParam();
  // The four-byte body is never fetched, because every row fails before any range.
  const auto id = emulator->add_file("/f", "body");
  emulator->push_fault(RouteKind::get_signed_url, c.fault);
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = fetch(id, 4);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EIO);
  std::string line = c.stderr_line;
  // 6 is the length of "{node}"; the placeholder becomes the node id that the emulator assigned.
  line.replace(line.find("{node}"), 6, std::to_string(id));
  EXPECT_EQ(stderr_text, line + "\n");
  EXPECT_TRUE(capture->event_with_message(c.event));
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 0u);
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);  // never retried
}

// A body of {"data":{}} fails to parse at all, while {"data":null} parses and is then reported as
// missing data.url.
INSTANTIATE_TEST_SUITE_P(
    Answers, SignedUrlFailures,
    ::testing::Values(
        SignedUrlCase{"not_found", Fault::status(404, "no such node"),
                      "get-signed-url failed for node {node} with 404 Not Found: no such node",
                      "get-signed-url returned unsuccessful status"},
        SignedUrlCase{"not_json", Fault::status(200, "<html>"),
                      "failed to parse get-signed-url response for node {node}: error decoding response body",
                      "get-signed-url response parse failed"},
        SignedUrlCase{"url_missing_inside_data", Fault::status(200, R"({"data":{}})"),
                      "failed to parse get-signed-url response for node {node}: error decoding response body",
                      "get-signed-url response parse failed"},
        SignedUrlCase{"null_data", Fault::status(200, R"({"data":null})"),
                      "get-signed-url response for node {node} did not include data.url",
                      "get-signed-url response missing data.url"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::transfer
