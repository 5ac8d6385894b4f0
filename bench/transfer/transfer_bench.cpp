// Downloads and uploads one large object (1 GiB by default) through the transfer layer against
// the service emulator, and prints the throughput of each as a ratio against curl moving the
// same bytes from and to the same emulator in the same run, with the peak resident memory of
// the process that did the transfer.
//
// Memory must stay flat in the object's size: a download keeps the peak under 64 MiB; an
// upload under the parts in flight (10 x part size) plus 64 MiB. Exit status 1 when either is
// exceeded or a transfer fails.
//
//   transfer_bench [--size-mib N]
//
// The emulator runs in a child process and every measured transfer in a child of its own, so
// each peak belongs to that transfer alone. Needs curl on PATH.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "emulator/emulator.hpp"
#include "emulator/generated_body.hpp"
#include "fs/backing_file.hpp"
#include "interval/temp_file.hpp"
#include "rest/remote_services.hpp"
#include "tracing/spawn.hpp"
#include "transfer/allocator_tuning.hpp"
#include "transfer/transfer_plan.hpp"
#include "transfer/upload.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBaseBudget = 64 * kMiB;
constexpr std::uint64_t kSeed = 1;

struct Measurement {
  bool ok = false;
  double seconds = 0;
  std::uint64_t peak_rss = 0;  // bytes
};

