/*
 * Implements the emulated service behind an HTTP front end: classify maps a request's path to a
 * RouteKind, and handle checks the method and the Authorization token before dispatching to one
 * handler per route. Subtree listings and GraphQL mutations read and change tree_. Signed download
 * URLs are random tokens in blob_urls_ that handle_blob_get resolves into a byte range. Uploads
 * follow a fixed order: start_upload records a PendingUpload in uploads_ with one token per part
 * in part_urls_, put_part stores each part with an MD5 ETag, and end_upload checks the client's
 * list of parts, writes the object and drops both records.
 */
#include "emulator/service.hpp"

#include <boost/json/src.hpp>  // the emulator's one Boost.JSON compilation unit

#include <algorithm>
#include <cctype>
#include <charconv>

#include "emulator/digest.hpp"

namespace vorn::emulator {
namespace json = boost::json;
namespace {

// What every signed-URL and upload request must carry as its purpose record.
constexpr std::string_view expected_purpose = R"({"method":"vorn-fuse"})";
// The trailing space is part of the prefix, and the token is everything after it.
constexpr std::string_view auth_scheme = "Zarnik-SDK-Token ";
// Object stores refuse more parts than this.
constexpr std::uint64_t max_part_count = 10000;
// Uploads up to this size are kept as plain bytes.
constexpr std::uint64_t small_body_limit = 64 << 20;

std::string to_std(json::string_view s) { return std::string(s.data(), s.size()); }

// Each JSON answer carries Content-Type application/json and the serialised value as its body.
HttpReply json_reply(unsigned status, const json::value& v) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, json::serialize(v)};
}

// The body is {"error": message}.
HttpReply error_reply(unsigned status, std::string_view message) {
  json::object o;
  o["error"] = json::string(message.data(), message.size());
  return json_reply(status, o);
}

