// Request bodies: compact JSON, keys in field order.
#include "json/writer.hpp"
#include "rest/records.hpp"

namespace vorn::rest {

namespace {

// Nested under the request's event-data key; the purpose text goes out through string(), as a
// string value.
void write(json::Writer& w, const EventData& e) {
  w.begin_object().key("purpose").string(e.purpose).end_object();
}

// The key spellings ETag and PartNumber follow the field names exactly, so they are emitted
// capitalized.
void write(json::Writer& w, const UploadedPart& p) {
  w.begin_object().key("ETag").string(p.ETag).key("PartNumber").u64(p.PartNumber).end_object();
}

}  // namespace

std::string to_json(const PathVars& record) {
  json::Writer w;
  w.begin_object().key("path").string(record.path).end_object();
  return w.take();
}

// node_id goes out as a JSON string holding the decimal id, not as a number.
std::string to_json(const GetSignedUrlRequest& record) {
  json::Writer w;
  w.begin_object().key("node_id").string(record.node_id).key("egress_event_data");
  write(w, record.egress_event_data);
  w.end_object();
  return w.take();
}

// part_count is written as an unsigned number, unlike node_id.
std::string to_json(const StartUploadRequest& record) {
  json::Writer w;
  w.begin_object()
      .key("path").string(record.path)
      .key("content_type").string(record.content_type)
      .key("part_count").u64(record.part_count)
      .key("ingress_event_data");
  write(w, record.ingress_event_data);
  w.end_object();
  return w.take();
}

std::string to_json(const EndUploadRequest& record) {
  json::Writer w;
  w.begin_object()
      .key("path").string(record.path)
      .key("upload_id").string(record.upload_id)
      .key("parts").begin_array();
  // Parts are written in vector order; an empty vector gives an empty array.
  for (const auto& part : record.parts) write(w, part);
  w.end_array().key("ingress_event_data");
  write(w, record.ingress_event_data);
  w.end_object();
  return w.take();
}

}  // namespace vorn::rest
