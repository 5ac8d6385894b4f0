// The emulator over real loopback HTTP: wire shapes, transfers, mutations, faults, connections.
#include "emulator/emulator.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "emulator/digest.hpp"
#include "emulator/generated_body.hpp"
#include "emulator/test_client.hpp"

namespace vorn::emulator {
namespace {

namespace json = boost::json;
using testing::Response;
using testing::TestClient;

// as_string throws when the value is not a string, so a field of the wrong type fails the test
// instead of comparing as an empty string.
std::string str(const json::value& v) { return std::string(v.as_string().c_str()); }

// Keys come out in the object's stored order, so comparing against an ordered vector checks both
// which fields the emulator wrote and the order it wrote them in.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// The path is sent as the emulator's own remote URI for `path`, so the request names the account
// the emulator serves (another account gets 403).
std::string subtree_body(const Emulator& emu, std::string_view path) {
  return R"({"path":")" + emu.remote_uri(path) + R"("})";
}

// The purpose field holds a JSON document encoded as a string, hence the escaped quotes; the
// signed-URL and upload routes answer 422 without it or with any other purpose.
constexpr std::string_view purpose = R"({"purpose":"{\"method\":\"vorn-fuse\"}"})";

class EmulatorTest : public ::testing::Test {
 protected:
  // Each test gets a fresh emulator with default options. ASSERT_NE returns from SetUp on failure,
  // so the client is never built on a null emulator.
  void SetUp() override {
    emu_ = Emulator::start();
    ASSERT_NE(emu_, nullptr);
    client_ = std::make_unique<TestClient>(emu_->port());
  }

  // The status check is non-fatal. Status 0 means no answer arrived, and then a null value is
  // returned instead of parsing an empty body.
  json::value post(std::string_view target, const std::string& body, unsigned expected = 200) {
    const Response r = client_->post_json(target, body);
    EXPECT_EQ(r.status, expected) << r.error << " " << r.body;
    return r.status ? json::parse(r.body) : json::value();
  }

  // Only the part after the origin is returned, because TestClient talks to the port directly. The
  // six extra characters checked are "/blob/", which ties the signed URL to the emulator's own
  // base URL.
  std::string signed_url_path(std::uint64_t node_id) {
    const auto v = post("/vorn/get-signed-url", R"({"node_id":")" + std::to_string(node_id) +
                                                    R"(","egress_event_data":)" +
                                                    std::string(purpose) + "}");
    const std::string url = str(v.at("data").at("url"));
    const std::string origin = emu_->base_url();
    EXPECT_EQ(url.substr(0, origin.size() + 6), origin + "/blob/");
    return url.substr(origin.size());
  }

  // No Authorization header is sent: the signed URL is the credential, and an Authorization header
  // beside it gets 400.
  Response get_range(const std::string& target, std::string range) {
    return client_->send("GET", target, {}, {{"Range", std::move(range)}});
  }

  // Service errors arrive with status 200 and an "errors" array, so callers inspect the returned
  // body rather than the status.
  json::value graphql(const std::string& query, const json::object& variables) {
    json::object body{{"query", query}, {"variables", variables}};
    return post("/graphql", json::serialize(body));
  }

  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<TestClient> client_;
};

// ---- listing ----

