// Multipart uploads and zero-filled objects, against the emulator.
#include "transfer/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <regex>

#include "emulator/digest.hpp"
#include "emulator/generated_body.hpp"
#include "interval/temp_file.hpp"
#include "transfer/transfer_fixture.hpp"

namespace vorn::transfer {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;
using testing::eventually;
using testing::milliseconds;
using tracing::CaptureSink;
using tracing::FieldValue;
using tracing::find_field;

// One mebibyte, so part sizes below come out to exact numbers.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The part numbers of an end-upload body, in the order listed.
std::vector<std::uint64_t> part_numbers_of(const std::string& end_upload_body) {
  // Matches each "PartNumber": followed by digits; group 1 holds the digits. The regex is built
  // once and reused on every call.
  static const std::regex kNumber(R"re("PartNumber":([0-9]+))re");
  std::vector<std::uint64_t> numbers;
  // Matches are visited in order of appearance, so the result keeps the body's order rather than
  // sorting it.
  for (auto it = std::sregex_iterator(end_upload_body.begin(), end_upload_body.end(), kNumber); it != std::sregex_iterator();
       ++it) {
    numbers.push_back(std::stoull((*it)[1].str()));
  }
  return numbers;
}

// Fixture for uploads. The source bytes go into an unlinked temporary file whose descriptor is
// handed to upload_file, and retry pauses are recorded in pause_log.
class Upload : public testing::TransferFixture {
 protected:
  // A private temporary file holding `bytes`.
  OwnedFd file_with(const std::string& bytes) {
    auto file = interval::create_unlinked_temp_file();
    EXPECT_TRUE(file);
    // pwrite at offset 0 leaves the descriptor's own position untouched.
    EXPECT_EQ(::pwrite(file->get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return std::move(*file);
  }

  // Runs the upload to completion and returns the new version id or an errno; the path is first
  // turned into the emulator's remote URI.
  Expected<std::string, Errno> upload(const std::string& path, std::uint64_t size, int fd) {
    return runtime.run(upload_file(services(), emulator->remote_uri(path), size, fd, pause_log.pacing()));
  }
};

// 25 MiB in 10 MiB parts gives three parts, the last of 5 MiB, and the existing file must gain a
// new version.
TEST_F(Upload, FileArrivesIntactAsANewVersionInThreeParts) {
  emulator->add_file("/docs/report.bin", "old version");
  // The old version id is kept to show that the upload produced a different one.
  const auto old_version = emulator->find("/docs/report.bin")->version_id;
  const std::uint64_t size = 25 * kMiB;
  const std::string bytes = emulator::generated_bytes(11, 0, size);
  auto file = file_with(bytes);
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto version = upload("/docs/report.bin", size, file.get());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(version) << version.error();

  const auto node = emulator->find("/docs/report.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->version_id, *version);
  EXPECT_NE(*version, old_version);
  EXPECT_EQ(emulator::sha256_hex(*emulator->read_file("/docs/report.bin")), emulator::sha256_hex(bytes));

  const std::string uri = emulator->remote_uri("/docs/report.bin");
  auto start = emulator->requests(RouteKind::start_upload).at(0);
  // The start request carries the full remote URI, a part count of 3 and a fixed ingress purpose,
  // matched byte for byte.
  EXPECT_EQ(start.body, R"({"path":")" + uri +
                            R"(","content_type":"application/octet-stream","part_count":3,"ingress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})");
  EXPECT_EQ(start.header("Authorization"), "Zarnik-SDK-Token test-token");
  auto parts = emulator->requests(RouteKind::part_put);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::uint64_t> sizes;
  // Parts go to the URLs returned by start-upload, so they carry neither the service token nor a
  // trace-id header.
  for (const auto& p : parts) {
    sizes.push_back(p.body_size);
    EXPECT_FALSE(p.has("Authorization"));
    EXPECT_FALSE(p.has("x-datadog-trace-id"));
  }
  // Parts are sent concurrently, so the body sizes are sorted to make the check independent of
  // arrival order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{5 * kMiB, 10 * kMiB, 10 * kMiB}));
  // End-upload lists the parts by number, 1 through 3.
  EXPECT_EQ(part_numbers_of(emulator->requests(RouteKind::end_upload).at(0).body), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(stderr_text, "");

  // The upload span records the target URI and the plan: three parts of 10 MiB.
  auto span = capture->span_named("network:vorn.upload_file");
  ASSERT_TRUE(span);
  EXPECT_EQ(*find_field(*span, "path"), FieldValue(uri));
  EXPECT_EQ(*find_field(*span, "part_count"), FieldValue(std::uint64_t{3}));
  EXPECT_EQ(*find_field(*span, "part_size"), FieldValue(std::uint64_t{10 * kMiB}));
  EXPECT_EQ(capture->spans_named("network:blob.upload_part").size(), 3u);
  // No captured string field and no standard-error text may contain "/part/".
  expect_nowhere(*capture, stderr_text, "/part/");
}

// 10 MiB + 100 bytes makes two parts. Holding whichever part request arrives first lets the other
// part finish before it, so the parts complete out of order.
TEST_F(Upload, PartsFinishingOutOfOrderAreListedInOrder) {
  emulator->add_dir("/d");
  const std::uint64_t size = 10 * kMiB + 100;
  auto file = file_with(emulator::generated_bytes(2, 0, size));
  auto gate = std::make_shared<Gate>();
  auto capture = CaptureSink::install();
  // Whichever part arrives first is held until the other has had its answer.
  emulator->fault_nth(RouteKind::part_put, 1, Fault::stall(gate));
  auto pending = tracing::spawn(runtime.executor(),
                                upload_file(services(), emulator->remote_uri("/d/f"), size, file.get(), pause_log.pacing()),
                                boost::asio::use_future);
  ASSERT_TRUE(gate->wait_arrived(1));
  // Waiting until the capture holds one part span ensures the unheld part has been handled before
  // the held one is released.
  ASSERT_TRUE(eventually([&] { return capture->spans_named("network:blob.upload_part").size() == 1; }));
  gate->open();
  auto version = pending.get();
  ASSERT_TRUE(version) << version.error();
  // Even when part 2 finishes first, end-upload lists part 1 before part 2.
  EXPECT_EQ(part_numbers_of(emulator->requests(RouteKind::end_upload).at(0).body), (std::vector<std::uint64_t>{1, 2}));
}

// One row of the part-fault table.
struct PartFaultCase {
  const char* name;
  std::vector<Fault> faults;  // for the part's attempts, in order
  // 0 means the upload succeeds.
  Errno expected;
  std::vector<milliseconds> pauses;
  std::vector<std::string> stderr_lines;  // the start of each line
};

class PartFaults : public Upload, public ::testing::WithParamInterface<PartFaultCase> {};

// A ten-byte file is a single part, so every queued fault hits successive attempts of that part.
TEST_P(PartFaults, RetryAsTheAnswerRequires) {
  const auto& c = GetParam();
  emulator->add_dir("/d");
  const std::string bytes = "part bytes";
  auto file = file_with(bytes);
  for (const auto& f : c.faults) emulator->push_fault(RouteKind::part_put, f);
  ::testing::internal::CaptureStderr();
  auto version = upload("/d/f", bytes.size(), file.get());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  if (c.expected == 0) {
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(emulator->read_file("/d/f"), bytes);
  } else {
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), c.expected);
    // A part that never succeeds stops the upload before end-upload is sent.
    EXPECT_EQ(emulator->request_count(RouteKind::end_upload), 0u);
  }
  EXPECT_EQ(pause_log.pauses(), c.pauses);
  testing::expect_lines_start_with(stderr_text, c.stderr_lines);
}

// Three missing ETags use up all three attempts with two pauses, then end in EIO. An ETag holding
// non-ASCII bytes is reported and retried the same way as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Answers, PartFaults,
    ::testing::Values(
        PartFaultCase{"missing_etag_retried", {Fault::no_etag()}, 0, {milliseconds(200)},
                      {"upload part 1 response did not include ETag"}},
        PartFaultCase{"missing_etag_every_time",
                      {Fault::no_etag(), Fault::no_etag(), Fault::no_etag()},
                      EIO,
                      {milliseconds(200), milliseconds(400)},
                      {"upload part 1 response did not include ETag", "upload part 1 response did not include ETag",
                       "upload part 1 response did not include ETag"}},
        PartFaultCase{"non_ascii_etag", {Fault::status(200, "", {{"ETag", "\"caf\xc3\xa9\""}})}, 0, {milliseconds(200)},
                      {"upload part 1 response did not include ETag"}},
        PartFaultCase{"server_error_then_stored", {Fault::status(500)}, 0, {milliseconds(200)},
                      {"upload part 1 failed with status 500 Internal Server Error"}},
        PartFaultCase{"two_server_errors_then_stored", {Fault::status(503), Fault::status(502)}, 0,
                      {milliseconds(200), milliseconds(400)},
                      {"upload part 1 failed with status 503 Service Unavailable",
                       "upload part 1 failed with status 502 Bad Gateway"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A part goes out read from the file piece by piece, and a retry reads it again: every attempt
// of a part of several pieces sends the part whole, and the object holds the file's bytes.
TEST_F(Upload, RetriedPartSendsTheWholePartAgainFromTheFile) {
  emulator->add_dir("/d");
  // The size is one minimum-size part plus one and a half pieces, so the file splits into two
  // parts and the second is read from the file in more than one piece.
  const std::uint64_t size = kMinPartSize + 3 * kUploadPieceSize / 2;
  const std::string bytes = emulator::generated_bytes(3, 0, size);
  auto file = file_with(bytes);
  // One 500 is queued, so whichever part goes first is refused once and retried, making three part
  // requests in all.
  emulator->push_fault(RouteKind::part_put, Fault::status(500));
  auto version = upload("/d/f", size, file.get());
  ASSERT_TRUE(version) << version.error();

  const auto attempts = emulator->requests(RouteKind::part_put);
  ASSERT_EQ(attempts.size(), 3u);
  // Either part may be the one refused; each attempt holds one part whole.
  const std::string parts[] = {emulator::sha256_hex(bytes.substr(0, kMinPartSize)),
                               emulator::sha256_hex(bytes.substr(kMinPartSize))};
  std::vector<std::string> digests;
  for (const auto& attempt : attempts) digests.push_back(attempt.body_sha256);
  // Each part's digest must appear at least once, and together they must account for all three
  // attempts, so no attempt carried a partial or mixed body.
  std::ptrdiff_t whole_parts = 0;
  for (const auto& part : parts) {
    const auto sent = std::count(digests.begin(), digests.end(), part);
    EXPECT_GE(sent, 1);
    whole_parts += sent;
  }
  EXPECT_EQ(whole_parts, 3);
  EXPECT_EQ(emulator->read_file("/d/f"), bytes);
  EXPECT_EQ(pause_log.pauses(), (std::vector<milliseconds>{milliseconds(200)}));
}

// A part whose bytes cannot be read fails the upload with the read's errno, at once: no
// retry, and no line, since the service did nothing wrong.
TEST_F(Upload, PartThatCannotBeReadFailsWithItsErrnoAndNoRetry) {
  emulator->add_dir("/d");
  // A directory opens fine read-only, but reading from it fails with EISDIR.
  const OwnedFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  ::testing::internal::CaptureStderr();
  // A size of 1 plans one part, whose read from the directory fails.
  auto version = upload("/d/f", 1, directory.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), EISDIR);
  // The read fails before any part is sent, so nothing reaches the emulator and nothing is paused.
  EXPECT_EQ(emulator->request_count(RouteKind::part_put), 0u);
  EXPECT_EQ(emulator->request_count(RouteKind::end_upload), 0u);
  EXPECT_TRUE(pause_log.pauses().empty());
}

// An ETag header that is present but empty counts as an answer: the part is not retried and its
// empty ETag goes into end-upload as is.
TEST_F(Upload, EmptyEtagIsAcceptedAndSentAsIs) {
  emulator->add_dir("/d");
  auto file = file_with("x");
  Fault empty_etag = Fault::status(200, "", {{"ETag", ""}});
  emulator->push_fault(RouteKind::part_put, empty_etag);
  auto version = upload("/d/f", 1, file.get());
  // The emulator stored nothing for the scripted answer, so it refuses the end; what matters
  // is what was sent.
  auto ends = emulator->requests(RouteKind::end_upload);
  ASSERT_EQ(ends.size(), 1u);
  // The end-upload body must list the part with "ETag":"" exactly as received.
  EXPECT_NE(ends[0].body.find(R"("parts":[{"ETag":"","PartNumber":1}])"), std::string::npos) << ends[0].body;
  EXPECT_TRUE(pause_log.pauses().empty());
  EXPECT_FALSE(version);
}

TEST_F(Upload, FileShorterThanPlannedFailsBeforeAnyPartRequest) {
  emulator->add_dir("/d");
  // The file holds nine bytes while the upload claims ten; the shortfall is caught before any part
  // is sent and ends in EIO.
  auto file = file_with("only nine");
  auto version = upload("/d/f", 10, file.get());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), EIO);
  EXPECT_EQ(emulator->request_count(RouteKind::part_put), 0u);
  EXPECT_EQ(emulator->request_count(RouteKind::end_upload), 0u);
}

// A descriptor that cannot be duplicated must fail the upload before the service is asked to
// start one: a started multipart upload is never ended or aborted.
TEST_F(Upload, DescriptorThatCannotBeDuplicatedFailsBeforeStartUpload) {
  emulator->add_file("/d/f", "kept");
  // Both the zero-byte path, which needs only start-upload, and the part path must check the
  // descriptor first.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{9}}) {
    auto version = upload("/d/f", size, -1);
    ASSERT_FALSE(version) << size;
    EXPECT_EQ(version.error(), EBADF) << size;
  }
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 0u);
  // The existing object keeps its old content because no upload was started.
  EXPECT_EQ(emulator->read_file("/d/f"), "kept");
}

