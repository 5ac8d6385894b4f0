// INIT negotiation as the adapter shapes it, without a kernel.
#include <gtest/gtest.h>

#include <string>

#include "fs/fs_state.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/session/abi.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::fuse {
namespace {

// The passthrough capability bit: the adapter must set it in `config.wanted` whether or not the
// kernel offered it.
constexpr std::uint64_t kPassthrough = fuse_session::abi::cap::kPassthrough;

// One kernel offer per instantiation: the capability bits the kernel offers, and whether
// passthrough should end up recorded as granted; `label` names the instance.
struct InitCase {
  const char* label;
  std::uint64_t offered;
  bool passthrough;
};

class AdapterInitTest : public vorn::testing::ServiceFixture, public ::testing::WithParamInterface<InitCase> {};

TEST_P(AdapterInitTest, AsksForPassthroughAndRecordsWhetherItWasOffered) {
  auto capture = tracing::CaptureSink::install();
  auto state = fs::make_fs_state(services(), false);
  state->passthrough = !GetParam().passthrough;  // init must set it either way
  FuseAdapter adapter(runtime.executor(), state);

  fuse_session::InitConfig config;
  config.kernel_capabilities = GetParam().offered;
  // Starting with nothing wanted and a stack depth of 1 means every change the assertions see was
  // made by init.
  config.wanted = 0;
  config.max_stack_depth = 1;
  ASSERT_TRUE(adapter.init(config).has_value());

  EXPECT_NE(config.wanted & kPassthrough, 0u);
  EXPECT_EQ(state->passthrough.load(), GetParam().passthrough);
  // Granting passthrough raises the stack depth by one, from 1 to 2; without the grant it stays at
  // 1.
  EXPECT_EQ(config.max_stack_depth, GetParam().passthrough ? 2u : 1u);
  EXPECT_TRUE(capture->event_with_message("filesystem init"));

  // Only a grant puts `fuse_passthrough` on the init span, while a refusal instead logs a Warn
  // event whose `unsupported` field is the unoffered bit as hex text.
  auto span = capture->span_named("syscall:init");
  ASSERT_TRUE(span);
  const auto* flag = tracing::find_field(*span, "fuse_passthrough");
  const auto warning = capture->event_with_message("linux fuse passthrough disabled: kernel capability unsupported");
  if (GetParam().passthrough) {
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(std::get<std::string>(*flag), "true");
    EXPECT_FALSE(warning);
  } else {
    EXPECT_EQ(flag, nullptr);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, tracing::Level::Warn);
    const auto* unsupported = tracing::find_field(*warning, "unsupported");
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(std::get<std::string>(*unsupported), "0x2000000000");
  }
}

// The offered case mixes bit 1 with the passthrough bit, so init must test the one bit rather than
// the whole mask; the other case offers bit 1 alone.
INSTANTIATE_TEST_SUITE_P(Kernels, AdapterInitTest,
                         ::testing::Values(InitCase{"offers_passthrough", kPassthrough | 1, true},
                                           InitCase{"lacks_passthrough", 1, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fuse
