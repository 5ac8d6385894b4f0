#include <cerrno>

#include "fs/cache_refresh.hpp"
#include "fs/operations.hpp"
#include "fs/table_queries.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

boost::asio::awaitable<Expected<NodeAttr, Errno>> lookup_node(FsState& state, Ino parent, std::string name) {
  auto span = tracing::span("fs:lookup_node", {{"parent", parent}, {"name", name}});
  auto entered = span.enter();
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", parent}});
  auto ensuring = ensure.enter();
  co_return co_await ensure_entry(state, parent, true,
                                  [&name](const NodeTable& table, Ino ino) { return lookup_child(table, name, ino); });
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node(FsState& state, Ino ino) {
  auto span = tracing::span("fs:get_node", {{"ino", ino}});
  auto entered = span.enter();
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
  auto ensuring = ensure.enter();
  co_return co_await ensure_entry(state, ino, false, slot_attr);
}

}  // namespace vorn::fs
