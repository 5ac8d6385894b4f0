// What recording costs with the subscriber the program installs (level filter at info, batch
// export, no console printer): a span with three fields created, entered, given one value and
// closed; an event outside any span; a span carrying one event; a task with two nested spans
// that suspends and resumes four times, run on the calling thread's own io_context (what the
// current span's following of a task costs, without thread hops); and a request as the FUSE
// front end makes one (a span on the calling thread, then a task on the runtime with two nested
// spans that resumes once, waited for with run_blocking). Each runs on 1, 2 and 4 threads at
// once.
//
// Set-ups: no subscriber (what the operation costs without tracing), a null exporter (the
// recording path alone) and OTLP/gRPC to a loopback port where nothing listens (every batch is
// encoded and its export fails at once, as when the collector is down). Printed per operation:
// the recording thread's CPU time, the wall time each thread saw, the CPU time of the whole
// process (runtime and export threads included) divided by all operations, and the share of
// spans that the full export queue dropped (when recording outpaces the export thread; the
// program records far fewer spans per second). Exit status 1 when a span costs more than the
// goal in recording-thread CPU time.
#include <pthread.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/batch_span_processor.hpp"
#include "telemetry/otlp_grpc_exporter.hpp"
#include "telemetry/resource.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/telemetry_subscriber.hpp"
#include "tracing/dispatch.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

namespace {

using namespace vorn;

constexpr int kRuns = 3;
constexpr double kGoalNsPerSpan = 2000;

// Counts what it is handed and drops it.
class NullExporter final : public telemetry::SpanExporter {
 public:
  explicit NullExporter(std::shared_ptr<std::atomic<std::uint64_t>> exported) : exported_(std::move(exported)) {}
  Expected<void, std::string> export_spans(std::span<const tracing::ClosedSpan> spans) override {
    exported_->fetch_add(spans.size(), std::memory_order_relaxed);
    return {};
  }
  void shutdown() override {}

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> exported_;
};

// A loopback port with nothing listening on it: bound, then closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("closed_port");
    std::exit(2);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The pieces build_telemetry puts together, kept apart so that the processor's drops show.
struct Setup {
  std::shared_ptr<telemetry::BatchSpanProcessor> processor;
  std::shared_ptr<telemetry::TelemetrySubscriber> subscriber;
};

Setup no_subscriber() { return {}; }

Setup with_exporter(std::unique_ptr<telemetry::SpanExporter> exporter) {
  Setup s;
  s.processor = std::make_shared<telemetry::BatchSpanProcessor>(std::move(exporter));
  s.subscriber = std::make_shared<telemetry::TelemetrySubscriber>(telemetry::LevelFilter::from_variable(std::nullopt),
                                                                  s.processor, nullptr);
  return s;
}

Setup null_export() {
  return with_exporter(std::make_unique<NullExporter>(std::make_shared<std::atomic<std::uint64_t>>(0)));
}

// As build_telemetry sets it up without --debug, towards a collector that is not there.
Setup otlp_export_to_nobody() {
  telemetry::TelemetryConfig config;
  config.workspace_id = 4812;
  const telemetry::EnvLookup env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto exporter = telemetry::OtlpGrpcExporter::create(
      "http://127.0.0.1:" + std::to_string(closed_port()), telemetry::program_resource(config, env),
      telemetry::InstrumentationScope{std::string(telemetry::kTracerName), {}},
      telemetry::BatchConfig{}.export_timeout);
  if (!exporter) {
    std::fprintf(stderr, "telemetry set-up failed: %s\n", exporter.error().c_str());
    std::exit(2);
  }
  return with_exporter(std::move(exporter).value());
}

void one_span(std::uint64_t i) {
  auto s = tracing::span("fs:read", {{"ino", i}, {"fh", std::uint64_t{7}}, {"error", tracing::empty}});
  auto entered = s.enter();
  s.record("error", std::int64_t{5});
}

void one_event(std::uint64_t i) {
  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "read replied", {{"ino", i}, {"bytes", 4096}});
}

void span_with_event(std::uint64_t i) {
  auto s = tracing::span("fs:read", {{"ino", i}, {"fh", std::uint64_t{7}}, {"error", tracing::empty}});
  auto entered = s.enter();
  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "read replied", {{"bytes", 4096}});
  s.record("error", std::int64_t{5});
}

// The runtime of the request-shaped operation: two threads, as on a two-processor machine.
struct Runtime {
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> threads;
};
Runtime* g_runtime = nullptr;

boost::asio::awaitable<int> lookup_task(std::uint64_t parent) {
  auto span = tracing::span("fs:lookup_node", {{"parent", parent}, {"name", "file-1000001"}});
  auto entered = span.enter();
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", parent}});
  auto ensuring = ensure.enter();
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return 0;
}