TEST_F(EmulatorTest, ListingHasTheRecordShapeOfTheMetadataService) {
  const auto file_id = emu_->add_file("/docs/a.txt", "hello");
  emu_->add_dir("/docs/sub");
  emu_->add_link("/docs/to-a", "/docs/a.txt");
  // with_tree gives direct mutable access to the tree, used here for a field the add_* helpers do
  // not set.
  emu_->with_tree([](Tree& t) { t.find_mutable("/docs/sub")->access_level = "read_only"; });

  const auto v = post("/fuse/get-subtree", subtree_body(*emu_, "/docs"));
  const auto& o = v.as_object();
  EXPECT_EQ(keys(o), (std::vector<std::string>{"parent_node", "children"}));
  const auto& parent = o.at("parent_node").as_object();
  EXPECT_EQ(str(parent.at("name")), "docs");
  EXPECT_EQ(str(parent.at("type")), "dir");
  // The listed node is a directory, so its object metadata is null rather than absent.
  EXPECT_TRUE(parent.at("vorn_object_meta").is_null());

  const auto& children = o.at("children").as_array();
  // Three children: the file, the subdirectory and the link.
  ASSERT_EQ(children.size(), 3u);
  const auto& file = children[0].as_object();  // by name: a.txt, sub, to-a
  EXPECT_EQ(keys(file), (std::vector<std::string>{"id", "name", "type", "removed", "pending",
                                                  "vorn_object_meta"}));
  EXPECT_EQ(file.at("id").to_number<std::uint64_t>(), file_id);
  EXPECT_EQ(str(file.at("type")), "obj");
  EXPECT_EQ(file.at("removed"), json::value(false));
  const auto& meta = file.at("vorn_object_meta").as_object();
  // The file body "hello" has length 5, which is the content_size checked below.
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"content_type", "content_size", "version_id",
                                                  "access_time", "modify_time", "birth_time"}));
  EXPECT_EQ(meta.at("content_size").to_number<std::uint64_t>(), 5u);
  EXPECT_FALSE(str(meta.at("version_id")).empty());
  // This pattern requires UTC with a literal Z and allows optional fractional seconds; an offset
  // such as +00:00 would fail.
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)");
  for (const char* key : {"access_time", "modify_time", "birth_time"}) {
    EXPECT_TRUE(std::regex_match(str(meta.at(key)), rfc3339)) << key << ": " << meta.at(key);
  }

  const auto& sub = children[1].as_object();
  EXPECT_EQ(str(sub.at("access_level")), "read_only");
  // A link's type is an object with the single key "link" rather than a string. Its
  // final_link_target carries the id of the node the link resolves to.
  const auto& link_type = children[2].at("type").as_object();
  EXPECT_EQ(keys(link_type), std::vector<std::string>{"link"});
  EXPECT_EQ(link_type.at("link").at("final_link_target").at("id").to_number<std::uint64_t>(),
            file_id);

  // A link to a directory lists the directory's children; a link whose target is gone is
  // left out.
  emu_->add_file("/docs/sub/inner", "i");
  emu_->add_link("/ln", "/docs/sub");
  const auto via_link = post("/fuse/get-subtree", subtree_body(*emu_, "/ln"));
  // Listed through the link, the parent still reports the link's object type, while the children
  // come from the target directory.
  EXPECT_TRUE(via_link.at("parent_node").at("type").is_object());
  ASSERT_EQ(via_link.at("children").as_array().size(), 1u);
  EXPECT_EQ(str(via_link.at("children").at(0).at("name")), "inner");
  // Once its target is removed, /docs/to-a dangles and is left out, so only sub remains.
  emu_->remove("/docs/a.txt");
  const auto after = post("/fuse/get-subtree", subtree_body(*emu_, "/docs"));
  ASSERT_EQ(after.at("children").as_array().size(), 1u);
  EXPECT_EQ(str(after.at("children").at(0).at("name")), "sub");
}

TEST_F(EmulatorTest, ListingOfRootFileAndAbsentPath) {
  emu_->add_file("/f.txt", "x");
  emu_->add_dir("/d");
  struct Case {
    const char* path;
    const char* parent_type;  // nullptr: no node there
    std::size_t children;
  };
  // The root lists /f.txt and /d with type account_root. A file lists itself with no children. An
  // absent path, and a path below a file, still answer 200, with a null parent.
  const Case cases[] = {{"/", "account_root", 2}, {"/f.txt", "obj", 0}, {"/d", "dir", 0},
                        {"/missing", nullptr, 0}, {"/f.txt/below", nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto v = post("/fuse/get-subtree", subtree_body(*emu_, c.path));
    if (c.parent_type) {
      EXPECT_EQ(str(v.at("parent_node").at("type")), c.parent_type);
    } else {
      // Comparing serialised text checks the key order and the explicit null exactly.
      EXPECT_EQ(json::serialize(v), R"({"parent_node":null,"children":[]})");
    }
    EXPECT_EQ(v.at("children").as_array().size(), c.children);
  }
}

// Every rejected case changes one thing from the accepted request, so each status shows one check:
// 401 for credentials, 415 for content type, 400 for unparsable JSON, 422 for a path that is not a
// string, and 403 for a path URI naming another account.
TEST(EmulatorAuth, RequestsWithoutValidCredentialsOrFormAreRefused) {
  Options options;
  options.token = "secret";
  auto emu = Emulator::start(options);
  ASSERT_NE(emu, nullptr);
  TestClient client(emu->port());
  const std::string good = subtree_body(*emu, "/");
  const Header json_type{"Content-Type", "application/json"};
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"accepted", {{"Authorization", "Zarnik-SDK-Token secret"}, json_type}, good, 200},
      {"no authorization", {json_type}, good, 401},
      {"other scheme", {{"Authorization", "Bearer secret"}, json_type}, good, 401},
      {"wrong token", {{"Authorization", "Zarnik-SDK-Token other"}, json_type}, good, 401},
      {"not json", {{"Authorization", "Zarnik-SDK-Token secret"}, {"Content-Type", "text/plain"}},
       good, 415},
      {"malformed", {{"Authorization", "Zarnik-SDK-Token secret"}, json_type}, "{\"path\":", 400},
      {"path not a string", {{"Authorization", "Zarnik-SDK-Token secret"}, json_type},
       R"({"path":7})", 422},
      {"other account", {{"Authorization", "Zarnik-SDK-Token secret"}, json_type},
       R"({"path":"zarnik://8.account/"})", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = client.send("POST", "/fuse/get-subtree", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    // Only the 401 answers are checked for a JSON body with an "error" key.
    if (c.status == 401) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_TRUE(json::parse(r.body).as_object().contains("error"));
    }
  }
}

