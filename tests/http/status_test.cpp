/*
 * Parameterized tests check reason_phrase and format_status against a table of status codes. Each
 * PhraseCase pairs a code with its expected phrase, and MatchesRegistry runs once per case. There
 * are two suites: one for registered codes and one for codes that must fall back to a fixed
 * placeholder phrase. case_name builds each test's name from its code, so a failure names the
 * code.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::http {
namespace {

struct PhraseCase {
  int status;
  const char* phrase;
};

class ReasonPhrase : public ::testing::TestWithParam<PhraseCase> {};

// Cases are named by their status code: "status_404".
std::string case_name(const ::testing::TestParamInfo<PhraseCase>& info) {
  return "status_" + std::to_string(info.param.status);
}

TEST_P(ReasonPhrase, MatchesRegistry) {
  const auto& c = GetParam();
  EXPECT_EQ(reason_phrase(c.status), c.phrase);
  // format_status must join the number and the phrase with one space, so 404 gives "404 Not
  // Found".
  EXPECT_EQ(format_status(c.status), std::to_string(c.status) + " " + c.phrase);
}

INSTANTIATE_TEST_SUITE_P(
    Registered, ReasonPhrase,
    ::testing::Values(PhraseCase{100, "Continue"}, PhraseCase{101, "Switching Protocols"},
                      PhraseCase{200, "OK"}, PhraseCase{204, "No Content"},
                      PhraseCase{206, "Partial Content"}, PhraseCase{226, "IM Used"},
                      PhraseCase{304, "Not Modified"}, PhraseCase{308, "Permanent Redirect"},
                      PhraseCase{400, "Bad Request"}, PhraseCase{401, "Unauthorized"},
                      PhraseCase{403, "Forbidden"}, PhraseCase{404, "Not Found"},
                      PhraseCase{408, "Request Timeout"},
                      PhraseCase{416, "Range Not Satisfiable"},
                      PhraseCase{429, "Too Many Requests"},
                      PhraseCase{451, "Unavailable For Legal Reasons"},
                      PhraseCase{500, "Internal Server Error"}, PhraseCase{502, "Bad Gateway"},
                      PhraseCase{503, "Service Unavailable"},
                      PhraseCase{504, "Gateway Timeout"},
                      PhraseCase{511, "Network Authentication Required"}),
    case_name);

// These codes lie below 100, at or above 599, or in gaps inside the registered ranges (209, 306,
// 419, 509). Each one expects the placeholder text.
INSTANTIATE_TEST_SUITE_P(
    Unregistered, ReasonPhrase,
    ::testing::Values(PhraseCase{0, "<unknown status code>"},
                      PhraseCase{99, "<unknown status code>"},
                      PhraseCase{209, "<unknown status code>"},
                      PhraseCase{306, "<unknown status code>"},
                      PhraseCase{419, "<unknown status code>"},
                      PhraseCase{509, "<unknown status code>"},
                      PhraseCase{599, "<unknown status code>"},
                      PhraseCase{600, "<unknown status code>"}),
    case_name);

}  // namespace
}  // namespace vorn::http
