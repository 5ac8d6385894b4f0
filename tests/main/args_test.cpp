/*
 * Checks parse_args, which takes the arguments that follow the program name and returns either the
 * options or an exit request carrying text, a status and whether the text goes to stdout. Errors
 * carry status 2 for stderr, with a first line naming the problem and a closing hint to try
 * --help. -h and --help carry status 0 and the help text for stdout. scrub_token_arguments is
 * checked apart from the parser: it takes argc and argv including the program name and overwrites
 * token values in place.
 */
#include "main/args.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn::main {
namespace {

// Prepends the two required options, token and mountpoint, so each error row fails only because of
// what extra adds.
std::vector<std::string_view> with_required(std::vector<std::string_view> extra) {
  std::vector<std::string_view> argv{"--token", "t", "--mountpoint", "/mnt/z"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Both the --name value and --name=value forms are used; values are kept verbatim, so the token
// keeps its blank and newline, a relative mountpoint stays relative, and +4 is accepted as a
// thread count.
TEST(Args, ParsesEveryOption) {
  auto args = parse_args({"--token", " tok\n", "--workspace-id", "42", "--pod-id=0", "--mountpoint", "rel/dir",
                          "--env", "dev", "--fuse-threads", "+4", "--read-only", "--use-nfs", "--debug"});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->token, " tok\n");
  EXPECT_EQ(args->workspace_id, 42u);
  EXPECT_EQ(args->pod_id, 0u);
  EXPECT_EQ(args->mountpoint, "rel/dir");
  EXPECT_EQ(args->env, "dev");
  EXPECT_EQ(args->fuse_threads, 4u);
  EXPECT_TRUE(args->read_only && args->use_nfs && args->debug);
}

// With no optional arguments the numeric options stay unset, which tests false, env falls back to
// prod and every flag is off.
TEST(Args, Defaults) {
  auto args = parse_args(with_required({}));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->env, "prod");
  EXPECT_FALSE(args->workspace_id || args->pod_id || args->fuse_threads);
  EXPECT_FALSE(args->read_only || args->use_nfs || args->debug);
}

// --ws-id sets workspace_id but is left out of the help text; an empty value is accepted whether
// given after = or as an argument of its own.
TEST(Args, HiddenAliasAndEmptyTexts) {
  auto args = parse_args({"--ws-id", "42", "--token=", "--mountpoint", "", "--env="});
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(args->workspace_id, 42u);
  EXPECT_EQ(args->token, "");
  EXPECT_EQ(args->env, "");
  EXPECT_EQ(help_text().find("ws-id"), std::string::npos);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string_view> argv;
  std::string first_line;  // the "error: " line
};

class ArgsError : public ::testing::TestWithParam<ErrorCase> {};

// Only the first line is compared, so whatever lies between it and the fixed closing hint can
// change without touching the rows.
TEST_P(ArgsError, ExitsTwoWithTheMessage) {
  auto args = parse_args(GetParam().argv);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().status, 2);
  EXPECT_FALSE(args.error().to_stdout);
  const std::string& text = args.error().text;
  EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().first_line);
  EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << text;
}

const std::string kThreads = "'--fuse-threads <FUSE_THREADS>'";