// ---- download ----

TEST_F(EmulatorTest, RangedGetReturnsTheExactGeneratedBytes) {
  // 3 * 1048576 + 17 = 3145745 bytes.
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;  // several stream chunks, odd tail
  // Seed 42 lets generated_bytes reproduce any slice, so the test compares ranges without holding
  // the object.
  const auto id = emu_->add_generated_file("/big.bin", size, 42);
  const std::string target = signed_url_path(id);
  struct Case {
    std::string range;
    std::uint64_t first, last;
  };
  // "bytes=3145000-" runs to the last byte, 3145744. A last position past the end is clamped to
  // 3145744. The suffix form "-5" gives 3145740-3145744.
  const Case cases[] = {
      {"bytes=0-9", 0, 9},
      {"bytes=262140-1310724", 262140, 1310724},  // crosses stream chunk borders, unaligned
      {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size - 1), size - 1, size - 1},
      {"bytes=3145000-", 3145000, size - 1},
      {"bytes=3145000-99999999", 3145000, size - 1},  // clamped to the object
      {"bytes=-5", size - 5, size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Response r = get_range(target, c.range);
    ASSERT_EQ(r.status, 206u) << r.error;
    EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                             std::to_string(c.last) + "/" + std::to_string(size));
    EXPECT_EQ(r.body, generated_bytes(42, c.first, c.last - c.first + 1));
  }
  const Response past_end = get_range(target, "bytes=" + std::to_string(size) + "-");
  EXPECT_EQ(past_end.status, 416u);
  EXPECT_EQ(past_end.header("Content-Range"), "bytes */" + std::to_string(size));

  // Without a Range header the answer is 200 with the whole object, compared by SHA-256 rather
  // than byte by byte.
  const Response whole = client_->send("GET", target);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(sha256_hex(whole.body), generated_sha256(42, size));
}