// One row of the table of bad service answers.
struct ServiceAnswerCase {
  const char* name;
  RouteKind kind;
  Fault fault;
  std::string stderr_line;  // {path} stands for the remote URI
  // The message of the event that must appear in the capture.
  const char* event;
  // Part requests expected before the failure: 0 when start-upload fails, 1 when only end-upload
  // does.
  std::uint64_t parts_sent;
};

class ServiceAnswers : public Upload, public ::testing::WithParamInterface<ServiceAnswerCase> {};

// A one-byte file: one part.
TEST_P(ServiceAnswers, FailWithEioAndOneLine) {
  // A one-byte file makes one part, so start-upload must return exactly one URL.
  const auto& c = GetParam();
  emulator->add_dir("/d");
  auto file = file_with("z");
  emulator->push_fault(c.kind, c.fault);
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto version = upload("/d/f", 1, file.get());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), EIO);
  std::string line = c.stderr_line;
  // 6 is the length of "{path}", which is replaced by the full remote URI.
  line.replace(line.find("{path}"), 6, emulator->remote_uri("/d/f"));
  EXPECT_EQ(stderr_text, line + "\n");
  EXPECT_TRUE(capture->event_with_message(c.event)) << c.event;
  EXPECT_EQ(emulator->request_count(RouteKind::part_put), c.parts_sent);
  // start-upload is asked exactly once in every row, so a failed start is not retried.
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 1u);
}

