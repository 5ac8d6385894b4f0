// vorn-emulator: the service emulator as a standalone process, for the demo and manual runs.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "emulator/emulator.hpp"

namespace {

// Written to stderr before exiting with status 2 on any bad or missing argument, and to stdout
// (exit 0) for --help or -h.
constexpr std::string_view usage =
    "usage: vorn-emulator [--port N] [--account ID] [--token T] [--seed-dir DIR | --sample]\n";

// A few directories, text files and one large generated binary.
void seed_sample(vorn::emulator::Emulator& emu) {
  emu.add_file("/README.txt", "Sample workspace served by vorn-emulator.\n");
  emu.add_file("/docs/notes.txt", "first line\nsecond line\n");
  emu.add_file("/docs/guide/intro.md", "# Intro\n\nWelcome.\n");
  emu.add_dir("/docs/empty");
  emu.add_file("/data/small.csv", "id,value\n1,alpha\n2,beta\n3,gamma\n");
  // A 200 MiB file whose content is generated from seed 1 rather than given as literal bytes.
  emu.add_generated_file("/data/big.bin", 200ull * 1024 * 1024, 1);
}

// Mirrors each directory and regular file found under root into the emulator at its path relative
// to root with a leading slash, so root/docs/a.txt becomes "/docs/a.txt". Entries of other kinds
// are passed over. Returns false only when root itself cannot be opened for iteration.
bool seed_from_dir(vorn::emulator::Emulator& emu, const std::filesystem::path& root) {
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(root, ec);
  if (ec) {
    std::cerr << "cannot read " << root.string() << ": " << ec.message() << "\n";
    return false;
  }
  for (const auto& entry : it) {
    // generic_string uses forward slashes whatever the platform's own separator is.
    const auto rel = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      emu.add_dir(rel);
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      emu.add_file(rel, std::move(bytes));
    }
  }
  return true;
}

// Accepts only a non-empty run of ASCII digits: "8080" gives 8080, while "", "-1" and "80a" are
// refused.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::emulator::Options options;
  std::string seed_dir;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as this option's value and advances i so the loop does not read it
    // again as an option; gives nullptr when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    std::uint64_t number = 0;
    if (arg == "--port") {
      const char* v = value();
      // The comma expression prints the usage text and then yields 2 as the exit status.
      if (!v || !parse_number(v, number) || number > 65535) return std::cerr << usage, 2;
      options.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--account") {
      const char* v = value();
      if (!v || !parse_number(v, number)) return std::cerr << usage, 2;
      options.account_id = number;
    } else if (arg == "--token") {
      const char* v = value();
      if (!v) return std::cerr << usage, 2;
      options.token = v;
    } else if (arg == "--seed-dir") {
      const char* v = value();
      if (!v) return std::cerr << usage, 2;
      seed_dir = v;
    } else if (arg == "--sample") {
      sample = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << usage;
      return 2;
    }
  }
  // --sample and --seed-dir cannot be combined; either one alone, or neither, is accepted.
  if (sample && !seed_dir.empty()) return std::cerr << usage, 2;

  // Blocked before the server threads start, so only sigwait below sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto emu = vorn::emulator::Emulator::start(options, &error);
  if (!emu) {
    std::cerr << error << "\n";
    return 1;
  }
  if (sample) seed_sample(*emu);
  // Seeding happens only after the server has started, so an unreadable seed directory ends the
  // process with status 1.
  if (!seed_dir.empty() && !seed_from_dir(*emu, seed_dir)) return 1;

  std::cout << "listening on 127.0.0.1:" << emu->port() << std::endl;
  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; main then returns 0 and emu goes out of scope.
  sigwait(&signals, &received);
  return 0;
}