// "/blob/abc?x=1" gives "/blob/abc"; with no '?', find returns npos and the whole target is kept.
std::string_view strip_query(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Compares ASCII case-insensitively; the chars go through unsigned char because std::tolower is
// undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are removed, from both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A JSON request body, checked field by field; the first problem becomes a 4xx answer.
class RequestBody {
 public:
  // Content-Type is checked before parsing, and parameters after ';' are ignored, so
  // "Application/JSON; charset=utf-8" passes. The first failure sets error_ (415, 400 or 422), and
  // every accessor then returns its default without looking at value_.
  explicit RequestBody(const HttpRequest& request) {
    const auto type = trim(find_header(request.headers, "Content-Type"));
    if (!iequals(trim(type.substr(0, type.find(';'))), "application/json")) {
      error_ = error_reply(415, "Content-Type must be application/json");
      return;
    }
    json::error_code ec;
    value_ = json::parse(request.body, ec);
    if (ec) {
      error_ = error_reply(400, "malformed JSON body: " + ec.message());
    } else if (!value_.is_object()) {
      error_ = error_reply(422, "body must be a JSON object");
    }
  }

  const std::optional<HttpReply>& error() const { return error_; }
  bool ok() const { return !error_; }

  // Gives "" when the field is missing or not a string and records the failure, so callers must
  // test ok() before relying on any returned value.
  std::string string(std::string_view key) {
    if (const auto* v = field(key)) {
      if (const auto* s = v->if_string()) return to_std(*s);
      fail(key, "must be a string");
    }
    return {};
  }

  // Non-negative values stored as int64 are accepted as well, which is how Boost.JSON holds an
  // ordinary literal such as 3; -1 and 2.5 are refused.
  std::uint64_t unsigned_integer(std::string_view key) {
    if (const auto* v = field(key)) {
      if (v->is_uint64()) return v->get_uint64();
      if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
      fail(key, "must be an unsigned integer");
    }
    return 0;
  }

  // Gives nullptr on any failure; callers may dereference the result only after ok() has returned
  // true.
  const json::array* array(std::string_view key) {
    if (const auto* v = field(key)) {
      if (const auto* a = v->if_array()) return a;
      fail(key, "must be an array");
    }
    return nullptr;
  }

  // An optional object member; absent gives an empty object.
  const json::object& object_or_empty(std::string_view key) {
    // Static, so the returned reference stays valid after the call returns.
    static const json::object empty;
    if (error_) return empty;
    const auto* v = value_.as_object().if_contains(json::string_view(key.data(), key.size()));
    // An explicit null counts as absent.
    if (!v || v->is_null()) return empty;
    if (const auto* o = v->if_object()) return *o;
    fail(key, "must be an object");
    return empty;
  }

  // The purpose record that signed-URL and upload requests carry.
  void event_data(std::string_view key) {
    const auto* v = field(key);
    if (!v) return;
    const auto* o = v->if_object();
    const auto* purpose = o ? o->if_contains("purpose") : nullptr;
    if (!purpose || !purpose->is_string()) return fail(key, "must be an object with a purpose string");
    if (to_std(purpose->get_string()) != expected_purpose) fail(key, "has an unexpected purpose");
  }

 private:
  // Gives nullptr once any error is recorded, so only the first problem is reported. as_object is
  // safe to call here because the constructor records an error whenever the body is not an object.
  const json::value* field(std::string_view key) {
    if (error_) return nullptr;
    const auto* v = value_.as_object().if_contains(json::string_view(key.data(), key.size()));
    if (!v) fail(key, "is required");
    return v;
  }

  // Keeps only the first failure, and every field failure is answered with 422.
  void fail(std::string_view key, std::string_view what) {
    if (!error_) error_ = error_reply(422, "field `" + std::string(key) + "` " + std::string(what));
  }

  json::value value_;
  std::optional<HttpReply> error_;
};

enum class UriError { none, malformed, other_account };

// The local path of a remote URI, or why it names none of this account's paths.
UriError path_from_uri(std::string_view uri, std::uint64_t account_id, std::string& path) {
  constexpr std::string_view scheme = "zarnik://";
  constexpr std::string_view suffix = ".account/";
  if (uri.substr(0, scheme.size()) != scheme) return UriError::malformed;
  uri.remove_prefix(scheme.size());
  const auto dot = uri.find(suffix);
  if (dot == std::string_view::npos || dot == 0) return UriError::malformed;
  std::uint64_t account = 0;
  const auto digits = uri.substr(0, dot);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), account);
  if (ec != std::errc() || end != digits.data() + digits.size()) return UriError::malformed;
  if (account != account_id) return UriError::other_account;
  path = "/" + std::string(uri.substr(dot + suffix.size()));
  return UriError::none;
}

// An empty optional is sent as JSON null.
json::value optional_bool(const std::optional<bool>& b) {
  return b ? json::value(*b) : json::value(nullptr);
}

// A link whose target has gone stands for nothing and is left out of listings.
bool is_dangling(const Tree& tree, const Node& n) { return tree.final_target(n) == nullptr; }

// A link is reported as {"link": {"final_link_target": ...}}, built recursively from the node it
// finally resolves to. Callers must leave out dangling links first, because the final target is
// dereferenced without a check.
json::value node_json(const Tree& tree, const Node& n) {
  json::object o;
  o["id"] = n.id;
  o["name"] = n.name;
  if (n.kind == NodeKind::link) {
    // The service resolves a chain of links to the node it finally stands for.
    json::object link;
    link["final_link_target"] = node_json(tree, *tree.final_target(n));
    json::object type;
    type["link"] = std::move(link);
    o["type"] = std::move(type);
  } else {
    const auto kind = kind_name(n.kind);
    o["type"] = json::string(kind.data(), kind.size());
  }
  o["removed"] = optional_bool(n.removed);
  o["pending"] = optional_bool(n.pending);
  if (n.access_level) o["access_level"] = *n.access_level;
  // omit_object_meta makes an object look like a non-object here, with vorn_object_meta null.
  if (n.kind == NodeKind::obj && !n.omit_object_meta) {
    json::object meta;
    meta["content_type"] = n.content_type ? json::value(*n.content_type) : json::value(nullptr);
    meta["content_size"] = n.body.size();
    meta["version_id"] = n.version_id;
    meta["access_time"] = n.access_time;
    meta["modify_time"] = n.modify_time;
    meta["birth_time"] = n.birth_time;
    o["vorn_object_meta"] = std::move(meta);
  } else {
    o["vorn_object_meta"] = nullptr;
  }
  return o;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes. nullopt when the header
// is absent or does not parse (the range is then ignored, as HTTP asks); `unsatisfiable` when it
// parses but selects nothing.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size,
                                     bool& unsatisfiable) {
  // For a 100-byte body, "bytes=10-19" gives 10..19, "bytes=90-" gives 90..99, "bytes=-30" gives
  // 70..99 and "bytes=-200" gives 0..99. "bytes=100-" and "bytes=-0" are unsatisfiable.
  // "bytes=5-2" and "items=0-1" give nullopt, so the whole body is sent.
  unsatisfiable = false;
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  header.remove_prefix(unit.size());
  const auto dash = header.find('-');
  // A list of several ranges is not supported and is treated as no range at all.
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  const auto a = header.substr(0, dash), b = header.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last n bytes
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    return ByteRange{size - std::min(last, size), size - 1};
  }
  if (!number(a, first)) return std::nullopt;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!number(b, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // The end is clamped to the body, so "bytes=10-500" on 100 bytes gives 10..99.
  return ByteRange{first, std::min(last, size - 1)};
}