std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs `body` in a child process and hands back what it wrote.
template <class Body>
std::string in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    write_all(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out = read_all(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// A multi-thread runtime and the services pointing at the emulator, for one child.
struct ChildRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  rest::RemoteServices services;

  explicit ChildRuntime(const std::string& base)
      : services{base, base, base + "/graphql", "Zarnik-SDK-Token bench", http::HttpClient(io.get_executor()), 7} {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ChildRuntime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

std::string encode(const Measurement& m) {
  return std::to_string(m.ok) + " " + std::to_string(m.seconds) + " " + std::to_string(m.peak_rss);
}

Measurement decode(const std::string& text) {
  Measurement m;
  int ok = 0;
  unsigned long long rss = 0;
  if (std::sscanf(text.c_str(), "%d %lf %llu", &ok, &m.seconds, &rss) == 3) {
    m.ok = ok != 0;
    m.peak_rss = rss;
  }
  return m;
}

Measurement our_download(const std::string& base, std::uint64_t node_id, std::uint64_t size) {
  return decode(in_child([&] {
    ChildRuntime runtime(base);
    auto session = std::make_shared<fs::SessionLock>();
    {
      auto guard = session->try_write();
      (*guard)->path = "/bench/download.bin";
      (*guard)->node_id = node_id;
      (*guard)->attr.size = size;
    }
    const auto start = Clock::now();
    auto result = tracing::run_blocking(runtime.io.get_executor(), fs::ensure_backing_file(runtime.services, session));
    Measurement m{result.has_value(), std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_bytes()};
    return encode(m);
  }));
}

Measurement our_upload(const std::string& base, const std::string& source, std::uint64_t size) {
  return decode(in_child([&] {
    ChildRuntime runtime(base);
    OwnedFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    const auto start = Clock::now();
    auto result = tracing::run_blocking(runtime.io.get_executor(),
                                        transfer::upload_file(runtime.services, "zarnik://7.account/bench/upload.bin",
                                                              size, fd.get()));
    Measurement m{result.has_value(), std::chrono::duration<double>(Clock::now() - start).count(), peak_rss_bytes()};
    return encode(m);
  }));
}

std::string capture_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The first JSON string value after `"key":` in `json` (the emulator's URLs need no unescaping).
std::string first_string_after(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at = json.find('"', at + key.size() + 3);
  const auto end = json.find('"', at + 1);
  return at == std::string::npos || end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

constexpr const char* kPurpose = R"("purpose":"{\"method\":\"vorn-fuse\"}")";

std::string curl_post(const std::string& url, const std::string& body) {
  return capture_command("curl -s -X POST -H 'Content-Type: application/json' -H 'Authorization: Zarnik-SDK-Token bench' "
                         "--data-binary '" + body + "' " + url);
}

std::optional<double> timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<double> curl_download(const std::string& base, std::uint64_t node_id, const std::string& target) {
  const std::string answer = curl_post(base + "/vorn/get-signed-url",
                                       "{\"node_id\":\"" + std::to_string(node_id) + "\",\"egress_event_data\":{" + kPurpose + "}}");
  const std::string url = first_string_after(answer, "url");
  if (url.empty()) return std::nullopt;
  return timed("curl -s -f -o " + target + " '" + url + "'");
}

std::optional<double> curl_upload(const std::string& base, const std::string& source) {
  const std::string answer = curl_post(base + "/vorn/start-upload",
                                       "{\"path\":\"zarnik://7.account/bench/curl.bin\",\"content_type\":\"application/octet-stream\","
                                       "\"part_count\":1,\"ingress_event_data\":{" + std::string(kPurpose) + "}}");
  const std::string url = first_string_after(answer, "urls");
  if (url.empty()) return std::nullopt;
  return timed("curl -s -f -H 'Expect:' -T " + source + " -o /dev/null '" + url + "'");
}

bool write_source_file(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  constexpr std::uint64_t kStep = 4 * kMiB;
  for (std::uint64_t offset = 0; offset < size && out; offset += kStep) {
    out << emulator::generated_bytes(kSeed + 1, offset, static_cast<std::size_t>(std::min(kStep, size - offset)));
  }
  return static_cast<bool>(out);
}

double mib_per_s(std::uint64_t size, double seconds) { return static_cast<double>(size) / kMiB / seconds; }

bool report(const char* what, std::uint64_t size, const Measurement& ours, std::optional<double> curl,
            std::uint64_t budget) {
  if (!ours.ok) {
    std::printf("%-8s FAILED\n", what);
    return false;
  }
  const bool within = ours.peak_rss < budget;
  std::printf("%-8s %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.2f   peak RSS %6.1f MiB (budget %6.1f MiB) %s\n", what,
              mib_per_s(size, ours.seconds), curl ? mib_per_s(size, *curl) : 0.0,
              curl ? *curl / ours.seconds : 0.0, static_cast<double>(ours.peak_rss) / kMiB,
              static_cast<double>(budget) / kMiB, within ? "ok" : "OVER");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::transfer::tune_allocator_for_transfers();  // as the program does at start
  std::uint64_t size = 1024 * kMiB;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mib") size = std::strtoull(argv[i + 1], nullptr, 10) * kMiB;
  }

  // The emulator's child: serves until the control pipe closes.
  int ready[2];
  int control[2];
  if (::pipe(ready) != 0 || ::pipe(control) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    ::close(control[1]);
    auto emu = emulator::Emulator::start();
    if (!emu) ::_exit(1);
    emu->add_dir("/bench");
    const auto id = emu->add_generated_file("/bench/download.bin", size, kSeed);
    write_all(ready[1], std::to_string(emu->port()) + " " + std::to_string(id));
    ::close(ready[1]);
    char byte;
    while (::read(control[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(control[0]);
  unsigned port = 0;
  unsigned long long node_id = 0;
  if (std::sscanf(read_all(ready[0]).c_str(), "%u %llu", &port, &node_id) != 2) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::string dir = interval::temp_dir();
  const std::string source = dir + "/vorn-bench-upload-" + std::to_string(::getpid());
  const std::string curl_target = dir + "/vorn-bench-curl-" + std::to_string(::getpid());
  bool ok = write_source_file(source, size);

  std::printf("transfer of %llu MiB through the emulator on loopback\n", static_cast<unsigned long long>(size / kMiB));
  const Measurement download = our_download(base, node_id, size);
  const auto curl_down = curl_download(base, node_id, curl_target);
  std::remove(curl_target.c_str());
  ok = report("download", size, download, curl_down, kBaseBudget) && ok;

  const Measurement upload = our_upload(base, source, size);
  const auto curl_up = curl_upload(base, source);
  const transfer::UploadPlan plan = transfer::plan_upload(size);
  ok = report("upload", size, upload, curl_up, transfer::kMaxInFlight * plan.part_size + kBaseBudget) && ok;
  std::printf("ratio: curl time / our time (above 1: faster than curl)\n");

  std::remove(source.c_str());
  ::close(control[1]);
  ::waitpid(server, nullptr, 0);
  return ok ? 0 : 1;
}
