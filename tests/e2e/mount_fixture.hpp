// The vorn-fuse binary mounted over a running emulator in a per-test temporary directory.
// Always unmounted at the end, even when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "emulator/emulator.hpp"
#include "support/environment.hpp"

namespace vorn::e2e {

inline constexpr const char* kToken = "e2e-secret-token";

// The names a listing of `dir` gives, "." and ".." among them; none when it cannot be opened.
std::set<std::string> names_in(const std::string& dir);

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Environment that points the program at the emulator and keeps telemetry on loopback.
  virtual std::map<std::string, std::string> program_env() const;
  // Starts the program with --token and --mountpoint `mnt` plus `extra`.
  std::unique_ptr<Program> start(const std::vector<std::string>& extra = {});
  // Starts the program and waits for the mount.
  std::unique_ptr<Program> mount(const std::vector<std::string>& extra = {});
  std::string path(const std::string& relative) const { return mnt + "/" + relative; }

  emulator::Options emulator_options;
  std::unique_ptr<emulator::Emulator> emu;
  std::string dir;  // per-test temporary directory
  std::string mnt;  // dir + "/mnt"
  std::unique_ptr<Program> program;
};

// A ProgramTest whose program is mounted before each test, over the store that `seed_store`
// fills (empty unless overridden). Skipped where no mount can be made.
class MountedProgramTest : public ProgramTest {
 protected:
  void SetUp() override;
  virtual void seed_store() {}
};

}  // namespace vorn::e2e