// Puts the first word into keyword and returns the second, skipping whitespace and #-comments
// before each word. "# note\nmutation Mkdir($path: String!) {...}" gives keyword "mutation" and
// name "Mkdir"; an anonymous "{ ... }" gives empty words for both.
std::string_view operation_name(std::string_view query, std::string_view& keyword) {
  auto skip = [&] {
    for (;;) {
      while (!query.empty() && std::isspace(static_cast<unsigned char>(query.front())))
        query.remove_prefix(1);
      if (query.empty() || query.front() != '#') return;
      // Drops the comment up to its newline; the next whitespace pass then removes the newline
      // itself.
      query.remove_prefix(std::min(query.find('\n'), query.size()));
    }
  };
  auto word = [&] {
    std::size_t n = 0;
    while (n < query.size() &&
           (std::isalnum(static_cast<unsigned char>(query[n])) || query[n] == '_'))
      ++n;
    const auto w = query.substr(0, n);
    query.remove_prefix(n);
    return w;
  };
  skip();
  keyword = word();
  skip();
  return word();
}

// GraphQL errors always come with HTTP 200. When a field is given, the error also carries a fixed
// location and that field as its path, and data holds {field: null}.
HttpReply graphql_errors(std::string_view message, std::string_view field = {}) {
  json::object error;
  error["message"] = json::string(message.data(), message.size());
  if (!field.empty()) {
    error["locations"] = json::array{json::object{{"line", 2}, {"column", 3}}};
    error["path"] = json::array{json::string(field.data(), field.size())};
  }
  json::object o;
  o["errors"] = json::array{std::move(error)};
  if (!field.empty()) o["data"] = json::object{{json::string(field.data(), field.size()), nullptr}};
  return json_reply(200, o);
}

}  // namespace

// Each Service seeds its own token generator from std::random_device.
Service::Service(ServiceConfig config)
    : config_(std::move(config)), tree_(config_.account_id), random_(std::random_device{}()) {}

std::string Service::remote_uri(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "zarnik://" + std::to_string(config_.account_id) + ".account/" + std::string(path);
}

// 32 hex characters taken from two 64-bit draws, lowest nibble first.
std::string Service::new_token() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t r = random_();
    for (int d = 0; d < 16; ++d, r >>= 4) token.push_back(digits[r & 15]);
  }
  return token;
}

// Only the path decides the route, because the query string is stripped first; the method matters
// only for /graphql.
RouteKind Service::classify(std::string_view method, std::string_view target) {
  const auto path = strip_query(target);
  if (path == "/fuse/get-subtree") return RouteKind::get_subtree;
  if (path == "/vorn/get-signed-url") return RouteKind::get_signed_url;
  if (path == "/vorn/start-upload") return RouteKind::start_upload;
  if (path == "/vorn/end-upload") return RouteKind::end_upload;
  // GET /graphql is the WebSocket upgrade of the subscription, not a query.
  if (path == "/graphql" && method != "GET") return RouteKind::graphql;
  if (path.starts_with("/blob/")) return RouteKind::blob_get;
  if (path.starts_with("/part/")) return RouteKind::part_put;
  return RouteKind::other;
}

