/*
 * Encodes client messages to JSON text, and decodes server messages and subscription results from
 * it. Each decoded record is accepted either as an object read by member name or as an array read
 * by position, through read_wire_record and read_positional_members. Missing required elements and
 * surplus elements are reported as an invalid length. Server messages are tagged by a "type"
 * member. In object form a first pass finds the tag anywhere in the object, then the reader
 * rewinds and reads the chosen variant's members; in array form the tag must be the first element.
 * The debug helpers render GraphQL errors as readable text.
 */
#include "gql_sub/wire_messages.hpp"

#include <array>

#include "json/decode.hpp"
#include "json/found.hpp"
#include "json/writer.hpp"

namespace vorn::gql_sub {
namespace {

using json::Absent;
using json::Reader;
using json::Status;

constexpr std::string_view eof_value = "EOF while parsing a value";

// type_name(ServerMsg) indexes this array by the message's variant index, and ServerType indexes
// it by tag, so both orders have to match ServerMsg's alternatives.
constexpr std::array<std::string_view, 6> server_types = {"connection_ack", "ping", "pong",
                                                          "next",           "error", "complete"};
enum ServerType : std::size_t { kAck, kPing, kPong, kNext, kError, kComplete };

// A record of server data: read from an object by member name or from an array by position.
struct WireShape {
  std::string_view expecting;   // "struct NextPayload": a value of another kind fails against it
  std::string_view positional;  // "struct NextPayload with 2 elements"
  std::span<const json::Field> fields;
};

// The members after the ones already taken from an array, in declared order. A surplus element
// fails with an invalid length naming how many members were given.
Status read_positional_members(Reader& r, json::ArrayCursor& elements, const WireShape& shape,
                               FunctionRef<Status(std::size_t, Reader&)> read_field) {
  // Each declared member takes the next element. When the array runs out early, a defaulted member
  // keeps its default and a required one fails with the count given; for example, [7] against
  // GqlErrorLocation fails as invalid length 1.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    auto more = elements.next();
    if (!more) return unexpected(more.error());
    if (!*more) {
      if (shape.fields[i].absent == Absent::defaulted) continue;
      return unexpected(json::invalid_length(i, shape.positional));
    }
    if (auto s = read_field(i, r); !s) return s;
  }
  // Surplus elements are still read and skipped so they can be counted: [1,2,3] against
  // GqlErrorLocation reads 1 and 2, skips 3, and fails with invalid length 3.
  std::size_t given = shape.fields.size();
  for (;;) {
    auto more = elements.next();
    if (!more) return unexpected(more.error());
    if (!*more) break;
    if (auto s = r.skip_value(json::DepthRule::counted); !s) return s;
    ++given;
  }
  if (given > shape.fields.size()) return unexpected(json::invalid_length(given, shape.positional));
  return {};
}

Status read_wire_record(Reader& r, const WireShape& shape,
                        FunctionRef<Status(std::size_t, Reader&)> read_field) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  // Anything not starting with '[' goes to the by-name reader, which also reports a value of the
  // wrong kind against `expecting`.
  if (*peek != '[') {
    const json::RecordShape object{shape.expecting, shape.fields, false};
    return json::read_record(r, object, read_field);
  }
  if (auto e = r.enter(); !e) return e;
  json::ArrayCursor elements(r);
  Status result = read_positional_members(r, elements, shape, read_field);
  // The closing bracket is read even after a failure, so that the error is placed after it.
  Status closed = elements.end();
  r.leave();
  // A member's failure outranks a bad closing bracket, and r.fix places it at the reader's current
  // position.
  if (!result) return unexpected(r.fix(result.error()));
  return closed;
}

// An explicit null gives an empty optional. A missing member never reaches here, so it keeps the
// field's default.
Expected<std::optional<JsonValue>, json::Error> read_optional_value(Reader& r) {
  auto null = json::take_null(r);
  if (!null) return unexpected(null.error());
  if (*null) return std::optional<JsonValue>{};
  auto v = read_json_value(r);
  if (!v) return unexpected(v.error());
  return std::optional<JsonValue>(std::move(*v));
}

// ---- GraphQL errors ----

