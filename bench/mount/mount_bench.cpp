// Reads through a real mount of the program over the service emulator and prints each as a
// ratio against a baseline measured in the same run:
//   - cold sequential read of a 200 MiB and a 1 GiB file, against curl fetching the same object
//     from the emulator;
//   - warm re-read (passthrough when the kernel grants it), against reading a local copy;
//   - `ls -l` of a 10,000-entry directory, cold and warm (printed as times).
// Needs root, /dev/fuse and curl. Usage: mount_bench [--big-mib N]
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads a whole file through 1 MiB reads; its time in seconds, or nothing on failure.
std::optional<double> read_file(const std::string& path) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kMiB);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return seconds_since(start);
}

std::optional<double> timed(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return seconds_since(start);
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// curl fetching the object's whole body from its signed URL.
std::optional<double> curl_fetch(vorn::emulator::Emulator& emu, std::uint64_t node_id) {
  std::string answer = capture("curl -s -X POST -H 'Content-Type: application/json' "
                               "-H 'Authorization: Zarnik-SDK-Token bench' -d '{\"node_id\":\"" +
                               std::to_string(node_id) +
                               "\",\"egress_event_data\":{\"purpose\":\"{\\\"method\\\":\\\"vorn-fuse\\\"}\"}}' " +
                               emu.base_url() + "/vorn/get-signed-url");
  auto at = answer.find("\"url\":\"");
  if (at == std::string::npos) return std::nullopt;
  std::string url = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
  return timed("curl -s -f -o /dev/null '" + url + "'");
}

void print_ratio(const char* what, std::optional<double> ours, std::optional<double> baseline, const char* base_name,
                 std::uint64_t bytes) {
  if (!ours || !baseline) {
    std::printf("%-28s failed\n", what);
    return;
  }
  std::printf("%-28s %8.1f MiB/s   %-10s %8.1f MiB/s   ratio %5.2f\n", what, bytes / kMiB / *ours, base_name,
              bytes / kMiB / *baseline, *baseline / *ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t big = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--big-mib") big = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "mount_bench needs root\n");
    return 1;
  }
  vorn::emulator::Options options;
  options.threads = 4;
  auto emu = vorn::emulator::Emulator::start(options);
  if (!emu) return 1;
  const std::uint64_t medium_id = emu->add_generated_file("/bench/medium.bin", 200 * kMiB, 1);
  const std::uint64_t big_id = emu->add_generated_file("/bench/big.bin", big * kMiB, 2);
  emu->add_dir("/many");
  emu->with_tree([](vorn::emulator::Tree& tree) {
    for (int i = 0; i < 10000; ++i) tree.add_file("/many/f" + std::to_string(i), "x");
  });

  char pattern[] = "/tmp/vorn-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string mnt = dir + "/mnt";
  std::filesystem::create_directories(mnt);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VORN_FUSE_ENDPOINTS", emu->endpoints().c_str(), 1);
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
    ::execl(VORN_FUSE_BINARY, VORN_FUSE_BINARY, "--token", "bench", "--workspace-id", "7", "--mountpoint",
            mnt.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the mount to appear in the mount table.
  for (int i = 0; i < 300 && capture("grep -c ' " + mnt + " ' /proc/self/mountinfo").rfind("1", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::printf("reads through the mount (emulator on loopback)\n");
  print_ratio("cold read 200 MiB", read_file(mnt + "/bench/medium.bin"), curl_fetch(*emu, medium_id), "curl",
              200 * kMiB);
  print_ratio(("cold read " + std::to_string(big) + " MiB").c_str(), read_file(mnt + "/bench/big.bin"),
              curl_fetch(*emu, big_id), "curl", big * kMiB);

  // A file stays downloaded while any handle keeps its session open: hold one, then re-read.
  const std::string copy = dir + "/local.bin";
  std::system(("cp " + mnt + "/bench/medium.bin " + copy).c_str());
  int holder = ::open((mnt + "/bench/medium.bin").c_str(), O_RDONLY);
  read_file(copy);  // into the page cache, as the mounted file's backing file is
  print_ratio("warm re-read 200 MiB", read_file(mnt + "/bench/medium.bin"), read_file(copy), "local", 200 * kMiB);
  if (holder >= 0) ::close(holder);

  auto cold = timed("ls -l " + mnt + "/many > /dev/null");
  auto warm = timed("ls -l " + mnt + "/many > /dev/null");
  if (cold && warm) std::printf("ls -l of 10,000 entries      cold %.3f s   warm %.3f s\n", *cold, *warm);

  ::umount2(mnt.c_str(), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