TEST_F(EmulatorTest, SignedUrlRequestsAreChecked) {
  const auto file = emu_->add_file("/f", "abc");
  const auto dir = emu_->add_dir("/d");
  const std::string p(purpose);
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  // The node id must be a JSON string (a number gets 422). The unknown id 999999 gets 404 and a
  // directory gets 400.
  const Case cases[] = {
      {"node id as a number", R"({"node_id":)" + std::to_string(file) + R"(,"egress_event_data":)" + p + "}", 422},
      {"no purpose", R"({"node_id":")" + std::to_string(file) + R"("})", 422},
      {"wrong purpose", R"({"node_id":")" + std::to_string(file) + R"(","egress_event_data":{"purpose":"x"}})", 422},
      {"unknown node", R"({"node_id":"999999","egress_event_data":)" + p + "}", 404},
      {"directory", R"({"node_id":")" + std::to_string(dir) + R"(","egress_event_data":)" + p + "}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_->post_json("/vorn/get-signed-url", c.body).status, c.status);
  }
  // The signed URL is the credential: an Authorization header beside it is refused, and an
  // unknown token is denied.
  const std::string target = signed_url_path(file);
  // A valid signed URL sent with an Authorization header is refused with 400.
  EXPECT_EQ(client_->send("GET", target, {}, {{"Authorization", "Zarnik-SDK-Token t"}}).status, 400u);
  // A blob token the emulator never issued is denied with 403, even with a well-formed Range.
  EXPECT_EQ(client_->send("GET", "/blob/0123", {}, {{"Range", "bytes=0-1"}}).status, 403u);
}

// The first URL still reads the four old bytes after the overwrite, and a freshly issued URL for
// the same id reads the new body, so each URL is tied to the version current when it was issued.
TEST_F(EmulatorTest, SignedUrlKeepsTheVersionItWasIssuedFor) {
  const auto id = emu_->add_file("/f", "old!");
  const std::string target = signed_url_path(id);
  emu_->add_file("/f", "new body");
  EXPECT_EQ(get_range(target, "bytes=0-3").body, "old!");
  EXPECT_EQ(get_range(signed_url_path(id), "bytes=0-7").body, "new body");
}

// ---- upload ----

struct StartedUpload {
  std::string version_id, upload_id;
  std::vector<std::string> part_targets;
};

class UploadTest : public EmulatorTest {
 protected:
  // upload_id and urls are read only when present with the expected type, because a zero-part
  // upload returns no part URLs. Part targets are stripped of the origin, as in signed_url_path.
  StartedUpload start(std::string_view path, std::uint64_t parts) {
    const auto v = post("/vorn/start-upload",
                        R"({"path":")" + emu_->remote_uri(path) +
                            R"(","content_type":"application/octet-stream","part_count":)" +
                            std::to_string(parts) + R"(,"ingress_event_data":)" +
                            std::string(purpose) + "}");
    StartedUpload s;
    const auto& data = v.at("data");
    s.version_id = str(data.at("version_id"));
    if (data.at("upload_id").is_string()) s.upload_id = str(data.at("upload_id"));
    if (data.at("urls").is_array()) {
      for (const auto& u : data.at("urls").as_array()) s.part_targets.push_back(str(u).substr(emu_->base_url().size()));
    }
    return s;
  }

  // Returns the ETag exactly as sent, quotes included, or an empty string when the answer has
  // none.
  std::string put(const std::string& target, std::string bytes) {
    const Response r = client_->send("PUT", target, std::move(bytes));
    EXPECT_EQ(r.status, 200u) << r.error;
    return std::string(r.header("ETag"));
  }

  // Parts are listed in the order given, with whatever ETag and number the caller passes, so tests
  // can send out-of-order, duplicate or missing parts.
  Response end(std::string_view path, const std::string& upload_id,
               const std::vector<std::pair<std::string, int>>& parts) {
    json::array list;
    for (const auto& [etag, number] : parts) list.push_back(json::object{{"ETag", etag}, {"PartNumber", number}});
    json::object body{{"path", emu_->remote_uri(path)}, {"upload_id", upload_id}, {"parts", list},
                      {"ingress_event_data", json::parse(purpose)}};
    return client_->post_json("/vorn/end-upload", json::serialize(body));
  }
};

TEST_F(UploadTest, RoundTripCreatesANewVersionReadableByRanges) {
  emu_->add_file("/dir/f.bin", "previous");
  const auto before = emu_->find("/dir/f.bin");

  const auto s = start("/dir/f.bin", 2);
  ASSERT_EQ(s.part_targets.size(), 2u);
  // part1 is 70000 bytes from seed 5, so part 2 begins at offset 70000.
  const std::string part1 = generated_bytes(5, 0, 70000), part2 = "tail";
  // Parts may arrive in any order; the object is assembled by part number.
  const auto etag2 = put(s.part_targets[1], part2);
  const auto etag1 = put(s.part_targets[0], part1);
  // An ETag is the quoted lowercase hex MD5 of the part body.
  EXPECT_EQ(etag1, "\"" + md5_hex(part1) + "\"");

  const Response done = end("/dir/f.bin", s.upload_id, {{etag1, 1}, {etag2, 2}});
  ASSERT_EQ(done.status, 200u) << done.body;
  const std::string version = str(json::parse(done.body).at("data").at("version_id"));

  const auto after = emu_->find("/dir/f.bin");
  ASSERT_TRUE(after);
  // Completing the upload keeps the node id and replaces the version.
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->version_id, version);
  EXPECT_NE(version, before->version_id);
  const std::string target = signed_url_path(after->id);
  // Bytes 69998-70003 are six bytes: offsets 69998 and 69999 end part1, and 70000-70003 are
  // "tail". This proves the parts were joined by number and not by arrival order.
  EXPECT_EQ(get_range(target, "bytes=69998-70003").body, part1.substr(69998) + part2);

  // Part bodies are logged by size and hash only.
  const auto puts = emu_->requests(RouteKind::part_put);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[1].body.empty());
  EXPECT_EQ(puts[1].body_size, part1.size());
  EXPECT_EQ(puts[1].body_sha256, sha256_hex(part1));
}