constexpr json::Field location_fields[] = {{"line"}, {"column"}};
constexpr WireShape location_shape{"struct GqlErrorLocation", "struct GqlErrorLocation with 2 elements",
                                   location_fields};

Expected<GqlErrorLocation, json::Error> read_location(Reader& r) {
  GqlErrorLocation out;
  // Member 0 is the line and member 1 the column, both read as unsigned 32-bit numbers.
  Status s = read_wire_record(r, location_shape, [&](std::size_t i, Reader& in) -> Status {
    auto v = json::read_u32(in);
    if (!v) return unexpected(v.error());
    (i == 0 ? out.line : out.column) = *v;
    return {};
  });
  if (!s) return unexpected(s.error());
  return out;
}

// Only message is required. locations, path and extensions may be missing, either by name or as
// trailing array elements; for example, ["boom"] reads as an error with only a message.
constexpr json::Field error_fields[] = {
    {"message"}, {"locations", Absent::defaulted}, {"path", Absent::defaulted}, {"extensions", Absent::defaulted}};
constexpr WireShape error_shape{"struct GqlErrorPayload", "struct GqlErrorPayload with 4 elements", error_fields};

Expected<GqlErrorPayload, json::Error> read_error(Reader& r) {
  GqlErrorPayload out;
  Status s = read_wire_record(r, error_shape, [&](std::size_t i, Reader& in) -> Status {
    switch (i) {
      case 0: {
        auto v = json::read_string(in);
        if (!v) return unexpected(v.error());
        out.message = std::move(*v);
        return {};
      }
      case 1: {
        auto v = json::read_vector(in, read_location);
        if (!v) return unexpected(v.error());
        out.locations = std::move(*v);
        return {};
      }
      case 2: {
        auto v = json::read_vector(in, read_json_value);
        if (!v) return unexpected(v.error());
        out.path = std::move(*v);
        return {};
      }
      // Member 3 is extensions: null and absence both leave it empty.
      default: {
        auto v = read_optional_value(in);
        if (!v) return unexpected(v.error());
        out.extensions = std::move(*v);
        return {};
      }
    }
  });
  if (!s) return unexpected(s.error());
  return out;
}

// Replaces `out` only when the whole array decodes; a failing element leaves it untouched.
Status read_errors(Reader& r, std::vector<GqlErrorPayload>& out) {
  auto v = json::read_vector(r, read_error);
  if (!v) return unexpected(v.error());
  out = std::move(*v);
  return {};
}

// ---- next payload ----

constexpr json::Field next_payload_fields[] = {{"data", Absent::none}, {"errors", Absent::defaulted}};
constexpr WireShape next_payload_shape{"struct NextPayload", "struct NextPayload with 2 elements",
                                       next_payload_fields};

Status read_next_payload(Reader& r, NextPayload& out) {
  return read_wire_record(r, next_payload_shape, [&](std::size_t i, Reader& in) -> Status {
    // Member 1 is errors and member 0 is data; data may be null, which reads as no data.
    if (i == 1) return read_errors(in, out.errors);
    auto v = read_optional_value(in);
    if (!v) return unexpected(v.error());
    out.data = std::move(*v);
    return {};
  });
}

// ---- server messages ----

// Each variant's members after "type". In the object form "type" is one more member, skipped
// on the second pass.
constexpr json::Field payload_only[] = {{"payload", Absent::defaulted}};
constexpr json::Field id_and_payload[] = {{"id"}, {"payload"}};
constexpr json::Field id_only[] = {{"id"}};
// The typed tables put "type" at index 0, which is why read_object_msg subtracts one before
// calling read_variant_member.
constexpr json::Field typed_payload_only[] = {{"type", Absent::defaulted}, {"payload", Absent::defaulted}};
constexpr json::Field typed_id_and_payload[] = {{"type", Absent::defaulted}, {"id"}, {"payload"}};
constexpr json::Field typed_id_only[] = {{"type", Absent::defaulted}, {"id"}};

struct VariantShape {
  std::span<const json::Field> members;
  std::span<const json::Field> typed_members;
  std::string_view positional;
};

