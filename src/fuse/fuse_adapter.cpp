/*
 * Builds the adapter's shared pieces, dispatches its tasks onto the runtime, and answers the
 * session's init, statfs and fallocate requests on the worker thread itself. init logs what the
 * kernel offered and what the config asks for. It then records on the core state whether
 * passthrough is on, which later opens depend on. statfs always gives fixed values, and fallocate
 * is always refused.
 */
#include "fuse/fuse_adapter.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fuse/reply_values.hpp"
#include "fuse/session/abi.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

namespace vorn::fuse {
namespace {

using tracing::kDefaultTarget;
using tracing::Level;

// Lowercase hex with a 0x prefix, so 255 becomes "0xff"; 24 bytes hold the prefix, up to 16 digits
// and the terminator.
std::string hex(std::uint64_t bits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, bits);
  return text;
}

std::string init_request_text(const fuse_session::InitConfig& c) {
  return "InitRequest { major: " + std::to_string(c.kernel_major) + ", minor: " + std::to_string(c.kernel_minor) +
         ", max_readahead: " + std::to_string(c.max_readahead) + ", flags: " + hex(c.kernel_capabilities) + " }";
}

std::string init_config_text(const fuse_session::InitConfig& c) {
  return "InitConfig { wanted: " + hex(c.wanted) + ", max_readahead: " + std::to_string(c.max_readahead) +
         ", max_write: " + std::to_string(c.max_write) + ", max_background: " + std::to_string(c.max_background) +
         ", congestion_threshold: " + std::to_string(c.congestion_threshold) +
         ", time_gran: " + std::to_string(c.time_gran) + ", max_stack_depth: " + std::to_string(c.max_stack_depth) +
         " }";
}

}  // namespace

// The registry, holdings and release counter are shared pointers, so a spawned task can keep its
// own copy alive after the callback that spawned it has returned.
FuseAdapter::FuseAdapter(boost::asio::any_io_executor runtime, std::shared_ptr<fs::FsState> state)
    : runtime_(std::move(runtime)),
      state_(std::move(state)),
      passthrough_(std::make_shared<PassthroughRegistry>()),
      holdings_(std::make_shared<HandleHoldings>()),
      releases_(std::make_shared<ReleasesInFlight>()) {}

FuseAdapter::~FuseAdapter() = default;

// Detached: the callback returns at once, and the task answers the reply itself later on the
// runtime.
void FuseAdapter::spawn(boost::asio::awaitable<void> task) const {
  tracing::spawn_detached(runtime_, std::move(task));
}

void FuseAdapter::set_notifier(fuse_session::Notifier notifier) { notifier_ = std::move(notifier); }

void FuseAdapter::set_after_open_answered(std::function<void()> hook) { after_open_answered_ = std::move(hook); }

Expected<void, Errno> FuseAdapter::init(fuse_session::InitConfig& config) {
  auto span = tracing::span("syscall:init");
  auto entered = span.enter();
  tracing::event(Level::Info, kDefaultTarget, "filesystem init",
                 {{"req", init_request_text(config)}, {"config", init_config_text(config)}});

  constexpr std::uint64_t kPassthrough = fuse_session::abi::cap::kPassthrough;
  // Passthrough is asked for even when the kernel does not offer it; only the state flag below
  // follows the offer.
  config.wanted |= kPassthrough;
  if (config.kernel_offers(kPassthrough)) {
    // The backing file may itself sit on a stacked filesystem.
    config.max_stack_depth = 2;
    fs::set_passthrough(*state_, true);
    span.record("fuse_passthrough", "true");
  } else {
    fs::set_passthrough(*state_, false);
    // With the capability absent, the mask leaves exactly the passthrough bit to report.
    tracing::event(Level::Warn, kDefaultTarget, "linux fuse passthrough disabled: kernel capability unsupported",
                   {{"unsupported", hex(kPassthrough & ~config.kernel_capabilities)}});
  }
  return {};
}

void FuseAdapter::statfs(const fuse_session::RequestContext&, const fuse_session::StatfsRequest& req,
                         fuse_session::ReplyStatfs r) {
  auto span = tracing::span("syscall:statfs", {{"ino", req.ino}});
  auto entered = span.enter();
  // Every inode gets the same fixed answer.
  r.statfs(kStatfs);
}

void FuseAdapter::fallocate(const fuse_session::RequestContext&, const fuse_session::FallocateRequest& req,
                            fuse_session::ReplyEmpty r) {
  auto span = tracing::span("syscall:fallocate", {{"ino", req.ino},
                                                  {"fh", req.fh},
                                                  {"offset", req.offset},
                                                  {"length", req.length},
                                                  {"mode", req.mode}});
  auto entered = span.enter();
  // A read-only mount refuses with EPERM, as every refusal there does; any other mount answers
  // ENOSYS for every mode and range.
  r.error(fs::is_read_only(*state_) ? EPERM : ENOSYS);
}

}  // namespace vorn::fuse
