/*
 * Parses the command line into Args against the option table kOptions, and builds the help and
 * error texts. parse_args first requires every argument to be UTF-8. It then looks each name up in
 * the table and uses canonical to show aliases under their visible spec in messages. A seen array
 * refuses repeated options. Help and failures come back as ParseExit carrying the full text and
 * exit status. scrub_token_arguments works separately on the raw argv memory.
 */
#include "json/utf8.hpp"
#include "main/args.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace vorn::main {
namespace {

constexpr std::string_view kAbout =
    "Mount Zarnik Data as a local filesystem. Currently supports FUSE mounts on Linux and experimental "
    "read-only NFS mounts on MacOS";
constexpr std::string_view kUsage = "Usage: vorn-fuse [OPTIONS] --token <TOKEN> --mountpoint <MOUNTPOINT>";
constexpr std::string_view kHint = "For more information, try '--help'.";

// help is the last Id; parse_args sizes its seen array from it.
enum class Id { token, workspace_id, pod_id, mountpoint, env, fuse_threads, read_only, use_nfs, debug, help };

struct OptionSpec {
  Id id;
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // Shown in the help text only; Args holds the value that takes effect.
  std::string_view default_value = {};
  bool hidden = false;
  char short_name = 0;  // the one-letter form after a single "-", if any
};

// In the order of the help text; the hidden alias last.
constexpr OptionSpec kOptions[] = {
    {Id::token, "token", "TOKEN", "Zarnik SDK token to authenticate against Zarnik APIs"},
    {Id::workspace_id, "workspace-id", "WORKSPACE_ID", "The Zarnik workspace ID of the workspace to mount"},
    {Id::pod_id, "pod-id", "POD_ID", "Optional Zarnik Pod ID. Only relevant when using Zarnik Pods"},
    {Id::mountpoint, "mountpoint", "MOUNTPOINT", "Local path where the filesystem should be mounted"},
    {Id::env, "env", "ENV", "Zarnik API environment to use. Ignore if not a Zarnik developer", "prod"},
    {Id::fuse_threads, "fuse-threads", "FUSE_THREADS",
     "Number of worker threads used by the FUSE session. Recommend leaving as default"},
    {Id::read_only, "read-only", "", "Mount the filesystem as read-only"},
    {Id::use_nfs, "use-nfs", "",
     "Run the NFS server instead of mounting with FUSE. NFS is currently experimental and only supports MacOS "
     "read-only mounts"},
    {Id::debug, "debug", "", "Also dump trace spans to stdout"},
    {Id::help, "help", "", "Print help", {}, false, 'h'},
    {Id::workspace_id, "ws-id", "WORKSPACE_ID", "", {}, true},
};

// E.g. "--env <ENV>" or "--debug".
std::string option_display(const OptionSpec& spec) {
  std::string text = "--" + std::string(spec.name);
  if (!spec.value_name.empty()) text += " <" + std::string(spec.value_name) + ">";
  return text;
}

// The option's column in the help: the short form first when there is one ("-h, --help"),
// else aligned under the long forms.
std::string help_display(const OptionSpec& spec) {
  // Four blanks match the width of "-h, ", so long forms line up.
  const std::string prefix = spec.short_name ? std::string("-") + spec.short_name + ", " : std::string(4, ' ');
  return prefix + option_display(spec);
}

// The first visible spec with this id, so the hidden "ws-id" is reported as "--workspace-id".
const OptionSpec& canonical(Id id) {
  for (const auto& spec : kOptions) {
    if (spec.id == id && !spec.hidden) return spec;
  }
  return kOptions[0];
}

// Errors about the command's shape repeat the usage line; value errors do not.
ParseExit usage_error(const std::string& line) {
  return ParseExit{"error: " + line + "\n\n" + std::string(kUsage) + "\n\n" + std::string(kHint) + "\n", false, 2};
}

ParseExit value_error(const std::string& line) {
  return ParseExit{"error: " + line + "\n\n" + std::string(kHint) + "\n", false, 2};
}

// The standard unsigned parse with its standard messages; an optional leading "+".
template <class U>
Expected<U, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" counts as an invalid digit.
  if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
  U value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    U d = static_cast<U>(c - '0');
    // Refuses before overflowing: for an 8-bit U, value 25 with d=6 gives (255-6)/10 = 24 and is
    // refused, while d=5 gives 25 and 255 is accepted.
    if (value > (std::numeric_limits<U>::max() - d) / 10) {
      return unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

Expected<std::size_t, std::string> parse_positive_usize(std::string_view text) {
  auto value = parse_unsigned<std::size_t>(text);
  if (!value) return unexpected("invalid positive integer: " + value.error());
  // Zero parses but is refused afterwards.
  if (*value == 0) return unexpected(std::string("must be greater than zero"));
  return *value;
}

std::string help_text() {
  std::string text = std::string(kAbout) + "\n\n" + std::string(kUsage) + "\n\nOptions:\n";
  // Width of the widest visible option column.
  std::size_t width = 0;
  for (const auto& spec : kOptions) {
    if (!spec.hidden) width = std::max(width, help_display(spec).size());
  }
  for (const auto& spec : kOptions) {
    if (spec.hidden) continue;
    std::string left = help_display(spec);
    // Pads each column to the widest plus two blanks, so the help texts start in one column.
    text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(spec.help);
    if (!spec.default_value.empty()) text += " [default: " + std::string(spec.default_value) + "]";
    text += "\n";
  }
  return text;
}

Expected<Args, ParseExit> parse_args(const std::vector<std::string_view>& argv) {
  for (std::string_view arg : argv) {
    // Every argument is checked before any option is read.
    if (!json::is_valid_utf8(arg)) return unexpected(usage_error("invalid UTF-8 was detected in one or more arguments"));
  }
  Args args;
  // Indexed by Id; an alias shares its Id, so "--ws-id" and "--workspace-id" count as one option.
  bool seen[static_cast<int>(Id::help) + 1] = {};
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // Two-character single-dash forms such as "-h"; longer ones like "-hx" fall to the
    // unexpected-argument check below.
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      const OptionSpec* spec = nullptr;
      for (const auto& s : kOptions) {
        if (s.short_name == arg[1]) spec = &s;
      }
      // Only the help option has a short form.
      if (spec == nullptr || spec->id != Id::help) {
        return unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
      }
      // Help ends parsing at once; later arguments are not examined.
      return unexpected(ParseExit{help_text(), true, 0});
    }
    if (!arg.starts_with("--") || arg == "--") {
      return unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inline_value;
    // "--env=dev" carries its value inline; "--env=" gives an empty value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : kOptions) {
      // Matches by long name, hidden alias included.
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
    const OptionSpec& shown = canonical(spec->id);
    // Help is answered before the repeat check.
    if (spec->id == Id::help) return unexpected(ParseExit{help_text(), true, 0});

    // E.g. "--ws-id 1 --workspace-id 2" is refused here.
    if (seen[static_cast<int>(spec->id)]) {
      return unexpected(usage_error("the argument '" + option_display(shown) + "' cannot be used multiple times"));
    }
    seen[static_cast<int>(spec->id)] = true;

    if (spec->value_name.empty()) {
      // Flags take no value, so "--debug=1" is refused.
      if (inline_value) {
        return unexpected(usage_error("unexpected value '" + std::string(*inline_value) + "' for '" +
                                      option_display(shown) + "' found; no more were expected"));
      }
      if (spec->id == Id::read_only) args.read_only = true;
      if (spec->id == Id::use_nfs) args.use_nfs = true;
      if (spec->id == Id::debug) args.debug = true;
      continue;
    }

    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argv.size() && !(argv[i + 1].starts_with("-") && argv[i + 1].size() > 1)) {
      // The next argument is taken unless it starts with '-' and is longer than one character:
      // "--token -" takes "-", but "--token -x" reports that no value was given.
      value = argv[++i];
    } else {
      return unexpected(usage_error("a value is required for '" + option_display(shown) + "' but none was supplied"));
    }
    auto invalid = [&](const std::string& reason) {
      return unexpected(value_error("invalid value '" + std::string(value) + "' for '" + option_display(shown) +
                                    "': " + reason));
    };
    switch (spec->id) {
      case Id::token: args.token = value; break;
      case Id::mountpoint: args.mountpoint = value; break;
      case Id::env: args.env = value; break;
      case Id::workspace_id:
      case Id::pod_id: {
        // Zero is accepted for these ids.
        auto number = parse_unsigned<std::uint64_t>(value);
        if (!number) return invalid(number.error());
        (spec->id == Id::workspace_id ? args.workspace_id : args.pod_id) = *number;
        break;
      }
      case Id::fuse_threads: {
        auto number = parse_positive_usize(value);
        if (!number) return invalid(number.error());
        args.fuse_threads = *number;
        break;
      }
      // Flags were handled above and help has already returned.
      default: break;
    }
  }
  std::string missing;
  // Checked after all arguments are read, so one message lists every absent required option.
  for (Id id : {Id::token, Id::mountpoint}) {
    if (!seen[static_cast<int>(id)]) missing += "\n  " + option_display(canonical(id));
  }
  if (!missing.empty()) return unexpected(usage_error("the following required arguments were not provided:" + missing));
  return args;
}

void scrub_token_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    // The separate form: the following argument is overwritten and then skipped.
    if (std::strcmp(arg, "--token") == 0 && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      ++i;
    } else if (std::strncmp(arg, "--token=", 8) == 0) {
      // The inline form: only the part after "--token=" is overwritten, and its length stays the
      // same.
      std::memset(arg + 8, 'x', std::strlen(arg + 8));
    }
  }
}

}  // namespace vorn::main
