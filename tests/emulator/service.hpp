// The services' behaviour behind the HTTP server: the REST routes, signed URLs, multipart
// uploads and GraphQL over one Tree. Networking-free; the server calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emulator/route.hpp"
#include "emulator/tree.hpp"

namespace vorn::emulator {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
};

// A body to stream: `length` bytes of `body` from `offset`.
struct BlobAnswer {
  unsigned status = 206;
  std::vector<Header> headers;
  Body body;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ServiceConfig {
  std::uint64_t account_id = 7;
  std::optional<std::string> token;   // when set, the only token accepted
  bool account_id_as_string = false;  // BasicInfo answers the id as a JSON string
  bool absent_path_not_found = false;  // get-subtree answers 404 for a path the tree lacks
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  Tree& tree() { return tree_; }
  const Tree& tree() const { return tree_; }
  const ServiceConfig& config() const { return config_; }
  // "http://127.0.0.1:PORT": the origin of the signed URLs handed out.
  void set_base_url(std::string url) { base_url_ = std::move(url); }

  static RouteKind classify(std::string_view method, std::string_view target);
  // Every kind but blob_get. May take the request body (part uploads keep it).
  HttpReply handle(RouteKind kind, HttpRequest& request);
  std::variant<HttpReply, BlobAnswer> handle_blob_get(const HttpRequest& request);

  // "zarnik://{account}.account/{path without leading slashes}".
  std::string remote_uri(std::string_view path) const;

 private:
  struct StoredPart {
    std::string etag;
    SparseBytes bytes;
  };
  struct PendingUpload {
    std::string path;
    std::string content_type;
    std::string version_id;
    std::uint64_t part_count = 0;
    std::map<std::uint64_t, StoredPart> parts;
    std::vector<std::string> part_tokens;
  };
  struct PartUrl {
    std::string upload_id;
    std::uint64_t part_number = 0;
  };

  HttpReply get_subtree(const HttpRequest& request);
  HttpReply get_signed_url(const HttpRequest& request);
  HttpReply start_upload(const HttpRequest& request);
  HttpReply put_part(HttpRequest& request);
  HttpReply end_upload(const HttpRequest& request);
  HttpReply graphql(const HttpRequest& request);
  std::optional<HttpReply> check_authorization(const HttpRequest& request) const;
  std::string new_token();

  ServiceConfig config_;
  Tree tree_;
  std::string base_url_ = "http://127.0.0.1";
  std::map<std::string, Body> blob_urls_;  // token -> the version signed for
  std::map<std::string, PendingUpload> uploads_;
  std::map<std::string, PartUrl> part_urls_;
  std::uint64_t next_upload_ = 1;
  std::mt19937_64 random_;
};

}  // namespace vorn::emulator
