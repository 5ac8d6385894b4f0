// Record marking: reassembly from a stream cut at every possible place, and the refusals.
#include "nfs/server/record_marking.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::nfs_server {
namespace {

// One fragment of a record; `last` defaults to true, so a brace list holding only the payload,
// such as {"abc"}, is a whole one-fragment record.
struct Fragment {
  std::string payload;
  bool last = true;
};

// Builds the four-byte record mark, most significant byte first: the length ORed with the
// last-fragment bit. For example, length 258 with `last` false gives the bytes 0, 0, 1, 2.
std::string mark(std::uint32_t length, bool last) {
  const std::uint32_t v = length | (last ? kLastFragmentBit : 0);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Concatenates mark and payload for each fragment, in order, into the byte stream a peer would
// send.
std::string stream_of(const std::vector<Fragment>& fragments) {
  std::string out;
  for (const auto& f : fragments) out += mark(static_cast<std::uint32_t>(f.payload.size()), f.last) + f.payload;
  return out;
}

// The complete records the assembler handed out, plus the first error, if any.
struct Outcome {
  std::vector<std::string> records;
  std::optional<RecordError> error;
};

// Feeds `stream` in pieces of `chunk` bytes (the last one shorter).
Outcome feed_in_chunks(const std::string& stream, std::size_t chunk, std::size_t max) {
  // A fresh assembler for each call, so no partial record carries over from one chunk size to the
  // next.
  RecordAssembler assembler(max);
  Outcome out;
  std::vector<std::vector<char>> records;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    // One piece can complete several records at once; they are copied out and the vector is
    // cleared, so each pass sees only the records it completed. The loop stops at the first
    // refusal.
    auto fed = assembler.feed(std::span<const char>(stream.data() + at, n), records);
    for (auto& r : records) out.records.emplace_back(r.begin(), r.end());
    records.clear();
    if (!fed) {
      out.error = fed.error();
      break;
    }
  }
  return out;
}

struct AssemblyCase {
  const char* name;
  std::vector<Fragment> fragments;
  std::size_t max;
  // Record payloads, plus the error expected once they have been delivered.
  std::vector<std::string> records;  // complete before any error
  std::optional<RecordError> error;
};

class RecordAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(RecordAssembly, GivesTheSameRecordsWhereverTheStreamIsCut) {
  const auto& c = GetParam();
  const std::string stream = stream_of(c.fragments);
  // Tries every chunk size from 1 byte up to the whole stream. For a 12-byte stream, chunk 5 feeds
  // pieces of 5, 5 and 2, and chunk 12 feeds it in one piece, so every cut position is exercised.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Outcome out = feed_in_chunks(stream, chunk, c.max);
    EXPECT_EQ(out.records, c.records);
    EXPECT_EQ(out.error, c.error);
  }
}

// The cap is inclusive: 8 bytes split over two fragments pass with max 8, while 9 bytes are
// refused after "ok" has already been delivered. Empty non-last fragments are allowed, but a
// record that is a single zero-length last fragment is refused as empty.
INSTANTIATE_TEST_SUITE_P(
    Streams, RecordAssembly,
    ::testing::Values(
        AssemblyCase{"one_record", {{"abcdefgh"}}, 64, {"abcdefgh"}, std::nullopt},
        AssemblyCase{"multi_fragment_record",
                     {{"abc", false}, {"defg", false}, {"", false}, {"hi", true}},
                     64,
                     {"abcdefghi"},
                     std::nullopt},
        AssemblyCase{"records_back_to_back", {{"one"}, {"tw", false}, {"o"}, {"three"}}, 64,
                     {"one", "two", "three"}, std::nullopt},
        AssemblyCase{"record_at_the_cap", {{"abcd", false}, {"efgh"}}, 8, {"abcdefgh"}, std::nullopt},
        AssemblyCase{"record_over_the_cap", {{"ok"}, {"abcd", false}, {"efghi"}}, 8, {"ok"},
                     RecordError::oversized},
        AssemblyCase{"one_fragment_over_the_cap", {{"0123456789"}}, 8, {}, RecordError::oversized},
        AssemblyCase{"empty_record", {{"x"}, {""}}, 8, {"x"}, RecordError::empty}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordAssembly, RefusesAnOversizedRecordOnItsMarkBeforeItsBytesArrive) {
  RecordAssembler assembler(1024);
  std::vector<std::vector<char>> records;
  // A mark announcing 2^30 bytes against a cap of 1024 must be refused from its four header bytes
  // alone, without waiting for any payload.
  const std::string header = mark(1u << 30, true);
  auto fed = assembler.feed(header, records);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), RecordError::oversized);
  // Nothing is accepted afterwards.
  const std::string next = mark(1, true) + "x";
  // After a refusal the assembler stays failed, even for a valid one-byte record.
  EXPECT_FALSE(assembler.feed(next, records));
  EXPECT_TRUE(records.empty());
}

TEST(RecordFraming, ReplyIsOneLastFragment) {
  // start_record reserves room for the mark, and finish_record then fills it with the length of
  // what followed, with the last-fragment bit set.
  std::vector<char> record = start_record();
  record.insert(record.end(), {'a', 'b', 'c', 'd', 'e'});
  finish_record(record);
  EXPECT_EQ(std::string(record.begin(), record.end()), mark(5, true) + "abcde");
}

}  // namespace
}  // namespace vorn::nfs_server
