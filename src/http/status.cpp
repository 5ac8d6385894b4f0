/*
 * Maps HTTP status codes to their standard reason phrases through a constant table searched by
 * binary search, and formats a status as its number and phrase. The table is checked at compile
 * time to be sorted, which the lower_bound lookup depends on. A code missing from the table, such
 * as 306 or 599, gets a fixed placeholder phrase instead of failing.
 */
#include "http/status.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorn::http {

namespace {

// One table row: a numeric status and the phrase written after it; string_view keeps the whole
// table constexpr.
struct StatusPhrase {
  int code;
  std::string_view phrase;
};

// Sorted by code for binary search.
constexpr std::array kPhrases{
    StatusPhrase{100, "Continue"},
    StatusPhrase{101, "Switching Protocols"},
    StatusPhrase{102, "Processing"},
    StatusPhrase{103, "Early Hints"},
    StatusPhrase{200, "OK"},
    StatusPhrase{201, "Created"},
    StatusPhrase{202, "Accepted"},
    StatusPhrase{203, "Non-Authoritative Information"},
    StatusPhrase{204, "No Content"},
    StatusPhrase{205, "Reset Content"},
    StatusPhrase{206, "Partial Content"},
    StatusPhrase{207, "Multi-Status"},
    StatusPhrase{208, "Already Reported"},
    StatusPhrase{226, "IM Used"},
    StatusPhrase{300, "Multiple Choices"},
    StatusPhrase{301, "Moved Permanently"},
    StatusPhrase{302, "Found"},
    StatusPhrase{303, "See Other"},
    StatusPhrase{304, "Not Modified"},
    StatusPhrase{305, "Use Proxy"},
    StatusPhrase{307, "Temporary Redirect"},
    StatusPhrase{308, "Permanent Redirect"},
    StatusPhrase{400, "Bad Request"},
    StatusPhrase{401, "Unauthorized"},
    StatusPhrase{402, "Payment Required"},
    StatusPhrase{403, "Forbidden"},
    StatusPhrase{404, "Not Found"},
    StatusPhrase{405, "Method Not Allowed"},
    StatusPhrase{406, "Not Acceptable"},
    StatusPhrase{407, "Proxy Authentication Required"},
    StatusPhrase{408, "Request Timeout"},
    StatusPhrase{409, "Conflict"},
    StatusPhrase{410, "Gone"},
    StatusPhrase{411, "Length Required"},
    StatusPhrase{412, "Precondition Failed"},
    StatusPhrase{413, "Payload Too Large"},
    StatusPhrase{414, "URI Too Long"},
    StatusPhrase{415, "Unsupported Media Type"},
    StatusPhrase{416, "Range Not Satisfiable"},
    StatusPhrase{417, "Expectation Failed"},
    StatusPhrase{418, "I'm a teapot"},
    StatusPhrase{421, "Misdirected Request"},
    StatusPhrase{422, "Unprocessable Entity"},
    StatusPhrase{423, "Locked"},
    StatusPhrase{424, "Failed Dependency"},
    StatusPhrase{425, "Too Early"},
    StatusPhrase{426, "Upgrade Required"},
    StatusPhrase{428, "Precondition Required"},
    StatusPhrase{429, "Too Many Requests"},
    StatusPhrase{431, "Request Header Fields Too Large"},
    StatusPhrase{451, "Unavailable For Legal Reasons"},
    StatusPhrase{500, "Internal Server Error"},
    StatusPhrase{501, "Not Implemented"},
    StatusPhrase{502, "Bad Gateway"},
    StatusPhrase{503, "Service Unavailable"},
    StatusPhrase{504, "Gateway Timeout"},
    StatusPhrase{505, "HTTP Version Not Supported"},
    StatusPhrase{506, "Variant Also Negotiates"},
    StatusPhrase{507, "Insufficient Storage"},
    StatusPhrase{508, "Loop Detected"},
    StatusPhrase{510, "Not Extended"},
    StatusPhrase{511, "Network Authentication Required"},
};

// A row added out of order stops compilation here rather than silently making lower_bound miss the
// codes after it.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end(),
                             [](const StatusPhrase& a, const StatusPhrase& b) {
                               return a.code < b.code;
                             }));

}  // namespace

std::string_view reason_phrase(int status) {
  // lower_bound gives the first row whose code is not below status: 404 lands on the 404 row,
  // while 419 lands on 421.
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                             [](const StatusPhrase& p, int code) { return p.code < code; });
  // The end check covers codes above 511, and the equality check rejects the neighbouring row
  // found for an absent code like 419.
  if (it != kPhrases.end() && it->code == status) return it->phrase;
  return "<unknown status code>";
}

std::string format_status(int status) {
  // For 404 this gives "404 Not Found"; an unlisted code still shows its number, e.g. "-1 <unknown
  // status code>".
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return text;
}

}  // namespace vorn::http
