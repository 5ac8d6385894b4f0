// XDR encoding and the reader's failure rules.
#include "nfs/server/xdr.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::nfs_server {
namespace {

// Copies the writer's bytes into a string so that gtest can compare them with the expected bytes
// and print any difference.
std::string bytes_of(XdrWriter& w) { return std::string(w.bytes().begin(), w.bytes().end()); }

struct EncodeCase {
  const char* name;
  std::function<void(XdrWriter&)> write;
  std::string expected;
};

class XdrEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(XdrEncode, WritesBigEndianPaddedFields) {
  XdrWriter w;
  GetParam().write(w);
  EXPECT_EQ(bytes_of(w), GetParam().expected);
}

// The expected strings pass an explicit length because they hold zero bytes that would end a plain
// literal; each case writes through a fresh writer.
INSTANTIATE_TEST_SUITE_P(
    Fields, XdrEncode,
    ::testing::Values(
        EncodeCase{"u32", [](XdrWriter& w) { w.u32(0x01020304); }, std::string("\x01\x02\x03\x04", 4)},
        EncodeCase{"u64", [](XdrWriter& w) { w.u64(0x0102030405060708ull); },
                   std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        EncodeCase{"true", [](XdrWriter& w) { w.boolean(true); }, std::string("\0\0\0\1", 4)},
        EncodeCase{"empty_string", [](XdrWriter& w) { w.string(""); }, std::string("\0\0\0\0", 4)},
        EncodeCase{"string_padded", [](XdrWriter& w) { w.string("abcde"); },
                   std::string("\0\0\0\5abcde\0\0\0", 12)},
        EncodeCase{"string_on_boundary", [](XdrWriter& w) { w.string("abcd"); }, std::string("\0\0\0\4abcd", 8)},
        EncodeCase{"fixed_opaque_padded", [](XdrWriter& w) { w.fixed_opaque(std::string_view("xy")); },
                   std::string("xy\0\0", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes one field of each kind and reads them back with limits that just fit, such as 3 for the
// 3-byte opaque; nothing may be left over, so the writer's padding and the reader's skipping must
// agree.
TEST(XdrRead, ReadsWhatTheWriterWrote) {
  XdrWriter w;
  w.u32(7);
  w.u64(0xfedcba9876543210ull);
  w.boolean(false);
  w.string("name");
  w.var_opaque(std::string_view("abc"));
  XdrReader r(w.bytes());
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_EQ(r.u64(), 0xfedcba9876543210ull);
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.string(10), "name");
  auto opaque = r.var_opaque(3);
  EXPECT_EQ(std::string(opaque.begin(), opaque.end()), "abc");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

struct DecodeFailure {
  const char* name;
  std::string input;
  std::function<void(XdrReader&)> read;
};

class XdrDecodeFailure : public ::testing::TestWithParam<DecodeFailure> {};

// Each input makes its first read fail, whether from short input, a bad value or a length the
// reader refuses.
TEST_P(XdrDecodeFailure, FailsAndStaysFailed) {
  XdrReader r(GetParam().input);
  GetParam().read(r);
  EXPECT_FALSE(r.ok());
  // Once failed, later reads give nothing even where bytes remain.
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());
}

// The cases cover short input for fixed fields, a boolean word other than 0 or 1, a length over
// the caller's limit, a length over the bytes left, a five-byte opaque with no padding after it,
// and an all-ones length under the largest limit, which only the input's size can refuse.
INSTANTIATE_TEST_SUITE_P(
    Inputs, XdrDecodeFailure,
    ::testing::Values(
        DecodeFailure{"u32_cut_short", std::string("\0\0\1", 3), [](XdrReader& r) { (void)r.u32(); }},
        DecodeFailure{"u64_cut_short", std::string("\0\0\0\0\0\0\1", 7), [](XdrReader& r) { (void)r.u64(); }},
        DecodeFailure{"boolean_two", std::string("\0\0\0\2\0\0\0\0", 8), [](XdrReader& r) { (void)r.boolean(); }},
        DecodeFailure{"string_over_limit", std::string("\0\0\0\5abcde\0\0\0\0\0\0\0", 16),
                      [](XdrReader& r) { (void)r.string(4); }},
        DecodeFailure{"opaque_longer_than_input", std::string("\0\0\0\x10" "abcd\0\0\0\0", 12),
                      [](XdrReader& r) { (void)r.var_opaque(64); }},
        DecodeFailure{"padding_missing", std::string("\0\0\0\5abcde", 9),
                      [](XdrReader& r) { (void)r.var_opaque(64); }},
        DecodeFailure{"huge_length", std::string("\xff\xff\xff\xff\0\0\0\0", 8),
                      [](XdrReader& r) { (void)r.var_opaque(~std::size_t{0}); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::nfs_server