// A missing header, a wrong scheme and an empty token all get 401. When config_.token is unset,
// any non-empty token is accepted.
std::optional<HttpReply> Service::check_authorization(const HttpRequest& request) const {
  if (!has_header(request.headers, "Authorization")) {
    return error_reply(401, "missing Authorization header");
  }
  const auto value = find_header(request.headers, "Authorization");
  if (!value.starts_with(auth_scheme) || value.size() == auth_scheme.size()) {
    return error_reply(401, "Authorization must be \"Zarnik-SDK-Token <token>\"");
  }
  if (config_.token && value.substr(auth_scheme.size()) != *config_.token) {
    return error_reply(401, "invalid token");
  }
  return std::nullopt;
}

HttpReply Service::handle(RouteKind kind, HttpRequest& request) {
  // Indexed by RouteKind, so the order of the entries must follow the enum.
  static constexpr std::string_view expected_method[] = {"POST", "POST", "GET", "POST",
                                                         "PUT",  "POST", "POST", ""};
  if (kind == RouteKind::other) return error_reply(404, "no such route");
  if (request.method != expected_method[static_cast<std::size_t>(kind)]) {
    return error_reply(405, "method not allowed");
  }
  // Part uploads are not checked for a token, because the signed URL is the credential; put_part
  // refuses any request that carries an Authorization header.
  if (kind == RouteKind::part_put) return put_part(request);
  if (auto denied = check_authorization(request)) return *denied;
  switch (kind) {
    case RouteKind::get_subtree: return get_subtree(request);
    case RouteKind::get_signed_url: return get_signed_url(request);
    case RouteKind::start_upload: return start_upload(request);
    case RouteKind::end_upload: return end_upload(request);
    case RouteKind::graphql: return graphql(request);
    default: return error_reply(404, "no such route");
  }
}

// An absent path gives 404 when absent_path_not_found is set. Otherwise an absent path or a
// dangling link gives parent_node null with no children, and dangling children are left out of the
// list.
HttpReply Service::get_subtree(const HttpRequest& request) {
  RequestBody body(request);
  const auto uri = body.string("path");
  if (!body.ok()) return *body.error();
  std::string path;
  switch (path_from_uri(uri, config_.account_id, path)) {
    case UriError::malformed: return error_reply(400, "malformed path");
    case UriError::other_account: return error_reply(403, "forbidden");
    case UriError::none: break;
  }
  json::object o;
  const Node* n = tree_.find(path);
  if (!n && config_.absent_path_not_found) return error_reply(404, "node not found");
  json::array children;
  if (n && !is_dangling(tree_, *n)) {
    o["parent_node"] = node_json(tree_, *n);
    for (const Node* child : tree_.children_of(*n)) {
      if (!is_dangling(tree_, *child)) children.push_back(node_json(tree_, *child));
    }
  } else {
    o["parent_node"] = nullptr;
  }
  o["children"] = std::move(children);
  return json_reply(200, o);
}

HttpReply Service::get_signed_url(const HttpRequest& request) {
  RequestBody body(request);
  const auto node_id = body.string("node_id");
  body.event_data("egress_event_data");
  if (!body.ok()) return *body.error();
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(node_id.data(), node_id.data() + node_id.size(), id);
  // node_id must be a whole decimal string such as "17"; "", "17a" and "-1" are refused.
  if (node_id.empty() || ec != std::errc() || end != node_id.data() + node_id.size()) {
    return error_reply(422, "node_id must be a decimal number");
  }
  const Node* n = tree_.node(id);
  // Links are followed to their final target, so a link to an object can be downloaded like the
  // object itself.
  if (n) n = tree_.final_target(*n);
  if (!n) return error_reply(404, "node not found");
  if (n->kind != NodeKind::obj) return error_reply(400, "node is not an object");
  const auto token = new_token();
  // The random token becomes the last segment of the URL and is what handle_blob_get looks up.
  blob_urls_.emplace(token, n->body);
  json::object data;
  data["url"] = base_url_ + "/blob/" + token;
  return json_reply(200, json::object{{"data", std::move(data)}});
}

