/*
 * Gives each end-to-end test a fresh temporary directory, a mountpoint path inside it and a
 * started emulator. It then starts the program against that emulator's endpoints and waits for the
 * mount to appear. The order matters: the emulator must exist before `start`, because
 * `program_env` reads its endpoints. Teardown detaches the mount and waits for the program to
 * exit, killing it if it lingers. When the test failed, it prints the end of the program's
 * standard error, then removes the directory.
 */
#include "e2e/mount_fixture.hpp"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace vorn::e2e {

// Returns an empty set when the directory cannot be opened; a listing that succeeds also holds "."
// and "..".
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}
namespace {

// At most this much of the program's standard error goes into a failure's output: its end,
// where the reason for an early exit is.
constexpr std::size_t kShownErrorBytes = 16 * 1024;

std::string describe_end(const Program& program, bool ran_to_the_end, std::optional<int> status) {
  std::string text = "vorn-fuse ";
  text += ran_to_the_end ? "was still running when the test ended" : "had ended before the test did";
  text += status ? "; exit status " + std::to_string(*status) : std::string("; no exit status");
  std::string err = program.err();
  // Keeps only the end, so 20000 bytes of standard error become "[...]" followed by their last
  // 16384 bytes.
  if (err.size() > kShownErrorBytes) err = "[...]" + err.substr(err.size() - kShownErrorBytes);
  text += "; its standard error:\n" + err;
  if (!err.empty() && err.back() != '\n') text += '\n';
  return text;
}

}  // namespace

void ProgramTest::SetUp() {
  char pattern[] = "/tmp/vorn-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir = pattern;
  mnt = dir + "/mnt";
  std::string error;
  emu = emulator::Emulator::start(emulator_options, &error);
  ASSERT_TRUE(emu) << error;
}

void MountedProgramTest::SetUp() {
  ProgramTest::SetUp();
  // If the emulator failed to start, `emu` is null and seeding the store would dereference it.
  if (HasFatalFailure()) return;
  VORN_REQUIRE_MOUNT();
  seed_store();
  program = mount();
}

void ProgramTest::TearDown() {
  // A program that ended before the test did is the likeliest cause of the test's failure.
  const bool ran_to_the_end = program && program->running();
  // Unmounts only a mount still listed; MNT_DETACH detaches it even while files under it remain
  // open.
  if (mountinfo_line(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
  if (program) {
    auto status = program->wait_exit(std::chrono::seconds(30));
    if (!status) {
      ADD_FAILURE() << "vorn-fuse did not exit after the unmount";
      program->signal(SIGKILL);
      status = program->wait_exit(std::chrono::seconds(10));
    }
    if (HasFailure()) std::cerr << describe_end(*program, ran_to_the_end, status);
    program.reset();
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(dir, ec);
}

std::map<std::string, std::string> ProgramTest::program_env() const {
  return {{"VORN_FUSE_ENDPOINTS", emu->endpoints()},
          // Nothing listens there: spans are dropped, never sent off the machine.
          {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}};
}

std::unique_ptr<Program> ProgramTest::start(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--token", kToken, "--mountpoint", mnt};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Program>(VORN_FUSE_BINARY, args, program_env());
}

std::unique_ptr<Program> ProgramTest::mount(const std::vector<std::string>& extra) {
  auto p = start(extra);
  // A missing mount is only recorded as a failure; the program is still returned so TearDown can
  // stop it and show its standard error.
  if (!wait_mounted(mnt, true)) {
    ADD_FAILURE() << "mount did not appear; stderr: " << p->err();
  }
  return p;
}

}  // namespace vorn::e2e