// Every tag is covered: the default arm serves kAck, the only one left.
VariantShape variant_shape(std::size_t type) {
  switch (type) {
    case kNext: return {id_and_payload, typed_id_and_payload, "struct variant ServerMsg::Next with 2 elements"};
    case kError: return {id_and_payload, typed_id_and_payload, "struct variant ServerMsg::Error with 2 elements"};
    case kComplete: return {id_only, typed_id_only, "struct variant ServerMsg::Complete with 1 element"};
    case kPing: return {payload_only, typed_payload_only, "struct variant ServerMsg::Ping with 1 element"};
    case kPong: return {payload_only, typed_payload_only, "struct variant ServerMsg::Pong with 1 element"};
    default: return {payload_only, typed_payload_only, "struct variant ServerMsg::ConnectionAck with 1 element"};
  }
}

// The default arm serves kComplete; the tag is always one of the six indexes that read_type_value
// returns.
ServerMsg empty_variant(std::size_t type) {
  switch (type) {
    case kAck: return {ServerMsg::ConnectionAck{}};
    case kPing: return {ServerMsg::Ping{}};
    case kPong: return {ServerMsg::Pong{}};
    case kNext: return {ServerMsg::Next{}};
    case kError: return {ServerMsg::Error{}};
    default: return {ServerMsg::Complete{}};
  }
}

// Reads member `i` (counted without "type") of the variant held by `msg`.
Status read_variant_member(Reader& r, ServerMsg& msg, std::size_t i) {
  return std::visit(
      [&](auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ServerMsg::Next> || std::is_same_v<T, ServerMsg::Error> ||
                      std::is_same_v<T, ServerMsg::Complete>) {
          // For Next, Error and Complete, member 0 is the id string; member 1 is the payload,
          // which Complete does not have.
          if (i == 0) {
            auto id = json::read_string(r);
            if (!id) return unexpected(id.error());
            v.id = std::move(*id);
            return {};
          }
          if constexpr (std::is_same_v<T, ServerMsg::Next>) {
            return read_next_payload(r, v.payload);
          } else if constexpr (std::is_same_v<T, ServerMsg::Error>) {
            return read_errors(r, v.payload);
          } else {
            return {};
          }
        } else {
          // Ping, Pong and ConnectionAck have only an optional payload; null leaves it empty.
          auto p = read_optional_value(r);
          if (!p) return unexpected(p.error());
          v.payload = std::move(*p);
          return {};
        }
      },
      msg.value);
}

Expected<std::size_t, json::Error> read_type_value(Reader& r) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  // The tag must be a JSON string; a number or an object fails as an invalid type for "variant
  // identifier".
  if (*peek != '"') return unexpected(r.invalid_type_here("variant identifier"));
  auto name = r.read_string();
  if (!name) return unexpected(name.error());
  for (std::size_t i = 0; i < server_types.size(); ++i) {
    if (server_types[i] == name->value) return i;
  }
  // An unknown tag, such as "data", fails with an error naming the six accepted tags.
  return unexpected(r.fix(json::unknown_variant(name->value, server_types)));
}

// First pass over an object: finds "type" wherever it stands, skipping everything else.
Expected<std::size_t, json::Error> find_type_member(Reader& r) {
  if (auto e = r.enter(); !e) return unexpected(e.error());
  json::ObjectCursor members(r);
  std::optional<std::size_t> type;
  // The loop runs inside a lambda so that the closing brace is still read and the reader left,
  // however the loop ends.
  Status result = [&]() -> Status {
    for (;;) {
      auto key = members.next_key();
      if (!key) return unexpected(key.error());
      if (!*key) return {};
      const bool is_type = **key == "type";
      // A second "type" fails at once, even if it has the same value.
      if (is_type && type) return unexpected(json::duplicate_field("type"));
      if (auto c = members.colon(); !c) return c;
      if (is_type) {
        auto t = read_type_value(r);
        if (!t) return unexpected(t.error());
        type = *t;
      } else if (auto s = r.skip_value(json::DepthRule::counted); !s) {
        return s;
      }
    }
  }();
  Status closed = members.end();
  r.leave();
  if (!result) return unexpected(r.fix(result.error()));
  if (!closed) return unexpected(closed.error());
  // An object with no "type" fails only after it has been read to its end.
  if (!type) return unexpected(r.fix(json::missing_field("type")));
  return *type;
}

