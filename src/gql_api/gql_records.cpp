/*
 * Writes request variables and reads a mutation's answer. read_gql_response passes the whole body
 * to read_response through read_document. read_record hands each field to the callback by its
 * index in response_fields: "errors" goes to detail::read_errors, which builds the list from
 * read_error records, and "data" is checked and skipped. The BasicInfo reader reuses read_error
 * and read_errors. Failures stay json::Error until the public entry turns them into text.
 */
#include "gql_api/gql_records.hpp"

#include <array>

#include "gql_api/gql_read.hpp"
#include "json/decode.hpp"

namespace vorn::gql_api {

namespace {

using json::Absent;
using json::Field;
using json::Reader;
using json::RecordShape;
using json::Status;

constexpr std::array<Field, 1> error_fields = {{{"message", Absent::fails}}};
constexpr RecordShape error_shape{"struct GqlError", error_fields};

constexpr std::array<Field, 2> response_fields = {{
    {"errors", Absent::defaulted},
    {"data", Absent::none},
}};
constexpr RecordShape response_shape{"struct GqlResponse", response_fields};

Expected<GqlResponse, json::Error> read_response(Reader& r) {
  GqlResponse out;
  auto s = json::read_record(r, response_shape, [&](std::size_t i, Reader& in) -> Status {
    // Here index 0 is "errors", the reverse of the BasicInfo shape's order; the test must follow
    // response_fields.
    if (i == 0) return detail::read_errors(in, out.errors);
    // Any value at all, null included; nesting counts against the limit like a record's.
    return in.skip_value(json::DepthRule::counted);
  });
  if (!s) return unexpected(s.error());
  return out;
}

}  // namespace

namespace detail {

Expected<GqlError, json::Error> read_error(Reader& r) {
  GqlError e;
  auto s = json::read_record(r, error_shape, [&](std::size_t, Reader& in) -> Status {
    auto message = json::read_string(in);
    if (!message) return unexpected(std::move(message).error());
    e.message = std::move(*message);
    return {};
  });
  if (!s) return unexpected(s.error());
  return e;
}

Status read_errors(Reader& r, std::vector<GqlError>& out) {
  auto list = json::read_vector(r, read_error);
  if (!list) return unexpected(std::move(list).error());
  // `out` is assigned only after the whole list has been read, so a failing entry leaves it as it
  // was.
  out = std::move(*list);
  return {};
}

}  // namespace detail

std::string to_json(const RenameVars& record) {
  json::Writer w;
  // The keys are written srcPath first, then destPath.
  w.begin_object().key("srcPath").string(record.srcPath).key("destPath").string(record.destPath).end_object();
  return w.take();
}

std::string to_json(const EmptyVars&) { return "{}"; }

Expected<GqlResponse, std::string> read_gql_response(std::string_view body) {
  auto v = json::read_document(body, read_response);
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace vorn::gql_api