// Returns either a finished reply or a BlobAnswer that names the slice of the body to send. With a
// 100-byte body and "Range: bytes=-10", the answer is 206 with offset 90, length 10 and
// "Content-Range: bytes 90-99/100". An unknown token gets 403.
std::variant<HttpReply, BlobAnswer> Service::handle_blob_get(const HttpRequest& request) {
  if (request.method != "GET") return error_reply(405, "method not allowed");
  // A signed URL is its own credential; a second one is refused, as object stores do.
  if (has_header(request.headers, "Authorization")) {
    return HttpReply{400, {{"Content-Type", "text/plain"}},
                     "InvalidArgument: only one auth mechanism allowed"};
  }
  const auto path = strip_query(request.target);
  const auto it = blob_urls_.find(std::string(path.substr(std::string_view("/blob/").size())));
  if (it == blob_urls_.end()) {
    return HttpReply{403, {{"Content-Type", "text/plain"}}, "AccessDenied"};
  }
  const Body& object = it->second;
  const std::uint64_t size = object.size();
  bool unsatisfiable = false;
  std::optional<ByteRange> range;
  if (has_header(request.headers, "Range")) {
    range = parse_range(find_header(request.headers, "Range"), size, unsatisfiable);
  }
  if (unsatisfiable) {
    return HttpReply{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, ""};
  }
  BlobAnswer answer;
  answer.body = object;
  answer.headers.push_back({"Content-Type", "application/octet-stream"});
  answer.headers.push_back({"Accept-Ranges", "bytes"});
  if (!range) {
    answer.status = 200;
    answer.offset = 0;
    answer.length = size;
    return answer;
  }
  answer.status = 206;
  answer.offset = range->first;
  answer.length = range->last - range->first + 1;
  answer.headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                 std::to_string(range->last) + "/" +
                                                 std::to_string(size)});
  return answer;
}

// Checks run in order: body fields, URI, target not a directory and not read-only, parent
// directory present (after following links), then the part count. A part_count of 0 writes an
// empty object at once and answers with null upload_id and urls.
HttpReply Service::start_upload(const HttpRequest& request) {
  RequestBody body(request);
  const auto uri = body.string("path");
  const auto content_type = body.string("content_type");
  const auto part_count = body.unsigned_integer("part_count");
  body.event_data("ingress_event_data");
  if (!body.ok()) return *body.error();
  std::string path;
  switch (path_from_uri(uri, config_.account_id, path)) {
    case UriError::malformed: return error_reply(400, "malformed path");
    case UriError::other_account: return error_reply(403, "forbidden");
    case UriError::none: break;
  }
  const auto parts = split_path(path);
  // The root path has no components, so it can never be an upload target.
  if (parts.empty()) return error_reply(409, "path is a directory");
  if (const Node* existing = tree_.find(path)) {
    if (existing->kind != NodeKind::obj) return error_reply(409, "path is a directory");
    if (existing->access_level == "read_only") return error_reply(403, "object is read-only");
  }
  // "/docs/a.txt" gives the parent "/docs".
  const Node* parent = tree_.find(path.substr(0, path.rfind('/')));
  if (parent) parent = tree_.final_target(*parent);
  if (!parent || !is_directory_kind(parent->kind)) {
    return error_reply(404, "parent directory does not exist");
  }
  if (part_count > max_part_count) return error_reply(400, "too many parts");

  json::object data;
  const auto version_id = tree_.new_version_id();
  data["version_id"] = version_id;
  if (part_count == 0) {
    tree_.put_object(path, Body(), content_type, version_id);
    data["upload_id"] = nullptr;
    data["urls"] = nullptr;
    return json_reply(200, json::object{{"data", std::move(data)}});
  }
  // The counter keeps ids distinct, and the random token keeps them from being predictable.
  const auto upload_id = "upload-" + std::to_string(next_upload_++) + "-" + new_token();
  PendingUpload upload{path, content_type, version_id, part_count, {}, {}};
  json::array urls;
  // Part numbers start at 1. Each part gets its own token, recorded in part_urls_ for put_part and
  // in upload.part_tokens so that end_upload can remove them.
  for (std::uint64_t part = 1; part <= part_count; ++part) {
    auto token = new_token();
    urls.push_back(json::value(base_url_ + "/part/" + token));
    part_urls_[token] = PartUrl{upload_id, part};
    upload.part_tokens.push_back(std::move(token));
  }
  uploads_.emplace(upload_id, std::move(upload));
  data["upload_id"] = upload_id;
  data["urls"] = std::move(urls);
  return json_reply(200, json::object{{"data", std::move(data)}});
}

