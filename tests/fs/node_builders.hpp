// Small builders of metadata-service records for the node-cache tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rest/records.hpp"

namespace vorn::fs::testing {

// Builds a service timestamp; nsec defaults to 0 so whole seconds can be written with one
// argument.
inline rest::Timestamp at(std::int64_t sec, std::uint32_t nsec = 0) { return rest::Timestamp{sec, nsec}; }

// The kind defaults to a plain directory. No object meta is set, so the record carries neither
// size nor version.
inline rest::ApiVornNode dir_node(std::uint64_t id, std::string name,
                                  rest::VornNodeType::Kind kind = rest::VornNodeType::Kind::dir) {
  rest::ApiVornNode n;
  n.id = id;
  n.name = std::move(name);
  n.type = rest::VornNodeType(kind);
  return n;
}

// Always attaches object meta holding the size and the optional version; tests that need a file
// without meta reset it afterwards.
inline rest::ApiVornNode file_node(std::uint64_t id, std::string name, std::uint64_t size = 0,
                                   std::optional<std::string> version = std::nullopt) {
  rest::ApiVornNode n;
  n.id = id;
  n.name = std::move(name);
  n.type = rest::VornNodeType(rest::VornNodeType::Kind::obj);
  rest::ApiVornObjectMeta meta;
  meta.content_size = size;
  meta.version_id = std::move(version);
  n.vorn_object_meta = std::move(meta);
  return n;
}

// The target is moved into the link's type, so it can be any record, including another link.
inline rest::ApiVornNode link_node(std::uint64_t id, std::string name, rest::ApiVornNode target) {
  rest::ApiVornNode n;
  n.id = id;
  n.name = std::move(name);
  n.type = rest::VornNodeType::link(std::move(target));
  return n;
}

// A nullopt parent stands for a path the service reports as absent; children default to none.
inline rest::GetSubtreeResponse listing(std::optional<rest::ApiVornNode> parent,
                                        rest::NodeList children = {}) {
  rest::GetSubtreeResponse r;
  r.parent_node = std::move(parent);
  r.children = std::move(children);
  return r;
}

}  // namespace vorn::fs::testing
