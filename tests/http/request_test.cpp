/*
 * Checks that setting a JSON body stores the text and rewrites the request's content type headers.
 * The header names are matched without regard to case.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(Request, JsonBodyReplacesEveryContentTypeAndKeepsOtherHeaders) {
  Request request(Method::Post, "http://h.example/x");
  request.add_header("content-type", "text/plain")
      .add_header("Authorization", "token")
      .add_header("CONTENT-TYPE", "text/html")
      .set_json_body(R"({"path":"p"})");
  EXPECT_EQ(request.body, R"({"path":"p"})");
  // Both content type headers, whatever their case, become one lowercase entry ahead of
  // Authorization, which is kept.
  EXPECT_EQ(request.headers,
            (HeaderList{{"content-type", "application/json"}, {"Authorization", "token"}}));
}

}  // namespace
}  // namespace vorn::http
