// INIT negotiation and request routing, over a pipe standing in for the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fuse/session/dispatch.hpp"
#include "fuse/session/filesystem.hpp"
#include "fuse/session/init.hpp"
#include "fuse_session/wire.hpp"

namespace vorn::fuse_session {
namespace {

using abi::Opcode;
using testing::body_of;
using testing::header_of;
using testing::MessageBuilder;
using testing::PipeChannel;
namespace cap = abi::cap;

// What this machine's kernel offers (7.45), passthrough included.
constexpr uint64_t kModernOffer = cap::kAsyncRead | cap::kPosixLocks | cap::kAtomicOTrunc |
                                  cap::kBigWrites | cap::kWritebackCache | cap::kDoReaddirplus |
                                  cap::kParallelDirops | cap::kMaxPages | cap::kInitExt |
                                  cap::kPassthrough;

// `granted` is the full 64-bit capability set expected back. `reply_size` is the byte count of the
// INIT reply body, and `reply_minor` is the minor version it announces.
struct InitCase {
  std::string name;
  InitRequest request;
  std::function<void(InitConfig&)> adjust;  // the filesystem's init callback
  uint64_t granted;
  bool passthrough;
  uint32_t reply_size;
  uint32_t reply_minor;
};

class InitNegotiationTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitNegotiationTest, AnswersWhatBothSidesSupport) {
  const InitCase& c = GetParam();
  // Same order as a real session: defaults derived from the kernel's offer, then the filesystem's
  // adjustment, then the answer.
  InitConfig config = default_init_config(c.request);
  if (c.adjust) c.adjust(config);
  auto a = answer_init(c.request, config);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->granted, c.granted);
  // The 64-bit grant is split: the low half goes in `flags` and the high half in `flags2`.
  EXPECT_EQ(a->out.flags, static_cast<uint32_t>(c.granted));
  EXPECT_EQ(a->out.flags2, static_cast<uint32_t>(c.granted >> 32));
  EXPECT_EQ(a->passthrough, c.passthrough);
  // The stack depth is sent only when passthrough is granted.
  EXPECT_EQ(a->out.max_stack_depth, c.passthrough ? 2u : 0u);
  EXPECT_EQ(a->reply_size, c.reply_size);
  EXPECT_EQ(a->out.major, 7u);
  EXPECT_EQ(a->out.minor, c.reply_minor);
  EXPECT_EQ(a->out.max_write, 1u << 20);
  // 254: a spliced READ reply of a full request fits the 256 slots of a channel's reply pipe.
  EXPECT_EQ(a->out.max_pages, (c.granted & cap::kMaxPages) ? 254u : 0u);
  // The answer never asks for more readahead than the kernel offered.
  EXPECT_LE(a->out.max_readahead, c.request.max_readahead);
}

// What the defaults take from the modern offer. Posix locks, writeback cache and readdirplus are
// offered but not wanted.
constexpr uint64_t kWantedOfModern = cap::kAsyncRead | cap::kAtomicOTrunc | cap::kBigWrites |
                                     cap::kParallelDirops | cap::kMaxPages | cap::kInitExt |
                                     cap::kPassthrough;
// The grant that remains once passthrough is lost. Passthrough sits in the high word (bit 5 of
// `flags2`), and with no high-word capability left, INIT_EXT is not granted either.
constexpr uint64_t kLow = kWantedOfModern & 0xffffffffull & ~cap::kInitExt;

// The reply minor is capped at 40: a 7.45 kernel is told 40, while 7.31 and 7.22 kernels get their
// own minor back. Kernels below 7.23 get a 24-byte reply instead of 64. Adding writeback or
// readdirplus to `wanted` still leaves the grant at `kWantedOfModern`.
INSTANTIATE_TEST_SUITE_P(
    Kernels, InitNegotiationTest,
    ::testing::Values(
        InitCase{"modern_kernel_grants_passthrough", {7, 45, 131072, kModernOffer}, nullptr,
                 kWantedOfModern, true, 64, 40},
        InitCase{"kernel_without_passthrough", {7, 45, 131072, kModernOffer & ~cap::kPassthrough},
                 nullptr, kLow, false, 64, 40},
        InitCase{"filesystem_declines_passthrough", {7, 45, 131072, kModernOffer},
                 [](InitConfig& c) { c.wanted &= ~cap::kPassthrough; }, kLow, false, 64, 40},
        InitCase{"stack_depth_zero_drops_passthrough", {7, 45, 131072, kModernOffer},
                 [](InitConfig& c) { c.max_stack_depth = 0; }, kLow, false, 64, 40},
        InitCase{"writeback_and_readdirplus_never_granted", {7, 45, 131072, kModernOffer},
                 [](InitConfig& c) { c.wanted |= cap::kWritebackCache | cap::kDoReaddirplus; },
                 kWantedOfModern, true, 64, 40},
        // A 7.31 kernel sends a short INIT without flags2.
        InitCase{"older_kernel_short_init", {7, 31, 131072, kModernOffer & 0xffffffffull & ~cap::kInitExt},
                 nullptr, kLow, false, 64, 31},
        InitCase{"kernel_before_7_23_gets_short_reply", {7, 22, 65536, cap::kAsyncRead | cap::kBigWrites},
                 nullptr, cap::kAsyncRead | cap::kBigWrites, false, 24, 22}),
    [](const auto& info) { return info.param.name; });