TEST_F(UploadTest, EmptyFileGetsAVersionAtStart) {
  emu_->add_dir("/d");
  // A part count of 0 creates the node at once with an empty body and the returned version,
  // without any end-upload.
  const auto s = start("/d/empty", 0);
  EXPECT_TRUE(s.part_targets.empty());
  const auto node = emu_->find("/d/empty");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->version_id, s.version_id);
  EXPECT_EQ(node->body.size(), 0u);
  // Starting again on the same path issues a new version id.
  EXPECT_NE(start("/d/empty", 0).version_id, s.version_id);
}

TEST_F(UploadTest, EndUploadChecksPartsAndLeavesTheObjectAloneOnError) {
  emu_->add_file("/f", "kept");
  const auto s = start("/f", 2);
  const auto e1 = put(s.part_targets[0], "aa");
  const auto e2 = put(s.part_targets[1], "bb");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> parts;
    unsigned status;
  };
  // Each case is refused with 400 even when every ETag is right; "descending" is refused for order
  // alone.
  const Case cases[] = {
      {"descending", {{e2, 2}, {e1, 1}}, 400},
      {"wrong etag", {{e1, 1}, {"\"nope\"", 2}}, 400},
      {"missing part", {{e1, 1}}, 400},
      {"duplicate part", {{e1, 1}, {e1, 1}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(end("/f", s.upload_id, c.parts).status, c.status);
    // A refused completion leaves the stored body untouched.
    EXPECT_EQ(emu_->read_file("/f"), "kept");
  }
  EXPECT_EQ(end("/f", "no-such-upload", {{e1, 1}, {e2, 2}}).status, 404u);
  // The earlier refusals do not end the upload: the same upload id still completes with the
  // correct list.
  ASSERT_EQ(end("/f", s.upload_id, {{e1, 1}, {e2, 2}}).status, 200u);
  EXPECT_EQ(emu_->read_file("/f"), "aabb");
}

TEST_F(UploadTest, StartUploadRefusesDirectoriesAndMissingParents) {
  emu_->add_dir("/d");
  const std::string tail = R"(","content_type":"application/octet-stream","part_count":1,"ingress_event_data":)" + std::string(purpose) + "}";
  // A directory path gets 409; a path whose parent is missing gets 404.
  EXPECT_EQ(client_->post_json("/vorn/start-upload", R"({"path":")" + emu_->remote_uri("/d") + tail).status, 409u);
  EXPECT_EQ(client_->post_json("/vorn/start-upload", R"({"path":")" + emu_->remote_uri("/nope/f") + tail).status, 404u);
}

// ---- GraphQL ----

const std::string mkdir_query =
    "mutation Mkdir($path: String!) {\n  vornMkdirNoParents(input: { argPath: $path }) {\n    clientMutationId\n  }\n}";
const std::string rmdir_query =
    "mutation Rmdir($path: String!) {\n  vornRmdir(input: { argPath: $path }) {\n    clientMutationId\n  }\n}";
const std::string unlink_query =
    "mutation Unlink($path: String!) {\n  vornUnlink(input: { argPath: $path }) {\n    clientMutationId\n  }\n}";
const std::string rename_query =
    "mutation VornRenameFuse($srcPath: String!, $destPath: String!) {\n  vornRenameFuse(input: { argSrcPath: $srcPath, argDestPath: $destPath }) {\n    clientMutationId\n  }\n}";

// The cases share one tree and run in order. "rmdir" removes what "mkdir" made. "rename" creates
// /full/moved, which "rename dir onto file" then targets and "unlink" removes, leaving
// /full/inner. Reordering the table changes the outcomes.
TEST_F(EmulatorTest, MutationsChangeTheTreeOrAnswerTheServiceErrors) {
  emu_->add_file("/a/file", "x");
  emu_->add_file("/full/inner", "y");
  auto uri = [&](std::string_view p) { return json::value(emu_->remote_uri(p)); };
  struct Case {
    const char* name;
    // A reference is enough because the query strings live at namespace scope and outlive the
    // table.
    const std::string& query;
    json::object variables;
    const char* error;   // nullptr: success
    const char* exists;  // a path that must exist afterwards
    const char* gone;    // a path that must not
  };
  const Case cases[] = {
      {"mkdir", mkdir_query, {{"path", uri("/a/new/")}}, nullptr, "/a/new", nullptr},
      {"mkdir existing", mkdir_query, {{"path", uri("/a/")}}, "Node already exists", "/a", nullptr},
      {"mkdir no parent", mkdir_query, {{"path", uri("/x/y/")}}, "Parent directory does not exist", nullptr, "/x"},
      {"rmdir not empty", rmdir_query, {{"path", uri("/full/")}}, "Node is not empty", "/full", nullptr},
      {"rmdir file", rmdir_query, {{"path", uri("/a/file")}}, "Node is not a directory", "/a/file", nullptr},
      {"rmdir", rmdir_query, {{"path", uri("/a/new/")}}, nullptr, nullptr, "/a/new"},
      {"unlink dir", unlink_query, {{"path", uri("/a")}}, "Node is not a file", "/a", nullptr},
      {"unlink missing", unlink_query, {{"path", uri("/a/none")}}, "Node does not exist or signer lacks permissions", nullptr, nullptr},
      {"rename", rename_query, {{"srcPath", uri("/a/file")}, {"destPath", uri("/full/moved")}}, nullptr, "/full/moved", "/a/file"},
      {"rename into itself", rename_query, {{"srcPath", uri("/full")}, {"destPath", uri("/full/sub")}}, "Refusing to make node its own parent", "/full", nullptr},
      {"rename dir onto file", rename_query, {{"srcPath", uri("/a")}, {"destPath", uri("/full/moved")}}, "Refusing to parent node to an object node", "/a", nullptr},
      {"unlink", unlink_query, {{"path", uri("/full/moved")}}, nullptr, "/full/inner", "/full/moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = graphql(c.query, c.variables);
    if (c.error) {
      // A service error comes back as exactly one entry whose message is the service's text.
      const auto& errors = v.at("errors").as_array();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(str(errors[0].at("message")), c.error);
    } else {
      EXPECT_FALSE(v.as_object().contains("errors")) << v;
    }
    if (c.exists) {
      EXPECT_TRUE(emu_->find(c.exists)) << c.exists;
    }
    if (c.gone) {
      EXPECT_FALSE(emu_->find(c.gone)) << c.gone;
    }
  }
}

// The same account id is serialised as a JSON number or a string depending on
// account_id_as_string. The whole body text is compared, so no other fields may appear.
TEST(EmulatorGraphql, BasicInfoAnswersTheAccountId) {
  for (const bool as_string : {false, true}) {
    Options options;
    options.account_id = 4812;
    options.account_id_as_string = as_string;
    auto emu = Emulator::start(options);
    ASSERT_NE(emu, nullptr);
    TestClient client(emu->port());
    const Response r = client.post_json(
        "/graphql", R"({"query":"query BasicInfo {\n  accountInfoCurrent {\n    id\n  }\n}","variables":{}})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, as_string ? R"({"data":{"accountInfoCurrent":{"id":"4812"}}})"
                                : R"({"data":{"accountInfoCurrent":{"id":4812}}})");
  }
}

// ---- faults ----

TEST_F(EmulatorTest, ScriptedResponsesAreConsumedInOrderThenNormalService) {
  emu_->add_dir("/d");
  // Pushed faults are consumed first in, first out. fault_nth targets the fourth request on the
  // route, counting faulted ones, which gives 503, 500, 200, 404, 200.
  emu_->push_fault(RouteKind::get_subtree, Fault::status(503, "busy"));
  emu_->push_fault(RouteKind::get_subtree, Fault::status(500, "{}", {{"X-Test", "1"}}));
  emu_->fault_nth(RouteKind::get_subtree, 4, Fault::status(404));
  const std::string body = subtree_body(*emu_, "/d");
  const unsigned expected[] = {503, 500, 200, 404, 200};
  for (unsigned status : expected) {
    EXPECT_EQ(client_->post_json("/fuse/get-subtree", body).status, status);
  }
  // Faulted requests are counted, so the count is 5, and the other routes see none.
  EXPECT_EQ(emu_->request_count(RouteKind::get_subtree), 5u);
  EXPECT_EQ(emu_->request_count(RouteKind::graphql), 0u);
}

// Both requests get no answer (status 0). Only the second fault has apply set, so only it creates
// /made.
TEST_F(EmulatorTest, DroppedRequestGetsNoAnswerAndAppliedDropStillChangesTheTree) {
  emu_->push_fault(RouteKind::graphql, Fault::drop_connection());
  Fault applied = Fault::drop_connection();
  applied.apply = true;
  emu_->push_fault(RouteKind::graphql, applied);
  json::object vars{{"path", emu_->remote_uri("/made/")}};
  for (const bool applies : {false, true}) {
    const Response r = client_->post_json(
        "/graphql", json::serialize(json::object{{"query", mkdir_query}, {"variables", vars}}));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(emu_->find("/made").has_value(), applies);
  }
  // Each drop closes the connection, so the client reconnects for the second request.
  EXPECT_EQ(emu_->connections_accepted(), 2u);
}

TEST_F(EmulatorTest, BlobFaultsShapeTheBody) {
  const auto id = emu_->add_generated_file("/g", 1000, 9);
  const std::string target = signed_url_path(id);
  struct Case {
    const char* name;
    Fault fault;
    unsigned status;  // 0: the connection closes mid-body
    std::string body;
    std::string content_range = {};  // checked when not empty
  };
  // Each case asks for bytes 100-199, which is 100 bytes. short_by 30 gives 70 bytes and long_by 5
  // gives 105. cut_after 40 closes after 40 bytes. other_range 500 answers 600-699. other_range
  // 850 starts at 950 and is cut at the object's end, giving 50 bytes.
  const Case cases[] = {
      {"normal", Fault{}, 206, generated_bytes(9, 100, 100), "bytes 100-199/1000"},
      {"200 with the whole object", Fault::blob(BodyShape::whole_200), 200, generated_bytes(9, 0, 1000)},
      {"short", Fault::blob(BodyShape::short_by, 30), 206, generated_bytes(9, 100, 70)},
      {"long", Fault::blob(BodyShape::long_by, 5), 206, generated_bytes(9, 100, 105)},
      {"long past the object", Fault::blob(BodyShape::long_by, 5), 206, generated_bytes(9, 100, 100)},
      {"cut", Fault::blob(BodyShape::cut_after, 40), 0, generated_bytes(9, 100, 40)},
      {"another range", Fault::blob(BodyShape::other_range, 500), 206, generated_bytes(9, 600, 100),
       "bytes 600-699/1000"},
      {"another range cut at the end", Fault::blob(BodyShape::other_range, 850), 206, generated_bytes(9, 950, 50),
       "bytes 950-999/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->push_fault(RouteKind::blob_get, c.fault);
    // That case asks for 900-999 instead. Five bytes past the object cannot be read, so the
    // expected body is those 100 bytes followed by five zero bytes.
    const bool at_end = std::string_view(c.name) == "long past the object";
    const Response r = get_range(target, at_end ? "bytes=900-999" : "bytes=100-199");
    // For the cut case the status is 0, yet the body still holds the 40 bytes received before the
    // close.
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, at_end ? generated_bytes(9, 900, 100) + std::string(5, '\0') : c.body);
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.header("Content-Range"), c.content_range);
    }
  }
}

