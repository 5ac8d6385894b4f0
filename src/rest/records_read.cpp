// Response readers. Each record is a table of keys (json::RecordShape) and a function that
// reads the value of the i-th key into its field.
#include <array>

#include "json/decode.hpp"
#include "json/found.hpp"
#include "rest/records.hpp"

namespace vorn::rest {

namespace {

using json::Absent;
using json::Error;
using json::Field;
using json::Reader;
using json::RecordShape;
using json::Status;
using json::VariantForm;

// Every reader gives its value or a json::Error; record callbacks return the value-less Status,
// which is empty on success.
template <class T>
using Read = Expected<T, Error>;

// Stores a read value into `field`, or passes the failure on.
template <class T, class V>
Status assign(T& field, Read<V>&& v) {
  // On failure the field is left as it was and the error passes on unchanged.
  if (!v) return unexpected(std::move(v).error());
  // The field type may be wider than V: the link branch stores an ApiVornNode into an
  // optional<ApiVornNode>.
  field = std::move(*v);
  return {};
}

// Declared ahead because read_node_type reads a link's target with read_node, which reads that
// node's own type with read_node_type again.
Read<ApiVornNode> read_node(Reader& r);

Read<std::optional<Timestamp>> read_time(Reader& r) {
  return json::read_optional(r, [](Reader& in) -> Read<Timestamp> {
    auto text = json::read_borrowed_string(in);
    if (!text) return unexpected(text.error());
    // A string that is not RFC 3339 fails here, not as a JSON type error.
    auto t = json::parse_rfc3339(*text);
    // No position yet: the enclosing record places it where its reading stops.
    if (!t) return unexpected(json::custom(std::move(t).error()));
    return *t;
  });
}

Read<std::optional<std::string>> read_optional_string(Reader& r) {
  return json::read_optional(r, [](Reader& in) { return json::read_string(in); });
}

// Kept in the order of VornNodeType::Kind, because the matched index is cast straight to Kind:
// "link" is index 3 and becomes Kind::link. Reordering either list silently remaps kinds.
constexpr std::array<std::string_view, 7> node_kind_names = {
    "dir", "account_root", "mount", "link", "mount_gcp", "mount_azure", "obj"};

constexpr std::array<Field, 1> link_fields = {{{"final_link_target", Absent::fails}}};
constexpr RecordShape link_shape{"struct variant VornNodeType::Link", link_fields};

Read<VornNodeType> read_node_type(Reader& r) {
  // Starts as dir and is overwritten by the callback for whichever variant matched.
  VornNodeType out;
  auto index = json::read_enum(
      r, node_kind_names, [&](std::size_t i, VariantForm form, Reader& in) -> Status {
        auto kind = static_cast<VornNodeType::Kind>(i);
        if (kind != VornNodeType::Kind::link) {
          out = VornNodeType(kind);
          // A non-link kind may come as the bare name, such as "obj", or in object form, whose
          // unit content read_unit consumes.
          return form == VariantForm::object ? json::read_unit(in) : Status{};
        }
        // A link has to carry its target, so the bare name "link" is rejected as a unit variant
        // where a struct variant was expected.
        if (form == VariantForm::name_only) {
          return unexpected(json::invalid_type(json::found_unit_variant, "struct variant"));
        }
        std::optional<ApiVornNode> target;
        // The field index is ignored because link_shape has the one key.
        auto s = json::read_record(in, link_shape, [&](std::size_t, Reader& field) {
          return assign(target, read_node(field));
        });
        if (!s) return s;
        // Dereferencing target relies on a successful read_record having assigned it.
        out = VornNodeType::link(std::move(*target));
        return {};
      });
  if (!index) return unexpected(index.error());
  return out;
}

// In the order of AccessLevel, for the cast below: "append_only" is index 1 and becomes
// AccessLevel::append_only.
constexpr std::array<std::string_view, 3> access_level_names = {"read_only", "append_only",
                                                                "none"};

Read<AccessLevel> read_access_level(Reader& r) {
  auto index = json::read_enum(r, access_level_names,
                               [](std::size_t, VariantForm form, Reader& in) -> Status {
                                 return form == VariantForm::object ? json::read_unit(in)
                                                                    : Status{};
                               });
  if (!index) return unexpected(index.error());
  return static_cast<AccessLevel>(*index);
}

// Every key is marked Absent::none; a key never handed to the callback leaves its field at the
// nullopt that m starts with.
constexpr std::array<Field, 6> meta_fields = {{
    {"content_type", Absent::none},
    {"content_size", Absent::none},
    {"version_id", Absent::none},
    {"access_time", Absent::none},
    {"modify_time", Absent::none},
    {"birth_time", Absent::none},
}};
constexpr RecordShape meta_shape{"struct ApiVornObjectMeta", meta_fields};

Read<ApiVornObjectMeta> read_meta(Reader& r) {
  ApiVornObjectMeta m;
  auto s = json::read_record(r, meta_shape, [&](std::size_t i, Reader& in) -> Status {
    // Cases follow meta_fields by position, with default taking index 5, birth_time; a new key
    // means changing the table, its size and this switch together.
    switch (i) {
      case 0: return assign(m.content_type, read_optional_string(in));
      case 1: return assign(m.content_size, json::read_optional(in, json::read_u64));
      case 2: return assign(m.version_id, read_optional_string(in));
      case 3: return assign(m.access_time, read_time(in));
      case 4: return assign(m.modify_time, read_time(in));
      default: return assign(m.birth_time, read_time(in));
    }
  });
  if (!s) return unexpected(s.error());
  return m;
}

// id, name and type are marked Absent::fails; access_level is Absent::defaulted, and n begins with
// AccessLevel::none, which the header reads as unrestricted.
constexpr std::array<Field, 7> node_fields = {{
    {"id", Absent::fails},
    {"name", Absent::fails},
    {"type", Absent::fails},
    {"removed", Absent::none},
    {"pending", Absent::none},
    {"access_level", Absent::defaulted},
    {"vorn_object_meta", Absent::none},
}};
constexpr RecordShape node_shape{"struct ApiVornNode", node_fields};

Read<ApiVornNode> read_node(Reader& r) {
  ApiVornNode n;
  auto s = json::read_record(r, node_shape, [&](std::size_t i, Reader& in) -> Status {
    // As in read_meta, cases follow node_fields by position; default is index 6, vorn_object_meta.
    switch (i) {
      case 0: return assign(n.id, json::read_u64(in));
      case 1: return assign(n.name, json::read_string(in));
      case 2: return assign(n.type, read_node_type(in));
      case 3: return assign(n.removed, json::read_optional(in, json::read_bool));
      case 4: return assign(n.pending, json::read_optional(in, json::read_bool));
      case 5: return assign(n.access_level, read_access_level(in));
      default: return assign(n.vorn_object_meta, json::read_optional(in, read_meta));
    }
  });
  if (!s) return unexpected(s.error());
  return n;
}

// Fewer bytes than any node takes: the shortest, {"id":0,"name":"","type":"dir"}, has 31.
constexpr std::size_t kMinNodeBytes = 25;

constexpr std::array<Field, 2> subtree_fields = {{
    {"parent_node", Absent::none},
    {"children", Absent::fails},
}};
constexpr RecordShape subtree_shape{"struct GetSubtreeResponse", subtree_fields};

Read<GetSubtreeResponse> read_subtree(Reader& r) {
  GetSubtreeResponse out;
  auto s = json::read_record(r, subtree_shape, [&](std::size_t i, Reader& in) -> Status {
    // Any index other than 0 is taken as children, which holds only while subtree_fields has
    // exactly two keys.
    if (i == 0) return assign(out.parent_node, json::read_optional(in, read_node));
    return assign(out.children, json::read_vector_as<NodeList>(in, read_node, kMinNodeBytes));
  });
  if (!s) return unexpected(s.error());
  return out;
}

// A response whose one key "data" holds an optional record.
constexpr std::array<Field, 1> data_fields = {{{"data", Absent::none}}};

// The shape is built per call, pairing the shared data_fields with the caller's record name for
// use in failure text. data is read through read_optional, so callers must check that it is
// present.
template <class Response, class ReadData>
Read<Response> read_response(Reader& r, std::string_view expecting, ReadData read_data) {
  Response out;
  const RecordShape shape{expecting, data_fields};
  auto s = json::read_record(r, shape, [&](std::size_t, Reader& in) -> Status {
    return assign(out.data, json::read_optional(in, read_data));
  });
  if (!s) return unexpected(s.error());
  return out;
}

constexpr std::array<Field, 1> signed_url_fields = {{{"url", Absent::fails}}};
constexpr RecordShape signed_url_shape{"struct GetSignedUrlData", signed_url_fields};

Read<GetSignedUrlData> read_signed_url_data(Reader& r) {
  GetSignedUrlData d;
  auto s = json::read_record(r, signed_url_shape, [&](std::size_t, Reader& in) {
    return assign(d.url, json::read_string(in));
  });
  if (!s) return unexpected(s.error());
  return d;
}

// All three keys are marked Absent::none, so a decoded start answer may lack the version id, the
// upload id or the URLs.
constexpr std::array<Field, 3> start_upload_fields = {{
    {"version_id", Absent::none},
    {"upload_id", Absent::none},
    {"urls", Absent::none},
}};
constexpr RecordShape start_upload_shape{"struct StartUploadData", start_upload_fields};

Read<StartUploadData> read_start_upload_data(Reader& r) {
  StartUploadData d;
  auto s = json::read_record(r, start_upload_shape, [&](std::size_t i, Reader& in) -> Status {
    switch (i) {
      case 0: return assign(d.version_id, read_optional_string(in));
      case 1: return assign(d.upload_id, read_optional_string(in));
      default:
        // urls is an optional list whose items are each read as a plain string.
        return assign(d.urls, json::read_optional(in, [](Reader& list) {
                        return json::read_vector(
                            list, [](Reader& item) { return json::read_string(item); });
                      }));
    }
  });
  if (!s) return unexpected(s.error());
  return d;
}

// version_id is the one key, marked Absent::fails, and is read as a plain string.
constexpr std::array<Field, 1> end_upload_fields = {{{"version_id", Absent::fails}}};
constexpr RecordShape end_upload_shape{"struct EndUploadData", end_upload_fields};

Read<EndUploadData> read_end_upload_data(Reader& r) {
  EndUploadData d;
  auto s = json::read_record(r, end_upload_shape, [&](std::size_t, Reader& in) {
    return assign(d.version_id, json::read_string(in));
  });
  if (!s) return unexpected(s.error());
  return d;
}

// Reads the whole body as one document with `read`, turning a json::Error into its text, which
// carries the line and column.
template <class T, class F>
Expected<T, std::string> read_body(std::string_view body, F&& read) {
  auto v = json::read_document(body, std::forward<F>(read));
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace

Expected<GetSubtreeResponse, std::string> read_get_subtree_response(std::string_view body) {
  // The subtree record is the document itself, not wrapped in data.
  return read_body<GetSubtreeResponse>(body, read_subtree);
}

Expected<GetSignedUrlResponse, std::string> read_get_signed_url_response(std::string_view body) {
  // The three data answers share read_response, differing only in the record name and the data
  // reader.
  return read_body<GetSignedUrlResponse>(body, [](Reader& r) {
    return read_response<GetSignedUrlResponse>(r, "struct GetSignedUrlResponse",
                                               read_signed_url_data);
  });
}

Expected<StartUploadResponse, std::string> read_start_upload_response(std::string_view body) {
  return read_body<StartUploadResponse>(body, [](Reader& r) {
    return read_response<StartUploadResponse>(r, "struct StartUploadResponse",
                                              read_start_upload_data);
  });
}

Expected<EndUploadResponse, std::string> read_end_upload_response(std::string_view body) {
  return read_body<EndUploadResponse>(body, [](Reader& r) {
    return read_response<EndUploadResponse>(r, "struct EndUploadResponse", read_end_upload_data);
  });
}

}  // namespace vorn::rest