Expected<ServerMsg, json::Error> read_object_msg(Reader& r) {
  // For example, {"payload":{...},"id":"node_subscription","type":"next"} has its tag last. The
  // first pass finds kNext, then the reader returns to `start` to read id and payload with the tag
  // known.
  const std::size_t start = r.offset();
  auto type = find_type_member(r);
  if (!type) return unexpected(type.error());
  const std::size_t end = r.offset();
  r.seek(start);
  ServerMsg msg = empty_variant(*type);
  const VariantShape shape = variant_shape(*type);
  const json::RecordShape record{"internally tagged enum ServerMsg", shape.typed_members, false};
  // The second pass checks members by name against the variant's table; the tag itself is skipped
  // because it was already parsed.
  Status s = json::read_record(r, record, [&](std::size_t i, Reader& in) -> Status {
    if (i == 0) return in.skip_value(json::DepthRule::counted);  // "type", already known
    return read_variant_member(in, msg, i - 1);
  });
  if (!s) return unexpected(s.error());
  // Leaves the reader where the first pass found the object's end.
  r.seek(end);
  return msg;
}

Expected<ServerMsg, json::Error> read_positional_msg(Reader& r) {
  if (auto e = r.enter(); !e) return unexpected(e.error());
  json::ArrayCursor elements(r);
  std::optional<ServerMsg> msg;
  // The tag must be the first element. ["complete","node_subscription"] reads as Complete with
  // that id; ["next","x"] fails as invalid length 1 against "ServerMsg::Next with 2 elements"; []
  // fails as a missing "type".
  Status result = [&]() -> Status {
    auto more = elements.next();
    if (!more) return unexpected(more.error());
    if (!*more) return unexpected(json::missing_field("type"));
    auto type = read_type_value(r);
    if (!type) return unexpected(type.error());
    msg = empty_variant(*type);
    const VariantShape shape = variant_shape(*type);
    const WireShape wire{"internally tagged enum ServerMsg", shape.positional, shape.members};
    return read_positional_members(r, elements, wire,
                                   [&](std::size_t i, Reader& in) { return read_variant_member(in, *msg, i); });
  }();
  // The closing bracket is read even after a failure, so that the error is placed after it.
  Status closed = elements.end();
  r.leave();
  if (!result) return unexpected(r.fix(result.error()));
  if (!closed) return unexpected(closed.error());
  // msg is set whenever result succeeded, since the tag is read before any member.
  return std::move(*msg);
}

// The first token picks the form; any other value, such as a bare string, fails as an invalid
// type.
Expected<ServerMsg, json::Error> read_msg(Reader& r) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek == '{') return read_object_msg(r);
  if (*peek == '[') return read_positional_msg(r);
  return unexpected(r.invalid_type_here("internally tagged enum ServerMsg"));
}

// ---- subscription result ----

constexpr json::Field node_change_fields[] = {{"table"}, {"rowIds", Absent::none}};
constexpr WireShape node_change_shape{"struct ConsoleVornNodeSubscriptionPayload",
                                      "struct ConsoleVornNodeSubscriptionPayload with 2 elements",
                                      node_change_fields};
constexpr json::Field result_fields[] = {{"consoleVornNode", Absent::none}};
constexpr WireShape result_shape{"struct ZarnikDataSubscriptionResult",
                                 "struct ZarnikDataSubscriptionResult with 1 element", result_fields};

// table is a required string; rowIds may be null, which reads as no list, or an array of strings.
Expected<ConsoleVornNodeSubscriptionPayload, json::Error> read_node_change(Reader& r) {
  ConsoleVornNodeSubscriptionPayload out;
  Status s = read_wire_record(r, node_change_shape, [&](std::size_t i, Reader& in) -> Status {
    if (i == 0) {
      auto v = json::read_string(in);
      if (!v) return unexpected(v.error());
      out.table = std::move(*v);
      return {};
    }
    auto v = json::read_optional(in, [](Reader& x) { return json::read_vector(x, [](Reader& y) { return json::read_string(y); }); });
    if (!v) return unexpected(v.error());
    out.rowIds = std::move(*v);
    return {};
  });
  if (!s) return unexpected(s.error());
  return out;
}

// ---- debug rendering ----

