#include "fuse_session/mount_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::fuse_session::testing {

Mounted::Mounted(std::shared_ptr<MemoryFs> fs, SessionOptions options)
    : mountpoint_(dir_.path() + "/mnt"), fs_(std::move(fs)) {
  ::mkdir(mountpoint_.c_str(), 0755);
  auto session = Session::mount(fs_, mountpoint_, std::move(options));
  if (!session) {
    mount_error_ = session.error().message;
    return;
  }
  session_ = std::move(*session);
  fs_->set_notifier(session_->notifier());
  runner_ = std::thread([this] {
    result_ = session_->run();
    done_ = true;
  });
  // The kernel decides some things per request before INIT is answered (a lookup takes the
  // directory's lock unless parallel directory operations were granted), so tests start only
  // once the mount answers.
  struct stat st{};
  (void)::stat(mountpoint_.c_str(), &st);
}

Mounted::~Mounted() {
  if (runner_.joinable()) {
    if (!done_) (void)session_->unmount(true);
    runner_.join();
  }
  session_.reset();
}

Expected<void, MountError> Mounted::wait() {
  if (runner_.joinable()) runner_.join();
  if (!result_) return unexpected(MountError{EINVAL, "never ran"});
  return *result_;
}

std::string Mounted::path(const std::string& name) const {
  return name.empty() ? mountpoint_ : mountpoint_ + "/" + name;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorn::fuse_session::testing