// Putting the same part again replaces it. The ETag is the quoted MD5 hex of the body, and the
// client must echo it back to end_upload.
HttpReply Service::put_part(HttpRequest& request) {
  if (has_header(request.headers, "Authorization")) {
    return HttpReply{400, {{"Content-Type", "text/plain"}},
                     "InvalidArgument: only one auth mechanism allowed"};
  }
  const auto path = strip_query(request.target);
  const auto it = part_urls_.find(std::string(path.substr(std::string_view("/part/").size())));
  if (it == part_urls_.end()) return HttpReply{404, {{"Content-Type", "text/plain"}}, "NoSuchUpload"};
  // Each part token's entry names the upload it belongs to in uploads_.
  auto& upload = uploads_.at(it->second.upload_id);
  const auto etag = "\"" + md5_hex(request.body) + "\"";
  upload.parts[it->second.part_number] = StoredPart{etag, SparseBytes(request.body)};
  return HttpReply{200, {{"ETag", etag}}, ""};
}

// The upload must exist, the path must match, the list must hold exactly part_count entries
// numbered 1, 2, 3 in that order, and each ETag must equal the stored one. Any mismatch returns
// early and leaves the upload pending, so the client can retry.
HttpReply Service::end_upload(const HttpRequest& request) {
  RequestBody body(request);
  const auto uri = body.string("path");
  const auto upload_id = body.string("upload_id");
  const auto* parts = body.array("parts");
  body.event_data("ingress_event_data");
  if (!body.ok()) return *body.error();
  const auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return error_reply(404, "NoSuchUpload");
  PendingUpload& upload = it->second;
  std::string path;
  if (path_from_uri(uri, config_.account_id, path) != UriError::none || path != upload.path) {
    return error_reply(400, "path does not match the upload");
  }
  // parts is non-null here because ok() has passed.
  if (parts->size() != upload.part_count) {
    return error_reply(400, "InvalidPart: expected " + std::to_string(upload.part_count) + " parts");
  }
  std::uint64_t expected_number = 1;
  std::uint64_t total = 0;
  for (const auto& p : *parts) {
    const auto* o = p.if_object();
    const auto* etag = o ? o->if_contains("ETag") : nullptr;
    const auto* number = o ? o->if_contains("PartNumber") : nullptr;
    if (!etag || !etag->is_string() || !number || !(number->is_int64() || number->is_uint64())) {
      return error_reply(422, "each part needs a string ETag and an integer PartNumber");
    }
    const auto n = number->is_uint64() ? number->get_uint64()
                                       : static_cast<std::uint64_t>(number->get_int64());
    // The list [1, 3] fails at 3 with InvalidPartOrder.
    if (n != expected_number++) return error_reply(400, "InvalidPartOrder");
    const auto stored = upload.parts.find(n);
    if (stored == upload.parts.end() || stored->second.etag != to_std(etag->get_string())) {
      return error_reply(400, "InvalidPart: part " + std::to_string(n));
    }
    total += stored->second.bytes.size();
  }
  SparseBytes content;
  // The loop above has confirmed that a stored part exists for every number from 1 to part_count.
  for (const auto& [n, part] : upload.parts) content.append(part.bytes);
  // Small bodies are kept whole, as every other object is; large ones without their zeros.
  Body stored = Body::sparse(std::move(content));
  // Three parts totalling 10 MiB are kept as plain bytes, while a 100 MiB upload stays sparse.
  if (total <= small_body_limit) stored = Body::bytes(stored.read_all());
  // A result of 0 is answered as a missing parent, since the directory may have been removed after
  // start_upload.
  if (tree_.put_object(path, std::move(stored), upload.content_type, upload.version_id) == 0) {
    return error_reply(404, "parent directory does not exist");
  }
  const auto version_id = upload.version_id;
  // The part tokens are dropped after the write, so later PUTs to those URLs get 404 NoSuchUpload.
  for (const auto& token : upload.part_tokens) part_urls_.erase(token);
  uploads_.erase(it);
  json::object data;
  data["version_id"] = version_id;
  return json_reply(200, json::object{{"data", std::move(data)}});
}

