/*
 * Checks that service JSON bodies are read into records, or refused with an exact failure text
 * that includes line and column, and that request records are written to exact JSON bytes. Helpers
 * build each JSON text alongside the record it should yield, with the same ids and names, so that
 * a success case can compare the whole record. The subtree cases cover shape, escapes, node kinds,
 * links, nesting depth, unknown keys and timestamps. Further tests cover the three transfer
 * response readers, request serialization, how a link's kind is resolved, and copying a link.
 */
#include "rest/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace vorn::rest {
namespace {

using Kind = VornNodeType::Kind;

// Sets only id, name and type; every other field keeps its default, which is what a body that
// omits those keys must read back as.
ApiVornNode node(std::uint64_t id, std::string name, VornNodeType type) {
  ApiVornNode n;
  n.id = id;
  n.name = std::move(name);
  n.type = std::move(type);
  return n;
}

// Plain kinds only; links are built through VornNodeType::link with a target node.
ApiVornNode node(std::uint64_t id, std::string name, Kind kind) {
  return node(id, std::move(name), VornNodeType(kind));
}

// The parent defaults to absent, which is what both a missing and a null parent_node read as.
GetSubtreeResponse listing(NodeList children,
                           std::optional<ApiVornNode> parent = std::nullopt) {
  return GetSubtreeResponse{std::move(parent), std::move(children)};
}

// A body listing one child given as JSON text.
std::string with_child(const std::string& child) { return R"({"children":[)" + child + "]}"; }

// A child of kind obj whose object metadata is given as JSON text.
std::string with_meta(const std::string& meta) {
  // Fixed to id 2, name "a", kind obj so that it pairs with obj_with_meta on the record side.
  return with_child(R"({"id":2,"name":"a","type":"obj","vorn_object_meta":)" + meta + "}");
}

// Puts the metadata into a present optional, so even an empty ApiVornObjectMeta{} differs from a
// node with no metadata.
ApiVornNode obj_with_meta(ApiVornObjectMeta meta) {
  auto n = node(2, "a", Kind::obj);
  n.vorn_object_meta = std::move(meta);
  return n;
}

// `depth` links, each pointing at the next, ending in `innermost`.
std::string link_chain(int depth, const std::string& innermost) {
  // Each pass wraps the text built so far, so the first link in the text is the outermost; depth 2
  // gives link{link{innermost}}. Each wrap opens three objects: the node, its type and the link
  // content.
  std::string out = innermost;
  for (int i = 0; i < depth; ++i) {
    out = R"({"id":1,"name":"l","type":{"link":{"final_link_target":)" + out + "}}}";
  }
  return out;
}

ApiVornNode link_chain_record(int depth, ApiVornNode innermost) {
  // Mirrors link_chain on the record side: every link has id 1 and name "l", and the last one
  // wrapped is the outermost.
  for (int i = 0; i < depth; ++i) innermost = node(1, "l", VornNodeType::link(std::move(innermost)));
  return innermost;
}

// Its metadata object opens one level beyond the node itself, which lets the nesting cases land
// exactly on the limit.
const std::string sized_obj = R"({"id":2,"name":"t","type":"obj","vorn_object_meta":{"content_size":1}})";

// Record counterpart of sized_obj; only content_size is set, as in the text.
ApiVornNode sized_obj_record() {
  ApiVornObjectMeta meta;
  meta.content_size = 1;
  auto n = node(2, "t", Kind::obj);
  n.vorn_object_meta = meta;
  return n;
}

// Column (1-based) of the n-th (from 1) occurrence of `needle` in `text`.
std::size_t column_of(const std::string& text, const std::string& needle, int n) {
  // Each search starts one past the previous hit. For example, text "abab", needle "b", n 2 finds
  // offsets 1 and then 3 and returns 4. Bodies are a single line, so offset plus one is the
  // column.
  std::size_t at = std::string::npos;
  for (int i = 0; i < n; ++i) at = text.find(needle, at == std::string::npos ? 0 : at + 1);
  return at + 1;
}

// A case succeeds if and only if record is set; error is only compared when record is empty.
struct SubtreeCase {
  std::string name;
  std::string body;
  std::optional<GetSubtreeResponse> record;  // expected record, or
  std::string error;                         // the expected failure text
};

// Makes gtest print a failing case as its JSON body instead of raw bytes.
void PrintTo(const SubtreeCase& c, std::ostream* os) { *os << c.body; }

class SubtreeResponse : public testing::TestWithParam<SubtreeCase> {};

// A success case compares the whole record, and a failure case compares the full error text,
// position included.
TEST_P(SubtreeResponse, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  auto result = read_get_subtree_response(c.body);
  if (c.record) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *c.record);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The ok and fails lambdas append to cases by reference; the order of cases only affects the order
// of the tests.
std::vector<SubtreeCase> subtree_cases() {
  std::vector<SubtreeCase> cases;
  auto ok = [&](std::string name, std::string body, GetSubtreeResponse record) {
    cases.push_back({std::move(name), std::move(body), std::move(record), ""});
  };
  auto fails = [&](std::string name, std::string body, std::string error) {
    cases.push_back({std::move(name), std::move(body), std::nullopt, std::move(error)});
  };

  // Shape of the response.
  ok("no_children", R"({"children":[]})", listing({}));
  // An explicit null parent reads the same as a missing one.
  ok("null_parent", R"({"parent_node":null,"children":[]})", listing({}));
  // Column 20 is the closing brace of the 20-character body, so a missing field is reported where
  // its object ends.
  fails("children_missing", R"({"parent_node":null})",
        "missing field `children` at line 1 column 20");
  fails("children_not_a_list", R"({"children":{}})",
        "invalid type: map, expected a sequence at line 1 column 12");
  // Column 14 is the offending 1 itself: 12 characters of {"children":, then the bracket at 13.
  fails("child_not_a_record", R"({"children":[1]})",
        "invalid type: integer `1`, expected struct ApiVornNode at line 1 column 14");
  fails("body_not_a_record", R"("x")",
        "invalid type: string \"x\", expected struct GetSubtreeResponse at line 1 column 3");
  // The first value ends at column 15, so the stray second object is reported at 16.
  fails("second_value_after_body", R"({"children":[]}{})", "trailing characters at line 1 column 16");
  // Spaces, CR, LF and tabs around the body are accepted.
  ok("blanks_around_body", " \r\n\t{\"children\":[]} \n", listing({}));
  // Names as a service that escapes everything but ASCII writes them; an escaped key right before
  // an escaped value.
  ok("escaped_names",
     R"({"children":[{"id":2,"name":"caf\u00e9 \ud83d\ude42 \"q\" a\\b \/ \t%2F","type":"obj"},)"
     R"({"n\u0061me":"\u00fcber","id":3,"type":"dir"}]})",
     listing({node(2, "caf\xc3\xa9 \xf0\x9f\x99\x82 \"q\" a\\b / \t%2F", Kind::obj),
              node(3, "\xc3\xbc" "ber", Kind::dir)}));

  {
    // An object carrying every field. A null pending is read as absent, and the child's keys in
    // any order still fill the record.
    ApiVornNode root = node(1, "root", Kind::account_root);
    root.removed = false;
    root.access_level = AccessLevel::read_only;
    ApiVornObjectMeta meta;
    meta.content_type = "text/plain";
    meta.content_size = 5;
    meta.version_id = "v1";
    // 2024-05-01T10:20:30Z in the body is 1714558830 seconds with no nanoseconds.
    meta.modify_time = Timestamp{1714558830, 0};
    root.vorn_object_meta = meta;
    ApiVornNode child = node(3, "c", Kind::mount_azure);
    child.pending = true;
    ok("every_field",
       R"({"parent_node":{"id":1,"name":"root","type":"account_root","removed":false,"pending":null,)"
       R"("access_level":"read_only","vorn_object_meta":{"content_type":"text/plain","content_size":5,)"
       R"("version_id":"v1","access_time":null,"modify_time":"2024-05-01T10:20:30Z"}},)"
       R"("children":[{"pending":true,"type":"mount_azure","name":"c","id":3}]})",
       listing({child}, root));
  }
  // The object form {"obj":null} reads the same as the plain string "obj".
  ok("every_plain_kind",
     with_child(R"({"id":1,"name":"a","type":"dir"},{"id":2,"name":"b","type":"mount"},)"
                R"({"id":3,"name":"c","type":"mount_gcp"},{"id":4,"name":"d","type":{"obj":null}})"),
     listing({node(1, "a", Kind::dir), node(2, "b", Kind::mount), node(3, "c", Kind::mount_gcp),
              node(4, "d", Kind::obj)}));

  // Access level.
  ok("access_level_absent_is_none", with_child(R"({"id":2,"name":"a","type":"obj"})"),
     listing({node(2, "a", Kind::obj)}));
  {
    // The access level is accepted in the object form {"append_only":null} as well as the string
    // form.
    auto n = node(2, "a", Kind::obj);
    n.access_level = AccessLevel::append_only;
    ok("access_level_object_form",
       with_child(R"({"id":2,"name":"a","type":"obj","access_level":{"append_only":null}})"),
       listing({n}));
  }
  // A null access level is refused, unlike a missing one.
  fails("access_level_null",
        with_child(R"({"id":2,"name":"a","type":"obj","access_level":null})"),
        "expected value at line 1 column 61");
  fails("access_level_unknown",
        with_child(R"({"id":2,"name":"a","type":"obj","access_level":"write"})"),
        "unknown variant `write`, expected one of `read_only`, `append_only`, `none` at line 1 "
        "column 67");

  // Node type and links.
  fails("link_as_string", with_child(R"({"id":2,"name":"a","type":"link"})"),
        "invalid type: unit variant, expected struct variant at line 1 column 46");
  // The link's target is read as a full node and is kept in the type.
  ok("link_to_object",
     with_child(R"({"id":1,"name":"l","type":{"link":{"final_link_target":{"id":2,"name":"t","type":"obj"}}}})"),
     listing({node(1, "l", VornNodeType::link(node(2, "t", Kind::obj)))}));
  // Two links deep; the expected record is built by the matching chain helper.
  ok("link_to_link_to_dir", with_child(link_chain(2, R"({"id":2,"name":"t","type":"dir"})")),
     listing({link_chain_record(2, node(2, "t", Kind::dir))}));
  // Unknown keys inside the link content are skipped on both sides of final_link_target.
  ok("link_keys_beside_target_skipped",
     with_child(R"({"id":1,"name":"l","type":{"link":{"other":{"k":[1]},"final_link_target":)"
                R"({"id":2,"name":"t","type":"obj"},"more":null}}})"),
     listing({node(1, "l", VornNodeType::link(node(2, "t", Kind::obj)))}));
  // Reported at the closing brace of the empty link content.
  fails("link_without_target", with_child(R"({"id":1,"name":"l","type":{"link":{}}})"),
        "missing field `final_link_target` at line 1 column 49");
  fails("link_target_null",
        with_child(R"({"id":1,"name":"l","type":{"link":{"final_link_target":null}}})"),
        "invalid type: null, expected struct ApiVornNode at line 1 column 72");
  // A second target is refused even when it is identical to the first.
  fails("link_target_twice",
        with_child(R"({"id":1,"name":"l","type":{"link":{"final_link_target":{"id":2,"name":"t","type":"obj"},)"
                   R"("final_link_target":{"id":2,"name":"t","type":"obj"}}}})"),
        "duplicate field `final_link_target` at line 1 column 120");
  fails("link_content_not_a_record", with_child(R"({"id":1,"name":"l","type":{"link":"x"}})"),
        "invalid type: string \"x\", expected struct variant VornNodeType::Link at line 1 column 50");
  fails("unknown_type_name", with_child(R"({"id":2,"name":"a","type":"folder"})"),
        "unknown variant `folder`, expected one of `dir`, `account_root`, `mount`, `link`, "
        "`mount_gcp`, `mount_azure`, `obj` at line 1 column 47");
  // An unknown kind gives the same message in object form as in string form; only the column
  // differs.
  fails("unknown_type_key", with_child(R"({"id":2,"name":"a","type":{"folder":null}})"),
        "unknown variant `folder`, expected one of `dir`, `account_root`, `mount`, `link`, "
        "`mount_gcp`, `mount_azure`, `obj` at line 1 column 48");
  fails("type_number", with_child(R"({"id":2,"name":"a","type":5})"),
        "expected value at line 1 column 40");
  // The object form of a type takes exactly one member; a second one is refused.
  fails("type_object_with_second_member",
        with_child(R"({"id":2,"name":"a","type":{"dir":null,"x":1}})"),
        "expected value at line 1 column 50");

  // Ids and other scalars.
  fails("id_negative", with_child(R"({"id":-1,"name":"a","type":"obj"})"),
        "invalid value: integer `-1`, expected u64 at line 1 column 21");
  // Ids must be unsigned integers, so a negative id or a fraction each fails.
  fails("id_fraction", with_child(R"({"id":1.5,"name":"a","type":"obj"})"),
        "invalid type: floating point `1.5`, expected u64 at line 1 column 22");
  fails("id_twice", with_child(R"({"id":2,"id":3,"name":"a","type":"obj"})"),
        "duplicate field `id` at line 1 column 25");
  // With both name and type missing, only name is reported.
  fails("name_and_type_missing", with_child(R"({"id":2})"),
        "missing field `name` at line 1 column 21");
  fails("removed_not_boolean",
        with_child(R"({"id":2,"name":"a","type":"obj","removed":"yes"})"),
        "invalid type: string \"yes\", expected a boolean at line 1 column 60");

  // Unknown keys are skipped wherever they stand, whatever their value.
  {
    // The second child's id is set to 3 to match the body. Its metadata holds only unknown keys,
    // so it reads as present but empty.
    auto link = node(1, "l", VornNodeType::link(node(2, "t", Kind::obj)));
    auto meta_node = obj_with_meta(ApiVornObjectMeta{});
    meta_node.id = 3;
    ok("unknown_keys_everywhere",
       R"({"extra":{"a":[1,{"b":null}]},"children":[)"
       R"({"x":[{"y":{}}],"id":1,"z":null,"name":"l","type":{"link":{"o":[],"final_link_target":)"
       R"({"id":2,"q":true,"name":"t","type":"obj"}}},"w":"s"},)"
       R"({"id":3,"name":"a","type":"obj","vorn_object_meta":{"q":[null],"r":{"s":-2.5e3}}}],"tail":null})",
       listing({link, meta_node}));
  }
  // A skipped value 500 arrays deep is accepted, so the nesting limit applies only to values that
  // are read, not to skipped ones.
  ok("skipped_value_nests_past_the_limit",
     with_child(R"({"id":2,"name":"a","type":"obj","deep":)" + std::string(500, '[') +
                std::string(500, ']') + "}"),
     listing({node(2, "a", Kind::obj)}));

  // Nesting: the body is level 1, the children list 2, a child 3; each link adds three.
  // 41 links put the last target at 126 and its metadata at 127, the limit.
  ok("nesting_127_through_links", with_child(link_chain(41, sized_obj)),
     listing({link_chain_record(41, sized_obj_record())}));
  {
    // 42 links: the 42nd link's content would open level 128.
    std::string body = with_child(link_chain(42, sized_obj));
    // Link k's content opens level 3k+2, so link 42's content is level 128. The error points at
    // the 42nd {"final_link_target" from the left, which is that innermost link's content.
    fails("nesting_128_through_links", body,
          "recursion limit exceeded at line 1 column " +
              std::to_string(column_of(body, R"({"final_link_target")", 42)));
  }

  // Times.
  {
    ApiVornObjectMeta m;
    // The +02:00 offset puts UTC two hours earlier, hence minus 7200 seconds; .5 becomes 500000000
    // nanoseconds. A space in place of T is accepted.
    m.modify_time = Timestamp{1714558830 - 7200, 500000000};
    ok("time_with_offset_and_fraction", with_meta(R"({"modify_time":"2024-05-01 10:20:30.5+02:00"})"),
       listing({obj_with_meta(m)}));
  }
  {
    ApiVornObjectMeta m;
    // The leap second 23:59:60 at the end of 2016 reads as 1483228800.
    m.access_time = Timestamp{1483228800, 0};
    // Ten fraction digits keep only the first nine: 1234567891 becomes 123456789 nanoseconds.
    m.birth_time = Timestamp{1714558830, 123456789};
    ok("leap_second_and_ten_fraction_digits",
       with_meta(R"({"access_time":"2016-12-31T23:59:60Z","birth_time":"2024-05-01T10:20:30.1234567891Z"})"),
       listing({obj_with_meta(m)}));
  }
  // A null time leaves the field absent, while the metadata itself is still present.
  ok("time_null", with_meta(R"({"modify_time":null})"), listing({obj_with_meta({})}));
  // A time without an offset fails, and the column points at the end of the time string.
  fails("time_without_offset", with_meta(R"({"modify_time":"2024-05-01T10:20:30"})"),
        "premature end of input at line 1 column 101");
  fails("time_with_trailing_text",
        with_meta(R"({"modify_time":"2024-05-01T10:20:30Zx","content_size":1})"),
        "trailing input at line 1 column 102");
  fails("time_on_missing_day", with_meta(R"({"modify_time":"2024-02-30T00:00:00Z"})"),
        "input is out of range at line 1 column 102");
  fails("time_with_bad_character", with_meta(R"({"modify_time":"2024-05-01T10:20:30+0200"})"),
        "input contains invalid characters at line 1 column 106");
  // A time is refused if its string holds an escape, even when unescaped it would be valid.
  fails("time_with_escape", with_meta(R"({"modify_time":"2024-05-01T10:20:30\u005a"})"),
        "invalid type: string \"2024-05-01T10:20:30Z\", expected a borrowed string at line 1 "
        "column 106");
  // A number is refused where a time string is expected.
  fails("time_number", with_meta(R"({"birth_time":5})"),
        "invalid type: integer `5`, expected a borrowed string at line 1 column 79");
  fails("size_negative", with_meta(R"({"content_size":-1})"),
        "invalid value: integer `-1`, expected u64 at line 1 column 82");
  return cases;
}

