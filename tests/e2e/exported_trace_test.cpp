// What a real mount's work looks like at an OTLP collector on loopback once the mount ends: the
// spans of the file operations and of the service calls under them, none missing its parent.
#include <algorithm>
#include <map>
#include <set>

#include "e2e/mount_fixture.hpp"
#include "telemetry/fake_collector.hpp"
#include "telemetry/otlp_reader.hpp"

namespace vorn::e2e {
namespace {

using telemetry::testing::DecodedSpan;

// Mounts with the exporter pointed at a fake collector held by the test, so each export request
// the program sends is kept for decoding after the program exits.
class ExportedTrace : public ProgramTest {
 protected:
  std::map<std::string, std::string> program_env() const override {
    auto env = ProgramTest::program_env();
    // The mount started by mount() reads this environment, so its spans go to this collector
    // rather than anywhere else.
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint();
    return env;
  }

  // Flattens every recorded request: each call's body is decoded into resource spans, and the
  // spans of all their scopes are appended in arrival order.
  std::vector<DecodedSpan> received_spans() const {
    std::vector<DecodedSpan> out;
    for (const auto& call : collector.calls()) {
      for (const auto& rs : telemetry::testing::decode_export_request(call.body)) {
        for (const auto& scope : rs.scopes) out.insert(out.end(), scope.spans.begin(), scope.spans.end());
      }
    }
    return out;
  }

  telemetry::testing::FakeCollector collector;
};

TEST_F(ExportedTrace, AMountsWorkArrivesWholeWhenItIsUnmounted) {
  VORN_REQUIRE_MOUNT();
  emu->add_file("/docs/notes.txt", "first line\n");
  program = mount();
  ASSERT_EQ(shell("cat '" + path("docs/notes.txt") + "' && printf new > '" + path("docs/new.txt") + "'").status, 0);

  // Unmounting and then waiting for exit code 0 lets the program finish its last export before the
  // spans are read.
  shell("umount '" + mnt + "'");
  ASSERT_EQ(program->wait_exit(), std::optional<int>(0)) << program->err();
  EXPECT_EQ(emu->read_file("/docs/new.txt"), std::optional<std::string>("new"));

  const auto spans = received_spans();
  std::set<std::string> names;
  // Parents are matched on trace id and span id together.
  std::set<std::pair<std::string, std::string>> ids;  // trace id, span id
  for (const auto& s : spans) {
    names.insert(s.name);
    ids.insert({s.trace_id, s.span_id});
  }
  for (const char* name : {"syscall:lookup", "syscall:open", "syscall:write", "syscall:flush", "syscall:release",
                           "network:plinth.get_subtree", "network:vorn.download_file", "network:vorn.upload_file"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const auto& s : spans) {
    // A span with an empty parent id is a root and needs no match.
    if (!s.parent_span_id.empty()) {
      EXPECT_TRUE(ids.contains({s.trace_id, s.parent_span_id})) << s.name << "'s parent never arrived";
    }
  }
  for (const auto& call : collector.calls()) {
    // No request body may hold the token's bytes anywhere.
    EXPECT_EQ(call.body.find(kToken), std::string::npos) << "the token reached the collector";
  }
}

}  // namespace
}  // namespace vorn::e2e