// Thread counts must parse as positive integers: zero gets its own message, while a sign, a
// suffix, an empty text or an overflowing one carries the integer parser's wording. --ws-id and
// --workspace-id count as one option when repeated, and --version, a short letter such as -t and a
// bare word are all unexpected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsError,
    ::testing::Values(
        ErrorCase{"zero_threads", with_required({"--fuse-threads", "0"}),
                  "error: invalid value '0' for " + kThreads + ": must be greater than zero"},
        ErrorCase{"negative_threads", with_required({"--fuse-threads=-1"}),
                  "error: invalid value '-1' for " + kThreads +
                      ": invalid positive integer: invalid digit found in string"},
        ErrorCase{"suffixed_threads", with_required({"--fuse-threads", "4x"}),
                  "error: invalid value '4x' for " + kThreads +
                      ": invalid positive integer: invalid digit found in string"},
        ErrorCase{"empty_threads", with_required({"--fuse-threads="}),
                  "error: invalid value '' for " + kThreads +
                      ": invalid positive integer: cannot parse integer from empty string"},
        ErrorCase{"huge_threads", with_required({"--fuse-threads", "99999999999999999999"}),
                  "error: invalid value '99999999999999999999' for " + kThreads +
                      ": invalid positive integer: number too large to fit in target type"},
        ErrorCase{"negative_workspace", with_required({"--workspace-id=-3"}),
                  "error: invalid value '-3' for '--workspace-id <WORKSPACE_ID>': invalid digit found in string"},
        ErrorCase{"missing_token", {"--mountpoint", "/m"},
                  "error: the following required arguments were not provided:"},
        ErrorCase{"missing_both", {}, "error: the following required arguments were not provided:"},
        ErrorCase{"version", with_required({"--version"}), "error: unexpected argument '--version' found"},
        ErrorCase{"short_letter", with_required({"-t"}), "error: unexpected argument '-t' found"},
        ErrorCase{"positional", with_required({"extra"}), "error: unexpected argument 'extra' found"},
        ErrorCase{"missing_value", {"--mountpoint", "/m", "--token"},
                  "error: a value is required for '--token <TOKEN>' but none was supplied"},
        ErrorCase{"flag_with_value", with_required({"--debug=yes"}),
                  "error: unexpected value 'yes' for '--debug' found; no more were expected"},
        ErrorCase{"repeated", with_required({"--env", "a", "--env", "b"}),
                  "error: the argument '--env <ENV>' cannot be used multiple times"},
        ErrorCase{"alias_repeats_option", with_required({"--ws-id", "1", "--workspace-id", "2"}),
                  "error: the argument '--workspace-id <WORKSPACE_ID>' cannot be used multiple times"},
        ErrorCase{"invalid_utf8", with_required({"--env", "\xff"}),
                  "error: invalid UTF-8 was detected in one or more arguments"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each missing required option is listed on its own line indented by two spaces, token before
// mountpoint, and the usage line is part of the text.
TEST(Args, MissingRequiredListsEachOption) {
  auto args = parse_args({});
  ASSERT_FALSE(args);
  EXPECT_NE(args.error().text.find("\n  --token <TOKEN>\n  --mountpoint <MOUNTPOINT>\n"), std::string::npos);
  EXPECT_NE(args.error().text.find("Usage: vorn-fuse"), std::string::npos);
}

// These calls omit --mountpoint, so help is answered even when a required option is missing; the
// help lists -h beside --help and indents long-only options by six spaces so they line up after
// it.
TEST(Args, ShortAndLongHelpAnswerTheSame) {
  for (const char* option : {"-h", "--help"}) {
    auto args = parse_args({"--token", "t", option});
    ASSERT_FALSE(args) << option;
    EXPECT_EQ(args.error().status, 0) << option;
    EXPECT_TRUE(args.error().to_stdout) << option;
    EXPECT_EQ(args.error().text, help_text()) << option;
  }
  EXPECT_NE(help_text().find("\n  -h, --help "), std::string::npos) << help_text();
  EXPECT_NE(help_text().find("\n      --token <TOKEN> "), std::string::npos) << help_text();
}

TEST(Args, HelpGoesToStdoutWithStatusZero) {
  auto args = parse_args({"--token", "t", "--help"});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().status, 0);
  EXPECT_TRUE(args.error().to_stdout);
  const std::string& help = args.error().text;
  EXPECT_TRUE(help.starts_with("Mount Zarnik Data as a local filesystem. Currently supports FUSE mounts on Linux "
                               "and experimental read-only NFS mounts on MacOS\n"));
  for (const char* piece :
       {"--token <TOKEN>", "--workspace-id <WORKSPACE_ID>", "--pod-id <POD_ID>", "--mountpoint <MOUNTPOINT>",
        "--env <ENV>", "--fuse-threads <FUSE_THREADS>", "--read-only", "--use-nfs", "--debug",
        "Zarnik API environment to use. Ignore if not a Zarnik developer [default: prod]",
        "Also dump trace spans to stdout"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
}

// Each token value, whether it is the argument after --token or the part after --token=, is
// overwritten with as many x characters as it had: secret becomes six and other five. Every other
// argument is left as it was.
TEST(Args, ScrubHidesTokenValuesOnly) {
  // Writable arrays, because scrubbing changes the argument text in place and string literals may
  // not be modified.
  char a0[] = "vorn-fuse", a1[] = "--token", a2[] = "secret", a3[] = "--mountpoint", a4[] = "/m",
       a5[] = "--token=other";
  char* argv[] = {a0, a1, a2, a3, a4, a5};
  scrub_token_arguments(6, argv);
  EXPECT_STREQ(argv[2], "xxxxxx");
  EXPECT_STREQ(argv[4], "/m");
  EXPECT_STREQ(argv[5], "--token=xxxxx");
}

}  // namespace
}  // namespace vorn::main
