#include "e2e/mount_fixture.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::e2e {

void ProgramTest::SetUp() {
  char pattern[] = "/tmp/vorn-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir = pattern;
  mnt = dir + "/mnt";
  std::string error;
  emu = emulator::Emulator::start(emulator_options, &error);
  ASSERT_TRUE(emu) << error;
}

void ProgramTest::TearDown() {
  if (mountinfo_line(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
  if (program) {
    if (!program->wait_exit(std::chrono::seconds(30))) {
      ADD_FAILURE() << "vorn-fuse did not exit after the unmount";
    }
    program.reset();
  }
  std::error_code ec;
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
  if (!wait_mounted(mnt, true)) {
    ADD_FAILURE() << "mount did not appear; stderr: " << p->err();
  }
  return p;
}

}  // namespace vorn::e2e