void append_location(std::string& out, const GqlErrorLocation& l) {
  // Renders, for example, "GqlErrorLocation { line: 3, column: 7 }".
  out += "GqlErrorLocation { line: " + std::to_string(l.line) + ", column: " + std::to_string(l.column) + " }";
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F append_item) {
  // Items are separated by ", " with no trailing separator, and an empty vector gives "[]".
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_item(out, items[i]);
  }
  out += "]";
}

void append_error(std::string& out, const GqlErrorPayload& e) {
  // The message is quoted and escaped, and extensions shows as Some(...) or None, as in
  // GqlErrorPayload { message: "boom", locations: [], path: [], extensions: None }.
  out += "GqlErrorPayload { message: " + json::quote_escaped(e.message) + ", locations: ";
  append_list(out, e.locations, append_location);
  out += ", path: ";
  append_list(out, e.path, [](std::string& o, const JsonValue& v) { append_debug(o, v); });
  out += ", extensions: ";
  if (e.extensions) {
    out += "Some(";
    append_debug(out, *e.extensions);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

Expected<std::string, json::Error> write_client_msg(const ClientMsg& message) {
  json::Writer w;
  // "type" is written first, from type_name, and then the members of the held variant follow.
  w.begin_object().key("type").string(type_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ClientMsg::ConnectionInit>) {
          // connection_init carries a payload member only when one is set; ping and pong messages
          // get no member besides type.
          if (m.payload) {
            w.key("payload");
            write_json_value(w, *m.payload);
          }
        } else if constexpr (std::is_same_v<T, ClientMsg::Subscribe>) {
          // Subscribe writes id and a nested payload object holding query, operation_name only
          // when it is set, and variables.
          w.key("id").string(m.id);
          w.key("payload").begin_object().key("query").string(m.payload.query);
          if (m.payload.operation_name) w.key("operation_name").string(*m.payload.operation_name);
          w.key("variables");
          write_json_value(w, m.payload.variables);
          w.end_object();
        } else if constexpr (std::is_same_v<T, ClientMsg::Complete>) {
          w.key("id").string(m.id);
        }
      },
      message.value);
  w.end_object();
  return w.take();
}

Expected<ServerMsg, json::Error> read_server_msg(std::string_view text) {
  Reader r(text);
  auto msg = read_msg(r);
  // A failed read gets its position fixed from the reader; the end check runs only after a whole
  // message has been read.
  if (!msg) return unexpected(r.fix(std::move(msg).error()));
  if (auto end = r.finish(); !end) return unexpected(end.error());
  return msg;
}

Expected<ServerMsg, json::Error> read_server_msg(std::span<const unsigned char> bytes) {
  // Views the same bytes as characters, without copying them.
  return read_server_msg(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view type_name(const ClientMsg& message) {
  // Indexed by ClientMsg's alternative index, so this order has to follow the variant's.
  static constexpr std::string_view names[] = {"connection_init", "ping", "pong", "subscribe", "complete"};
  return names[message.value.index()];
}

std::string_view type_name(const ServerMsg& message) { return server_types[message.value.index()]; }

Expected<JsonValue, json::Error> variables_value(const SubscriptionVariables& variables) {
  // Always an object with the single member workspaceId.
  JsonValue out{JsonObject{}};
  out.set_member("workspaceId", JsonValue(std::string(variables.workspaceId)));
  return out;
}

Expected<ZarnikDataSubscriptionResult, json::Error> read_subscription_result(JsonValue value) {
  // The value is rendered back to text so the same by-name and by-position readers apply:
  // {"consoleVornNode":null} reads as no change, and [null] does the same by position.
  const std::string text = to_json_text(value);
  Reader r(text);
  ZarnikDataSubscriptionResult out;
  Status s = read_wire_record(r, result_shape, [&](std::size_t, Reader& in) -> Status {
    auto v = json::read_optional(in, read_node_change);
    if (!v) return unexpected(v.error());
    out.consoleVornNode = std::move(*v);
    return {};
  });
  // Read from a value, not from text: there is no position worth naming.
  if (!s) return unexpected(json::Error{std::move(s.error().message), std::nullopt});
  return out;
}

// Renders a list of errors with the same brackets and separators as append_list.
std::string debug_format(std::span<const GqlErrorPayload> errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    append_error(out, errors[i]);
  }
  out += "]";
  return out;
}

}  // namespace vorn::gql_sub