// Each test is named after its case, so case names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Records, SubtreeResponse, testing::ValuesIn(subtree_cases()),
                         [](const auto& info) { return info.param.name; });

// The three transfer responses: each holds an optional "data" record. The reader checks the
// record it got against `wanted` and returns the failure text, if any.
template <class Response>
std::function<std::optional<std::string>(std::string_view)> expect_record(
    Expected<Response, std::string> (*read)(std::string_view), std::optional<Response> wanted) {
  // Returns the reader's error text on failure. On success it compares with wanted when one is
  // given and returns nothing. A row that expects an error passes no wanted, so if the read
  // unexpectedly succeeds, the empty result fails against that row's error.
  return [read, wanted](std::string_view body) -> std::optional<std::string> {
    auto r = read(body);
    if (!r) return r.error();
    if (wanted) {
      EXPECT_EQ(*r, *wanted) << body;
    }
    return std::nullopt;
  };
}

TEST(TransferResponses, ReadDataOrFailExactly) {
  // all sets every field; version_only leaves upload_id and urls absent, which is what their nulls
  // must read as.
  StartUploadData all;
  all.version_id = "v";
  all.upload_id = "u";
  all.urls = std::vector<std::string>{"https://a", "https://b"};
  StartUploadData version_only;
  version_only.version_id = "v";

  struct Row {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> read;
    std::string_view body;
    std::optional<std::string> error;
  };
  // The signed_url row's "expires" key is not part of the expected record. A null data and a
  // missing data both give an empty response.
  const Row rows[] = {
      {"signed_url", expect_record(read_get_signed_url_response,
                                   std::optional(GetSignedUrlResponse{GetSignedUrlData{"https://h/o?s=1"}})),
       R"({"data":{"url":"https://h/o?s=1","expires":3}})", std::nullopt},
      {"signed_url_data_null", expect_record(read_get_signed_url_response,
                                             std::optional(GetSignedUrlResponse{})),
       R"({"data":null})", std::nullopt},
      {"signed_url_data_absent", expect_record(read_get_signed_url_response,
                                               std::optional(GetSignedUrlResponse{})),
       R"({"other":1})", std::nullopt},
      {"signed_url_missing_url", expect_record<GetSignedUrlResponse>(read_get_signed_url_response, {}),
       R"({"data":{}})", "missing field `url` at line 1 column 10"},
      {"signed_url_data_not_record",
       expect_record<GetSignedUrlResponse>(read_get_signed_url_response, {}), R"({"data":"x"})",
       "invalid type: string \"x\", expected struct GetSignedUrlData at line 1 column 11"},
      {"signed_url_body_not_record",
       expect_record<GetSignedUrlResponse>(read_get_signed_url_response, {}), R"(true)",
       "invalid type: boolean `true`, expected struct GetSignedUrlResponse at line 1 column 4"},
      {"start_upload", expect_record(read_start_upload_response,
                                     std::optional(StartUploadResponse{all})),
       R"({"data":{"version_id":"v","upload_id":"u","urls":["https://a","https://b"]}})",
       std::nullopt},
      {"start_upload_nulls", expect_record(read_start_upload_response,
                                           std::optional(StartUploadResponse{version_only})),
       R"({"data":{"version_id":"v","upload_id":null,"urls":null}})", std::nullopt},
      {"start_upload_url_not_string",
       expect_record<StartUploadResponse>(read_start_upload_response, {}),
       R"({"data":{"urls":[1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {"start_upload_body_not_record",
       expect_record<StartUploadResponse>(read_start_upload_response, {}), R"(7)",
       "invalid type: integer `7`, expected struct StartUploadResponse at line 1 column 1"},
      {"end_upload", expect_record(read_end_upload_response,
                                   std::optional(EndUploadResponse{EndUploadData{"v2"}})),
       R"({"data":{"version_id":"v2"}})", std::nullopt},
      {"end_upload_missing_version",
       expect_record<EndUploadResponse>(read_end_upload_response, {}),
       R"({"data":{"upload_id":"u"}})", "missing field `version_id` at line 1 column 25"},
      {"end_upload_version_null", expect_record<EndUploadResponse>(read_end_upload_response, {}),
       R"({"data":{"version_id":null}})",
       "invalid type: null, expected a string at line 1 column 26"},
      {"end_upload_data_twice", expect_record<EndUploadResponse>(read_end_upload_response, {}),
       R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 19"},
  };
  // SCOPED_TRACE labels a failure with its row name, since the rows run inside one test.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(row.body), row.error);
  }
}

struct WriteCase {
  const char* name;
  std::function<std::string()> write;
  std::string_view bytes;
};

class RequestBytes : public testing::TestWithParam<WriteCase> {};

// The comparison is byte for byte, so key order, spacing and escapes all matter.
TEST_P(RequestBytes, AreExact) { EXPECT_EQ(GetParam().write(), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Records, RequestBytes,
    testing::Values(
        WriteCase{"path_vars", [] { return to_json(PathVars{"zarnik://7.account/a/b"}); },
                  R"({"path":"zarnik://7.account/a/b"})"},
        WriteCase{"path_escaping",
                  [] { return to_json(PathVars{"zarnik://7.account/q\"t\tc\x01" "e\xc3\xa9"}); },
                  "{\"path\":\"zarnik://7.account/q\\\"t\\tc\\u0001e\xc3\xa9\"}"},
        WriteCase{"signed_url_request",
                  [] { return to_json(GetSignedUrlRequest{"42", EventData::vorn_fuse()}); },
                  R"({"node_id":"42","egress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})"},
        WriteCase{"start_upload_of_empty_file",
                  [] {
                    // Only path and event data are set. The expected bytes show that content_type
                    // defaults to application/octet-stream and part_count to 0, and that both are
                    // still written.
                    StartUploadRequest r;
                    r.path = "zarnik://7.account/a/b";
                    r.ingress_event_data = EventData::vorn_fuse();
                    return to_json(r);
                  },
                  R"({"path":"zarnik://7.account/a/b","content_type":"application/octet-stream","part_count":0,"ingress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})"},
        WriteCase{"start_upload_with_parts",
                  [] {
                    // The largest 64-bit part count is written as all of its digits.
                    return to_json(StartUploadRequest{"zarnik://7.account/f", "application/octet-stream",
                                                      18446744073709551615u, EventData::vorn_fuse()});
                  },
                  R"({"path":"zarnik://7.account/f","content_type":"application/octet-stream","part_count":18446744073709551615,"ingress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})"},
        WriteCase{"end_upload",
                  [] {
                    // Parts are written in order under the keys ETag and PartNumber. The quotes
                    // inside the first ETag are escaped, not dropped.
                    return to_json(EndUploadRequest{"zarnik://7.account/f",
                                                    "up-1",
                                                    {{"\"e1\"", 1}, {"e2", 2}},
                                                    EventData::vorn_fuse()});
                  },
                  R"({"path":"zarnik://7.account/f","upload_id":"up-1","parts":[{"ETag":"\"e1\"","PartNumber":1},{"ETag":"e2","PartNumber":2}],"ingress_event_data":{"purpose":"{\"method\":\"vorn-fuse\"}"}})"},
        WriteCase{"end_upload_without_parts",
                  [] { return to_json(EndUploadRequest{"p", "u", {}, EventData{"x"}}); },
                  R"({"path":"p","upload_id":"u","parts":[],"ingress_event_data":{"purpose":"x"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link resolves to its final target's kind, through every link of a chain. All kinds count as
// directories except obj.
TEST(NodeType, LinksReportTheKindOfTheirFinalTarget) {
  struct Row {
    VornNodeType type;
    Kind resolved;
    bool directory;
  };
  const Row rows[] = {
      {VornNodeType(Kind::dir), Kind::dir, true},
      {VornNodeType(Kind::account_root), Kind::account_root, true},
      {VornNodeType(Kind::mount), Kind::mount, true},
      {VornNodeType(Kind::mount_gcp), Kind::mount_gcp, true},
      {VornNodeType(Kind::mount_azure), Kind::mount_azure, true},
      {VornNodeType(Kind::obj), Kind::obj, false},
      {VornNodeType::link(node(2, "t", Kind::mount)), Kind::mount, true},
      {link_chain_record(3, node(2, "t", Kind::obj)).type, Kind::obj, false},
  };
  for (const auto& row : rows) {
    // The three-link chain to an obj resolves to obj and is not a directory.
    EXPECT_EQ(row.type.resolved_kind(), row.resolved);
    EXPECT_EQ(row.type.is_directory(), row.directory);
  }
}

TEST(NodeType, CopyOfALinkOwnsItsOwnTarget) {
  // The source is two links deep, so the copy must carry a chain of two.
  ApiVornNode original = link_chain_record(2, node(2, "t", Kind::obj));
  ApiVornNode copy = original;
  EXPECT_EQ(copy, original);
  // The copy compares equal to the source but points at a different target object.
  EXPECT_NE(copy.type.final_link_target(), original.type.final_link_target());
  // Overwriting the source must leave the copy's chain intact down to the innermost target "t".
  original = node(9, "other", Kind::dir);
  ASSERT_NE(copy.type.final_link_target(), nullptr);
  EXPECT_EQ(copy.type.final_link_target()->type.final_link_target()->name, "t");
}

}  // namespace
}  // namespace vorn::rest