TEST(InitNegotiation, RefusesKernelsOlderThanTheDecoderReads) {
  // Minor 11 is below what the decoder reads, so negotiation fails with EPROTO instead of
  // answering.
  auto a = answer_init({7, 11, 0, 0}, default_init_config({7, 11, 0, 0}));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), EPROTO);
}

TEST(InitNegotiation, NewerMajorLearnsOursAndAsksAgain) {
  // A newer major gets an 8-byte reply naming major 7. The session then waits for the kernel to
  // send INIT again.
  auto a = answer_init({8, 0, 0, 0}, default_init_config({8, 0, 0, 0}));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->awaits_second_init);
  EXPECT_EQ(a->out.major, 7u);
  EXPECT_EQ(a->reply_size, 8u);
}

// Records which callbacks ran; leaves replies to the defaults unless told otherwise.
class RecordingFs : public Filesystem {
 public:
  // Counts each call. It either refuses with EACCES or removes passthrough from the wanted set,
  // which dispatch then applies.
  Expected<void, Errno> init(InitConfig& config) override {
    ++inits;
    if (refuse_init) return unexpected(EACCES);
    config.wanted &= ~cap::kPassthrough;
    return {};
  }
  // Records the worker and name before replying. For "drop" the reply object is destroyed
  // unanswered, and the routing test expects dispatch to answer EIO in its place.
  void lookup(const RequestContext& ctx, const LookupRequest& req, ReplyEntry r) override {
    last_worker = ctx.worker;
    last_name = std::string(req.name);
    if (req.name == "drop") return;  // reply dropped unanswered
    r.error(ENOENT);
  }
  void getattr(const RequestContext&, const GetattrRequest&, ReplyAttr r) override {
    // Moving the reply out keeps the request open until a test answers it through `kept`.
    kept.emplace_back(std::move(r));  // answered later, from elsewhere
  }
  void destroy() override { ++destroys; }

  int inits = 0;
  int destroys = 0;
  bool refuse_init = false;
  // 99 marks "no lookup yet", since tests use small worker numbers.
  unsigned last_worker = 99;
  std::string last_name;
  std::vector<ReplyAttr> kept;
};

std::vector<std::byte> init_message(uint64_t unique = 1) {
  abi::InitIn in{};
  in.major = 7;
  in.minor = 45;
  in.max_readahead = 131072;
  // The 64-bit offer is split across the two flag words, as the kernel sends it. The node id is 0.
  in.flags = static_cast<uint32_t>(kModernOffer);
  in.flags2 = static_cast<uint32_t>(kModernOffer >> 32);
  return MessageBuilder(Opcode::init, 0, unique).raw(in).build();
}

class DispatchTest : public ::testing::Test {
 protected:
  void send(const std::vector<std::byte>& msg, unsigned worker = 0) {
    // Dispatch runs the callback before returning, so fields of `fs` can be checked right after
    // `send`.
    dispatch(fs, pipe.channel, msg, worker);
  }
  void initialize() {
    send(init_message());
    auto reply = pipe.next();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(header_of(*reply).error, 0);
  }
  Errno next_error() {
    auto msg = pipe.next();
    // -1 means the pipe held no reply. Otherwise the header's negative errno is turned back into a
    // positive one.
    if (!msg) return -1;
    return -header_of(*msg).error;
  }

  RecordingFs fs;
  PipeChannel pipe;
};

TEST_F(DispatchTest, InitCallsTheFilesystemOnceAndAppliesItsChoice) {
  send(init_message(5));
  auto reply = pipe.next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(header_of(*reply).unique, 5u);
  // 16 header bytes plus the 64-byte INIT body negotiated for minor 45.
  EXPECT_EQ(header_of(*reply).len, 16u + 64u);
  const auto out = body_of<abi::InitOut>(*reply);
  // `RecordingFs::init` cleared passthrough, so bit 5 of `flags2` stays clear even though the
  // kernel offered it.
  EXPECT_EQ(out.flags2 & (1u << 5), 0u) << "the filesystem declined passthrough";
  EXPECT_EQ(fs.inits, 1);
  EXPECT_TRUE(pipe.connection->initialized());
  EXPECT_FALSE(pipe.connection->passthrough());
}