TEST_F(EmulatorTest, PartPutWithoutEtagStillStoresThePart) {
  emu_->add_dir("/d");
  const auto v = post("/vorn/start-upload",
                      R"({"path":")" + emu_->remote_uri("/d/f") +
                          R"(","content_type":"application/octet-stream","part_count":1,"ingress_event_data":)" +
                          std::string(purpose) + "}");
  const std::string target = str(v.at("data").at("urls").at(0)).substr(emu_->base_url().size());
  // The fault covers only the next PUT: the part is stored without an ETag, and the same PUT sent
  // again gets its ETag normally.
  emu_->push_fault(RouteKind::part_put, Fault::no_etag());
  const Response first = client_->send("PUT", target, "abc");
  EXPECT_EQ(first.status, 200u);
  EXPECT_FALSE(has_header(first.headers, "ETag"));
  const Response second = client_->send("PUT", target, "abc");
  EXPECT_EQ(second.header("ETag"), "\"" + md5_hex("abc") + "\"");
}

TEST_F(EmulatorTest, GateHoldsARequestUntilOpened) {
  const auto id = emu_->add_file("/f", "0123456789");
  const std::string target = signed_url_path(id);
  // A new gate is made each pass because a gate stays open once opened.
  for (const bool before_body : {false, true}) {
    SCOPED_TRACE(before_body ? "held before the body" : "held before the answer");
    auto gate = std::make_shared<Gate>();
    Fault f = Fault::stall(gate);
    f.hold_before_body = before_body;
    emu_->push_fault(RouteKind::blob_get, f);
    Response r;
    std::thread reader([&] { r = get_range(target, "bytes=2-5"); });
    // Waiting for the arrival ensures the request is held at the gate before the other client's
    // request is sent.
    ASSERT_TRUE(gate->wait_arrived(1));
    // Other connections are served meanwhile.
    TestClient other(emu_->port());
    // A second connection is served while the first request is held, so a held request does not
    // block the server.
    EXPECT_EQ(other.send("GET", target, {}, {{"Range", "bytes=0-0"}}).body, "0");
    gate->open();
    reader.join();
    EXPECT_EQ(r.status, 206u);
    EXPECT_EQ(r.body, "2345");
  }
}