// Handles two kinds of operation: the BasicInfo query, which answers with the account id as a
// string or a number as the config says, and four named mutations that each map to one tree
// operation. Every other operation gets a GraphQL error.
HttpReply Service::graphql(const HttpRequest& request) {
  RequestBody body(request);
  const auto query = body.string("query");
  const json::object& vars = body.object_or_empty("variables");
  if (!body.ok()) return *body.error();
  // A variable that is not a string is treated as missing.
  auto variable = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = vars.if_contains(json::string_view(name.data(), name.size()));
    if (!v || !v->is_string()) return std::nullopt;
    return to_std(v->get_string());
  };

  std::string_view keyword;
  const auto name = operation_name(query, keyword);
  if (keyword == "query" && name == "BasicInfo") {
    json::object account;
    if (config_.account_id_as_string) {
      account["id"] = std::to_string(config_.account_id);
    } else {
      account["id"] = config_.account_id;
    }
    return json_reply(200, json::object{{"data", json::object{{"accountInfoCurrent", account}}}});
  }

  struct Mutation {
    std::string_view operation;
    std::string_view field;
  };
  static constexpr Mutation mutations[] = {{"Mkdir", "vornMkdirNoParents"},
                                           {"Rmdir", "vornRmdir"},
                                           {"Unlink", "vornUnlink"},
                                           {"VornRenameFuse", "vornRenameFuse"}};
  const auto m = std::find_if(std::begin(mutations), std::end(mutations),
                              [&](const Mutation& x) { return x.operation == name; });
  // The keyword must be "mutation", so "query Mkdir" is refused as unknown.
  if (keyword != "mutation" || m == std::end(mutations)) {
    return graphql_errors("Unknown operation `" + std::string(name) + "`");
  }
  // Only checks that the field's name appears somewhere in the query text.
  if (query.find(m->field) == std::string::npos) {
    return graphql_errors("Cannot query field on type Mutation");
  }
  const bool rename = m->operation == "VornRenameFuse";
  std::vector<std::string> paths;
  // A rename needs srcPath and destPath; the other mutations need only path.
  for (const auto var : rename ? std::vector<std::string_view>{"srcPath", "destPath"}
                               : std::vector<std::string_view>{"path"}) {
    const auto value = variable(var);
    if (!value) {
      return graphql_errors("Variable \"$" + std::string(var) +
                            "\" of required type \"String!\" was not provided.");
    }
    std::string path;
    switch (path_from_uri(*value, config_.account_id, path)) {
      case UriError::malformed: return graphql_errors("Invalid path: " + *value, m->field);
      case UriError::other_account:
        return graphql_errors("Permission denied: path is outside the account", m->field);
      case UriError::none: break;
    }
    paths.push_back(std::move(path));
  }
  // Each tree operation returns a message on failure, and that message is reported as a GraphQL
  // error on the mutation's field.
  std::optional<std::string> error;
  if (m->operation == "Mkdir") error = tree_.mkdir(paths[0]);
  if (m->operation == "Rmdir") error = tree_.rmdir(paths[0]);
  if (m->operation == "Unlink") error = tree_.unlink(paths[0]);
  if (rename) error = tree_.rename(paths[0], paths[1]);
  if (error) return graphql_errors(*error, m->field);
  json::object result;
  // On success, data is {field: {"clientMutationId": null}}.
  result[json::string_view(m->field.data(), m->field.size())] =
      json::object{{"clientMutationId", nullptr}};
  return json_reply(200, json::object{{"data", std::move(result)}});
}

}  // namespace vorn::emulator