TEST_F(DispatchTest, RefusedInitAnswersTheFilesystemsError) {
  fs.refuse_init = true;
  send(init_message());
  EXPECT_EQ(next_error(), EACCES);
  // A refused INIT leaves the connection uninitialized, so later requests would still get EIO.
  EXPECT_FALSE(pipe.connection->initialized());
}

TEST_F(DispatchTest, RequestBeforeInitIsAnsweredEio) {
  send(MessageBuilder(Opcode::lookup).name("x").build());
  EXPECT_EQ(next_error(), EIO);
  // The filesystem is never reached before INIT.
  EXPECT_TRUE(fs.last_name.empty());
}

struct UnansweredCase {
  std::string name;
  std::vector<std::byte> message;
  Errno expected;  // -1: no reply at all
};

class DispatchRoutingTest : public DispatchTest,
                            public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(DispatchRoutingTest, AnswersAsExpected) {
  initialize();
  send(GetParam().message);
  EXPECT_EQ(next_error(), GetParam().expected);
  // The second read proves no extra reply followed the expected one.
  EXPECT_EQ(next_error(), -1) << "exactly one answer";
}

// Forget, batch forget and interrupt get no reply, not even EINVAL when malformed. Destroy is
// answered with error 0. Symlink, link, setxattr, readdirplus and an unknown opcode 4000 all get
// ENOSYS.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, DispatchRoutingTest,
    ::testing::Values(
        UnansweredCase{"handled_by_filesystem", MessageBuilder(Opcode::lookup).name("x").build(), ENOENT},
        UnansweredCase{"dropped_reply_is_eio", MessageBuilder(Opcode::lookup).name("drop").build(), EIO},
        UnansweredCase{"handler_not_overridden", MessageBuilder(Opcode::statfs).build(), ENOSYS},
        UnansweredCase{"symlink", MessageBuilder(Opcode::symlink).name("t").name("l").build(), ENOSYS},
        UnansweredCase{"link", MessageBuilder(Opcode::link).raw(abi::RenameIn{2}).name("l").build(), ENOSYS},
        UnansweredCase{"setxattr", MessageBuilder(Opcode::setxattr).raw(abi::MkdirIn{1, 0}).name("user.a").text("v").build(), ENOSYS},
        UnansweredCase{"readdirplus", MessageBuilder(Opcode::readdirplus).raw(abi::ReadIn{}).build(), ENOSYS},
        UnansweredCase{"opcode_unknown_to_us", MessageBuilder(static_cast<Opcode>(4000)).build(), ENOSYS},
        UnansweredCase{"malformed_is_einval", MessageBuilder(Opcode::lookup).text("nul-less").build(), EINVAL},
        UnansweredCase{"forget", MessageBuilder(Opcode::forget).raw(abi::ForgetIn{1}).build(), -1},
        UnansweredCase{"batch_forget", MessageBuilder(Opcode::batch_forget).raw(abi::BatchForgetIn{0, 0}).build(), -1},
        UnansweredCase{"interrupt", MessageBuilder(Opcode::interrupt).raw(abi::InterruptIn{3}).build(), -1},
        UnansweredCase{"malformed_forget_stays_silent", MessageBuilder(Opcode::forget).build(), -1},
        UnansweredCase{"destroy", MessageBuilder(Opcode::destroy).build(), 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatchTest, CallbackSeesItsWorkerAndMayAnswerLater) {
  initialize();
  // The worker number passed to dispatch reaches the callback's context.
  send(MessageBuilder(Opcode::lookup).name("x").build(), 3);
  EXPECT_EQ(fs.last_worker, 3u);
  EXPECT_EQ(next_error(), ENOENT);

  send(MessageBuilder(Opcode::getattr, 1, 77).raw(abi::GetattrIn{}).build());
  // The getattr reply was kept, so nothing is written until `attr()` is called.
  EXPECT_EQ(next_error(), -1);
  ASSERT_EQ(fs.kept.size(), 1u);
  fs.kept.front().attr(Attr{}, {});
  auto msg = pipe.next();
  ASSERT_TRUE(msg.has_value());
  // The late answer still carries the request's unique id 77.
  EXPECT_EQ(header_of(*msg).unique, 77u);
  EXPECT_EQ(header_of(*msg).error, 0);
}

}  // namespace
}  // namespace vorn::fuse_session