// ---- connections ----

TEST_F(EmulatorTest, KeepAliveConnectionsAreCountedAndIdleOnesClosedOnDemand) {
  const std::string body = subtree_body(*emu_, "/");
  // All three requests reuse one keep-alive connection, so one connection is accepted and one
  // stays open.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client_->post_json("/fuse/get-subtree", body).status, 200u);
  EXPECT_EQ(emu_->connections_accepted(), 1u);
  EXPECT_EQ(emu_->open_connections(), 1u);

  // The call returns the number of idle connections it closed.
  EXPECT_EQ(emu_->close_idle_connections(), 1u);
  // The client still holds the dead socket: its next request finds it closed.
  EXPECT_EQ(client_->post_json("/fuse/get-subtree", body).status, 0u);
  EXPECT_EQ(client_->post_json("/fuse/get-subtree", body).status, 200u);
  EXPECT_EQ(emu_->connections_accepted(), 2u);

  const auto log = emu_->requests(RouteKind::get_subtree);
  ASSERT_FALSE(log.empty());
  // The reconnect is the second connection accepted. The log keeps the client's default token and
  // the full JSON body, unlike part PUTs, which are logged by size and hash.
  EXPECT_EQ(log.back().connection, 2u);
  EXPECT_EQ(log.back().header("Authorization"), "Zarnik-SDK-Token t0k");
  EXPECT_EQ(log.back().body, body);
}