boost::asio::awaitable<void> resuming_task(std::uint64_t ino) {
  auto span = tracing::span("fs:get_node", {{"ino", ino}});
  auto entered = span.enter();
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
  auto ensuring = ensure.enter();
  for (int i = 0; i < 4; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

void task(std::uint64_t i) {
  thread_local boost::asio::io_context io;
  tracing::spawn_detached(io.get_executor(), resuming_task(i));
  io.restart();
  io.run();
}

void request(std::uint64_t i) {
  auto span = tracing::span("syscall:lookup", {{"parent", i}, {"name", "file-1000001"}});
  auto entered = span.enter();
  (void)tracing::run_blocking(g_runtime->io.get_executor(), lookup_task(i));
}

double cpu_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Cost {
  double thread_cpu_ns = 0;   // per operation, on the recording threads
  double wall_ns = 0;         // per operation, as each thread saw it
  double process_cpu_ns = 0;  // per operation, every thread of the process
  double dropped = 0;         // share of the spans the full queue dropped
};

Cost measure_once(int threads, void (*op)(std::uint64_t), std::size_t per_thread) {
  std::vector<double> thread_cpu(static_cast<std::size_t>(threads));
  std::barrier start(threads + 1);
  std::barrier finish(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      tracing::name_current_thread("bench-" + std::to_string(t));
      for (std::uint64_t i = 0; i < 1000; ++i) op(i);  // warm the thread's caches
      start.arrive_and_wait();
      const double before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      for (std::uint64_t i = 0; i < per_thread; ++i) op(i);
      thread_cpu[static_cast<std::size_t>(t)] = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
      finish.arrive_and_wait();
    });
  }
  start.arrive_and_wait();
  const auto began = std::chrono::steady_clock::now();
  const double process_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  finish.arrive_and_wait();
  const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
  const double process = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_before;
  for (auto& w : workers) w.join();

  const double ops = static_cast<double>(per_thread) * threads;
  Cost c;
  for (double v : thread_cpu) c.thread_cpu_ns += v;
  c.thread_cpu_ns /= ops;
  c.wall_ns = wall / static_cast<double>(per_thread);
  c.process_cpu_ns = process / ops;
  return c;
}

// The best of a few runs: the machine is shared, and the least disturbed run is the cost.
Cost measure(const std::function<Setup()>& make, int threads, void (*op)(std::uint64_t), std::size_t per_thread,
             std::size_t spans_per_op) {
  Cost best;
  for (int run = 0; run < kRuns; ++run) {
    Setup setup = make();
    tracing::set_global_subscriber(setup.subscriber);
    Cost c = measure_once(threads, op, per_thread);
    tracing::set_global_subscriber(nullptr);
    setup.subscriber.reset();
    if (setup.processor) {
      (void)setup.processor->shutdown();
      c.dropped = static_cast<double>(setup.processor->dropped_spans()) /
                  static_cast<double>((per_thread + 1000) * static_cast<std::size_t>(threads) * spans_per_op);
    }
    if (run == 0 || c.thread_cpu_ns < best.thread_cpu_ns) best = c;
  }
  return best;
}

}  // namespace

// Optional arguments, for profiling one row: a part of the set-up's name, of the operation's,
// and a thread count.
int main(int argc, char** argv) {
  const std::string only_export = argc > 1 ? argv[1] : "";
  const std::string only_op = argc > 2 ? argv[2] : "";
  const int only_threads = argc > 3 ? std::atoi(argv[3]) : 0;
  struct Export {
    const char* name;
    std::function<Setup()> make;
    bool recording;
  };
  const Export exports[] = {{"no subscriber", no_subscriber, false},
                            {"null exporter", null_export, true},
                            {"OTLP, no collector", otlp_export_to_nobody, true}};
  struct Op {
    const char* name;
    void (*run)(std::uint64_t);
    std::size_t per_thread;
    std::size_t spans;
  };
  const Op ops[] = {{"span: 3 fields, enter, record, close", one_span, 200'000, 1},
                    {"event: 2 fields, no span", one_event, 200'000, 1},
                    {"span with one event", span_with_event, 200'000, 1},
                    {"task: 2 spans, 4 resumptions", task, 100'000, 2},
                    {"request: 3 spans, task, one hop", request, 20'000, 3}};
  Runtime runtime;
  g_runtime = &runtime;

  bool met = true;
  std::printf("%-20s %-38s %7s %14s %10s %14s %8s\n", "export", "operation", "threads", "thread CPU ns", "wall ns",
              "process CPU ns", "dropped");
  for (const auto& e : exports) {
    if (std::string(e.name).find(only_export) == std::string::npos) continue;
    for (const auto& op : ops) {
      if (std::string(op.name).find(only_op) == std::string::npos) continue;
      for (int threads : {1, 2, 4}) {
        if (only_threads != 0 && threads != only_threads) continue;
        const Cost c = measure(e.make, threads, op.run, op.per_thread, op.spans);
        std::printf("%-20s %-38s %7d %14.0f %10.0f %14.0f %7.0f%%\n", e.name, op.name, threads, c.thread_cpu_ns,
                    c.wall_ns, c.process_cpu_ns, 100 * c.dropped);
        if (e.recording && op.run == one_span && c.thread_cpu_ns > kGoalNsPerSpan) met = false;
      }
    }
  }
  std::printf("goal: a span costs at most %.0f ns of recording-thread CPU: %s\n", kGoalNsPerSpan,
              met ? "met" : "not met");
  return met ? 0 : 1;
}