// A null urls list is reported as missing urls, and three URLs for one part are refused. For
// end-upload, {"data":{}} fails to parse while {"data":null} is reported as missing
// data.version_id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceAnswers,
    ::testing::Values(
        ServiceAnswerCase{"start_refused", RouteKind::start_upload, Fault::status(403, "denied"),
                          "start-upload failed for {path} with 403 Forbidden: denied",
                          "start-upload returned unsuccessful status", 0},
        ServiceAnswerCase{"start_not_json", RouteKind::start_upload, Fault::status(200, "[1,2"),
                          "failed to parse start-upload response for {path}: error decoding response body",
                          "start-upload response parse failed", 0},
        ServiceAnswerCase{"start_without_data", RouteKind::start_upload, Fault::status(200, "{}"),
                          "start-upload response for {path} did not include data", "start-upload response missing data", 0},
        ServiceAnswerCase{"start_without_upload_id", RouteKind::start_upload,
                          Fault::status(200, R"({"data":{"urls":["http://127.0.0.1:1/x"]}})"),
                          "start-upload response for {path} did not include upload_id",
                          "start-upload response missing upload_id", 0},
        ServiceAnswerCase{"start_without_urls", RouteKind::start_upload,
                          Fault::status(200, R"({"data":{"upload_id":"u","urls":null}})"),
                          "start-upload response for {path} did not include urls", "start-upload response missing urls", 0},
        ServiceAnswerCase{"start_with_too_many_urls", RouteKind::start_upload,
                          Fault::status(200, R"({"data":{"upload_id":"u","urls":["a","b","c"]}})"),
                          "start-upload response for {path} returned 3 URLs for 1 parts",
                          "start-upload returned wrong url count", 0},
        ServiceAnswerCase{"end_refused", RouteKind::end_upload, Fault::status(500, "boom"),
                          "end-upload failed for {path} with 500 Internal Server Error: boom",
                          "end-upload returned unsuccessful status", 1},
        ServiceAnswerCase{"end_without_version", RouteKind::end_upload, Fault::status(200, R"({"data":null})"),
                          "end-upload response for {path} did not include data.version_id",
                          "end-upload response missing data.version_id", 1},
        ServiceAnswerCase{"end_not_a_record", RouteKind::end_upload, Fault::status(200, R"({"data":{}})"),
                          "failed to parse end-upload response for {path}: error decoding response body",
                          "end-upload response parse failed", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero-byte file needs no parts: start-upload with part_count 0 creates it, and the version id
// comes straight from that answer.
TEST_F(Upload, EmptyFileIsCreatedByStartUploadAlone) {
  emulator->add_dir("/d");
  auto file = file_with("");
  auto capture = CaptureSink::install();
  auto version = upload("/d/empty", 0, file.get());
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(emulator->find("/d/empty")->version_id, *version);
  EXPECT_NE(emulator->requests(RouteKind::start_upload).at(0).body.find(R"("part_count":0)"), std::string::npos);
  EXPECT_EQ(emulator->request_count(RouteKind::part_put), 0u);
  EXPECT_EQ(emulator->request_count(RouteKind::end_upload), 0u);
  EXPECT_TRUE(capture->event_with_message("zero-byte upload complete after start-upload"));
}

TEST_F(Upload, EmptyFileWithoutVersionIdFails) {
  emulator->add_dir("/d");
  auto file = file_with("");
  // A null upload_id answer to the zero-byte start-upload leaves the version id absent.
  emulator->push_fault(RouteKind::start_upload, Fault::status(200, R"({"data":{"upload_id":null}})"));
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto version = upload("/d/empty", 0, file.get());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), EIO);
  // The zero-byte completion event is logged before the version id is checked, so it appears even
  // on this failure.
  EXPECT_TRUE(capture->event_with_message("zero-byte upload complete after start-upload"));
  EXPECT_TRUE(capture->event_with_message("zero-byte start-upload response missing version_id"));
  EXPECT_EQ(stderr_text, "zero-byte start-upload response for " + emulator->remote_uri("/d/empty") +
                             " did not include version_id\n");
}

// For sizes 0 and 4096, the stored object must read back as exactly that many NUL bytes.
TEST_F(Upload, ZeroFilledFilesReadAsZeros) {
  emulator->add_dir("/d");
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{4096}}) {
    const std::string path = "/d/zeros-" + std::to_string(size);
    auto result = runtime.run(upload_zero_filled_file(services(), path, size, pause_log.pacing()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(emulator->read_file(path), std::string(size, '\0'));
  }
  // A match at index 1 puts "path" right after the opening brace as the first key, holding the
  // full remote URI; only the first start-upload, for zeros-0, is checked.
  EXPECT_EQ(emulator->requests(RouteKind::start_upload).at(0).body.find(R"("path":"zarnik://7.account/d/zeros-0")"), 1u);
}

}  // namespace
}  // namespace vorn::transfer