// The answer is whole and says keep-alive; the connection goes with the next request, which
// is neither answered nor counted.
TEST_F(EmulatorTest, CloseAfterAnswerEndsTheConnectionAtTheNextRequest) {
  const std::string body = subtree_body(*emu_, "/");
  emu_->push_fault(RouteKind::get_subtree, Fault::closing_after_answer());
  const Response first = client_->post_json("/fuse/get-subtree", body);
  EXPECT_EQ(first.status, 200u);
  // The answer carries no Connection header, so the client has no warning of the close.
  EXPECT_TRUE(first.header("Connection").empty());
  EXPECT_EQ(emu_->open_connections(), 1u);

  const Response crossed = client_->post_json("/fuse/get-subtree", body);
  EXPECT_EQ(crossed.status, 0u);
  EXPECT_EQ(crossed.error, "read: end of stream");
  // The crossed request was not answered and is not counted.
  EXPECT_EQ(emu_->request_count(RouteKind::get_subtree), 1u);

  EXPECT_EQ(client_->post_json("/fuse/get-subtree", body).status, 200u);
  EXPECT_EQ(emu_->connections_accepted(), 2u);
  EXPECT_EQ(emu_->request_count(RouteKind::get_subtree), 2u);
}

TEST_F(EmulatorTest, BusyConnectionIsNotClosedAsIdle) {
  const auto id = emu_->add_file("/f", "abc");
  const std::string target = signed_url_path(id);
  auto gate = std::make_shared<Gate>();
  // Only the blob GET is held; client_'s signed-URL request has already finished.
  emu_->push_fault(RouteKind::blob_get, Fault::stall(gate));
  Response r;
  TestClient busy(emu_->port());
  std::thread reader([&] { r = busy.send("GET", target, {}, {{"Range", "bytes=0-2"}}); });
  ASSERT_TRUE(gate->wait_arrived(1));
  // client_ is idle (its signed-URL request is done); the reader's connection is busy.
  EXPECT_EQ(emu_->close_idle_connections(), 1u);
  gate->open();
  reader.join();
  EXPECT_EQ(r.body, "abc");
}

}  // namespace
}  // namespace vorn::emulator
