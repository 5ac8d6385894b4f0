/*
 * Exercises HttpClient against a local TestServer whose handler builds each reply from the
 * received request and its index. The tests cover connection pooling and reuse, idle rules,
 * streamed request bodies, response bodies across framings and size limits, resends after silent
 * closes, and failure texts. ClientTest gives the client a clock that returns a shared time point,
 * which only let_time_pass moves, so idle decisions do not depend on real time. Requests run as
 * coroutines on the runtime, whose run hands each result back to the test body. Generated bodies
 * follow pattern_byte, so first_mismatch can check any slice given its offset in the body.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_runtime.hpp"
#include "http/fetch.hpp"
#include "http/test_server.hpp"

namespace vorn::http {
namespace {

namespace asio = boost::asio;
using ClientRuntime = vorn::testing::TestRuntime;
using testing::fetch;
using testing::Fetched;
using testing::Framing;
using testing::pattern_byte;
using testing::ReceivedRequest;
using testing::ServerReply;
using testing::TestServer;

// Only the body is set; status and the other fields keep ServerReply's defaults, which the tests
// expect to answer 200 OK.
ServerReply text_reply(std::string body) {
  ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

// The server makes up length bytes from pattern_byte rather than holding them, framed by
// Content-Length unless told otherwise.
ServerReply generated_reply(std::uint64_t length, Framing framing = Framing::ContentLength) {
  ServerReply reply;
  reply.generated_length = length;
  reply.framing = framing;
  return reply;
}

// Position of the first byte of `data` (found at `offset` of a generated body) that is wrong.
std::optional<std::uint64_t> first_mismatch(std::string_view data, std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] != pattern_byte(offset + i)) return offset + i;
  return std::nullopt;
}

// Binding port 0 makes the system pick a free port. The acceptor is closed on return, leaving a
// port with no listener for the refused-connection case.
std::uint16_t unused_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs the request on the runtime and returns the fetched status and body, or the client's
  // error.
  Expected<Fetched, HttpError> get(const std::string& url) {
    return runtime_.run(fetch(client_, Request(Method::Get, url)));
  }
  // Sends a bodiless request of `method` and expects an answer.
  void send(Method method, const std::string& url) {
    // The error text is printed when the request fails, but the test goes on.
    auto fetched = runtime_.run(fetch(client_, Request(method, url)));
    EXPECT_TRUE(fetched) << fetched.error().to_string();
  }

  // The client's clock stands still unless a test moves it on.
  void let_time_pass(std::chrono::steady_clock::duration by) { *now_ += by; }

  // Declared before client_, so it is built first and destroyed after the client, whose
  // constructor takes its executor.
  ClientRuntime runtime_;
  // Shared with the clock lambda, so the time point the client reads lives as long as its options;
  // it starts at the clock's epoch.
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
  HttpClient client_{runtime_.executor(), standing_clock(now_)};

 private:
  // The clock reads the shared time point at each call, so a move by let_time_pass is seen by the
  // next request.
  static ClientOptions standing_clock(std::shared_ptr<std::chrono::steady_clock::time_point> now) {
    ClientOptions options;
    options.clock = [now] { return *now; };
    return options;
  }
};

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
  // Each request waits for its reply before the next starts, so every one finds the single
  // connection back in the pool.
  TestServer server([](const ReceivedRequest& r, int) { return text_reply("reply " + r.target); });
  for (int i = 0; i < 100; ++i) {
    auto fetched = get(server.base_url() + "/item/" + std::to_string(i));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "reply /item/" + std::to_string(i));
  }
  EXPECT_EQ(server.accepted_connections(), 1);
  EXPECT_EQ(server.requests().size(), 100u);
}

// A request that cannot be sent twice goes out only on a connection used a moment ago: a
// server may close one that sat idle longer just as the request crosses its close. Reads, which
// are sent again after such a close, take pooled connections however long they sat.
TEST_F(ClientTest, OnlyARequestThatCannotBeRepeatedAvoidsAConnectionIdleTooLong) {
  TestServer server([](const ReceivedRequest&, int) { return text_reply("ok"); });
  const std::string url = server.base_url() + "/x";
  send(Method::Get, url);
  // Two seconds of idleness do not stop a GET from taking the pooled connection.
  let_time_pass(std::chrono::seconds(2));
  send(Method::Get, url);
  EXPECT_EQ(server.accepted_connections(), 1);

  let_time_pass(std::chrono::seconds(2));
  // The same two seconds of idleness make a POST open a second connection instead.
  send(Method::Post, url);
  EXPECT_EQ(server.accepted_connections(), 2);
  send(Method::Post, url);
  // After 900 milliseconds the connection still counts as just used for a POST, so the limit lies
  // between 900 milliseconds and two seconds.
  let_time_pass(std::chrono::milliseconds(900));
  send(Method::Post, url);
  EXPECT_EQ(server.accepted_connections(), 2);
}

// Changes after idle pauses each open a connection and leave the older ones idle in the pool.
// However many pile up, the one just used is kept: changes in a row share it, and a read takes
// it rather than one idle since long ago.
TEST_F(ClientTest, ConnectionsLeftByChangesAfterPausesNeverCrowdOutTheOneJustUsed) {
  TestServer server([](const ReceivedRequest&, int) { return text_reply("ok"); });
  const std::string url = server.base_url() + "/x";
  constexpr int kPauses = 80;  // more than the pool keeps idle per server
  // Each POST comes two seconds after the last, so every pooled connection is too idle for it and
  // a new one is opened: 80 in all.
  for (int i = 0; i < kPauses; ++i) {
    let_time_pass(std::chrono::seconds(2));
    send(Method::Post, url);
  }
  ASSERT_EQ(server.accepted_connections(), kPauses);
  // Sent right after the last pause, these take the connection just used, though more connections
  // were opened than the pool keeps idle.
  for (int i = 0; i < 5; ++i) send(Method::Post, url);
  EXPECT_EQ(server.accepted_connections(), kPauses);
}

TEST_F(ClientTest, RequestAndResponseOnTheWire) {
  TestServer server([](const ReceivedRequest&, int) {
    ServerReply reply = text_reply("{}");
    reply.headers = {{"X-Trace-Id", "77"}, {"Content-Type", "application/json"}};
    // The server first sends an informational 103 response, which the client must pass over to
    // report the final status.
    reply.interim_status = 103;
    return reply;
  });
  Request request(Method::Post, server.base_url() + "/fuse/get-subtree?x=1");
  request.add_header("Authorization", "Zarnik-SDK-Token abc")
      .add_header("X-B", "1")
      .add_header("X-A", "2")
      .set_json_body(R"({"path":"zarnik://1.account/a"})");

  // The coroutine returns the client's error text or nothing, so a failure to send is printed by
  // the assertion after it.
  auto result = runtime_.run([&]() -> asio::awaitable<std::optional<std::string>> {
    auto response = co_await client_.send(request);
    if (!response) co_return response.error().to_string();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->reason(), "OK");
    // Header lookup ignores case: x-trace-id and CONTENT-TYPE find the names the server sent.
    EXPECT_EQ(response->header("x-trace-id"), "77");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(response->header("X-Missing"), std::nullopt);
    // 2 is the length of the body {}.
    EXPECT_EQ(response->content_length(), 2u);
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && *body == "{}");
    co_return std::nullopt;
  }());
  ASSERT_FALSE(result) << *result;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/fuse/get-subtree?x=1");
  EXPECT_EQ(got.body, R"({"path":"zarnik://1.account/a"})");
  // Exact-case lookup of the first header with that name, as the server received it.
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : got.headers)
      if (key == name) return value;
    return std::nullopt;
  };
  // The Host header carries the port as well as the address.
  EXPECT_EQ(find("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(find("Authorization"), "Zarnik-SDK-Token abc");
  EXPECT_EQ(find("Content-Type"), "application/json");
  EXPECT_EQ(find("Content-Length"), std::to_string(got.body.size()));
  std::vector<std::string> own;
  for (const auto& [key, value] : got.headers)
    if (key.rfind("X-", 0) == 0) own.push_back(key);
  EXPECT_EQ(own, (std::vector<std::string>{"X-B", "X-A"}));
}

// A body fetched piece by piece (as an upload part is read from its file): its fills, in
// the order asked.
struct Fills {
  // One fill call: where the piece starts and how many bytes were asked for.
  struct Fill {
    std::uint64_t offset;
    std::size_t size;
  };
  std::vector<Fill> asked;
  // A fill at or past this offset fails.
  std::optional<std::uint64_t> fail_from;

  // The fill records each call. It fails with a fixed text for offsets from fail_from on, and
  // otherwise writes the pattern bytes for that range. It captures this, so the Fills must outlive
  // the request.
  StreamedBody body(std::uint64_t size, std::span<char> buffer) {
    auto fill = [this](std::uint64_t offset, std::span<char> into) -> Expected<void, std::string> {
      asked.push_back({offset, into.size()});
      if (fail_from && offset >= *fail_from) return unexpected(std::string("the disk is gone"));
      for (std::size_t i = 0; i < into.size(); ++i) into[i] = pattern_byte(offset + i);
      return {};
    };
    return StreamedBody{size, buffer, std::move(fill)};
  }
};

// Every sending of a streamed body, the second one of a request sent again after the server
// closed the reused connection on it, goes out whole with its length, through a buffer much
// smaller than the body, each piece fetched once in order from byte 0.
TEST_F(ClientTest, StreamedBodyIsSentWholePieceByPieceByEverySending) {
  // The second request to arrive, on the reused connection, is dropped without a reply, so the
  // second PUT is sent again: three requests reach the server from two calls.
  TestServer server([](const ReceivedRequest&, int index) {
    ServerReply reply = text_reply("");
    reply.close_without_reply = index == 1;
    return reply;
  });
  // Neither size divides the other: 524295 bytes through a 65539-byte buffer is seven full pieces
  // and a last one of 65522 bytes.
  const std::uint64_t size = 512 * 1024 + 7;
  std::vector<char> buffer(64 * 1024 + 3);
  Fills fills;
  for (int request_number = 0; request_number < 2; ++request_number) {
    Request request(Method::Put, server.base_url() + "/part/1");
    request.streamed_body = fills.body(size, buffer);
    auto fetched = runtime_.run(fetch(client_, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every sending, the dropped one included, delivered the whole body with the right length
  // header.
  for (const auto& got : requests) {
    EXPECT_EQ(got.method, "PUT");
    ASSERT_EQ(got.body.size(), size);
    EXPECT_EQ(first_mismatch(got.body, 0), std::nullopt);
    for (const auto& [name, value] : got.headers) {
      if (name == "Content-Length") {
        EXPECT_EQ(value, std::to_string(size));
      }
    }
  }
  // Three sendings, each from 0 to the end with no gap or overlap.
  std::uint64_t next = 0;
  int sendings = 0;
  for (const auto& fill : fills.asked) {
    // A fill at offset 0 starts a sending, and the sending before it must have reached the body's
    // end. Every other fill must start where the last one stopped, so a gap, an overlap or a
    // reread breaks the run.
    if (fill.offset == 0) {
      EXPECT_EQ(next, sendings == 0 ? 0 : size);
      next = 0;
      ++sendings;
    }
    EXPECT_EQ(fill.offset, next);
    // No piece asks for more than the buffer holds, and none is empty.
    EXPECT_LE(fill.size, buffer.size());
    EXPECT_GT(fill.size, 0u);
    next = fill.offset + fill.size;
  }
  // The last sending also reached the end of the body.
  EXPECT_EQ(next, size);
  EXPECT_EQ(sendings, 3);
}

// A body that ends exactly at a piece's end, one byte short of it, or that is empty, goes out
// whole on one connection, and the connection serves the next request.
TEST_F(ClientTest, AStreamedBodyEndingAtAnyPointOfItsBufferArrivesWhole) {
  constexpr std::size_t kBuffer = 64 * 1024;
  const struct {
    const char* label;
    std::uint64_t size;
  } cases[] = {{"empty", 0},
               {"one byte short of the buffer", kBuffer - 1},
               {"exactly the buffer", kBuffer},
               {"exactly three buffers", 3 * kBuffer},
               {"one byte past three buffers", 3 * kBuffer + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestServer server([](const ReceivedRequest&, int) { return text_reply("stored"); });
    // The empty body gets an empty buffer, which the client must not need.
    std::vector<char> buffer(c.size == 0 ? 0 : kBuffer);
    Fills fills;
    Request request(Method::Put, server.base_url() + "/part/1");
    request.streamed_body = fills.body(c.size, buffer);
    auto fetched = runtime_.run(fetch(client_, std::move(request)));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->body, "stored");
    auto after = get(server.base_url() + "/after");
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->body, "stored");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body.size(), c.size);
    EXPECT_EQ(first_mismatch(requests[0].body, 0), std::nullopt);
    // Fills are the size divided by the buffer, rounded up. That gives none for the empty body,
    // one for 65535 or 65536 bytes, three for three buffers and four for one byte more.
    EXPECT_EQ(fills.asked.size(), (c.size + kBuffer - 1) / kBuffer);
    // The PUT and the GET after it share one connection, so each body left that connection exactly
    // at the end of its request.
    EXPECT_EQ(server.accepted_connections(), 1);
  }
}

// A piece that cannot be fetched ends the request with the fill's text and is not sent again;
// the server sees no whole request, and the connection, out of step, is not used again.
TEST_F(ClientTest, AStreamedBodyWhosePieceCannotBeFetchedFailsTheRequest) {
  struct Case {
    const char* label;
    std::uint64_t fail_from;
  } cases[] = {{"the first piece", 0}, {"a later piece", 128 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestServer server([](const ReceivedRequest&, int) { return text_reply("stored"); });
    ASSERT_TRUE(get(server.base_url() + "/warm"));  // a pooled connection, which a resend would take
    std::vector<char> buffer(64 * 1024);
    Fills fills;
    fills.fail_from = c.fail_from;
    Request request(Method::Put, server.base_url() + "/part/1");
    request.streamed_body = fills.body(512 * 1024, buffer);
    auto fetched = runtime_.run(fetch(client_, std::move(request)));
    ASSERT_FALSE(fetched);
    // The failure belongs to the write step and carries the fill's own text.
    EXPECT_EQ(fetched.error().step, HttpStep::Write);
    EXPECT_EQ(fetched.error().detail, "the disk is gone");
    EXPECT_EQ(fills.asked.back().offset, c.fail_from);
    // Pieces are fetched in order up to the failing one: one fill when the first fails, and three
    // (offsets 0, 65536 and 131072) when the piece at 131072 fails.
    EXPECT_EQ(fills.asked.size(), c.fail_from / buffer.size() + 1) << "no piece fetched again";

    auto after = get(server.base_url() + "/after");
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->body, "stored");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/after");
    // The PUT took the warm connection and failed on it. The GET after it opens a second
    // connection, and the server recorded only /warm and /after.
    EXPECT_EQ(server.accepted_connections(), 2);
  }
}

// What the first response leaves behind decides whether the second request finds a pooled
// connection.
enum class BodyUse { ReadAll, ReadSome, Drop };

struct ReuseCase {
  const char* name;
  Method method;
  ServerReply first;
  // How the test treats the first body before the response is dropped.
  BodyUse use;
  int connections;  // accepted by the server after both requests
};

ServerReply with_header(ServerReply reply, std::string name, std::string value) {
  reply.headers.emplace_back(std::move(name), std::move(value));
  return reply;
}

ServerReply with_status(ServerReply reply, int status) {
  reply.status = status;
  return reply;
}

class ConnectionReuse : public ClientTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ConnectionReuse, OnlyCleanlyFinishedConnectionsAreReused) {
  const auto& c = GetParam();
  // The first request gets the case's reply, every later one the short text second.
  TestServer server([&](const ReceivedRequest&, int index) {
    return index == 0 ? c.first : text_reply("second");
  });
  const std::string url = server.base_url() + "/first";
  runtime_.run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(Request(c.method, url));
    if (!response) {
      ADD_FAILURE() << response.error().to_string();
      co_return;
    }
    EXPECT_EQ(response->status(), c.first.status);
    if (c.use == BodyUse::ReadAll) {
      auto body = co_await response->read_all();
      EXPECT_TRUE(body);
      if (body && c.first.generated_length) {
        EXPECT_EQ(body->size(), *c.first.generated_length);
        EXPECT_EQ(first_mismatch(*body, 0), std::nullopt);
      }
    } else if (c.use == BodyUse::ReadSome) {
      // Reads ten bytes of a much longer body, leaving it unfinished.
      auto some = co_await response->read_chunk(std::size_t{10});
      EXPECT_TRUE(some && some->size() == 10);
      EXPECT_FALSE(response->body_complete());
    }
  }());

  // Whether this finds the first connection in the pool shows in the server's count: 1 if it was
  // reused, 2 if not.
  auto second = get(server.base_url() + "/second");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(server.accepted_connections(), c.connections);
}

// Connections are reused after a body read to its end, or after a response with nothing to read
// (an empty body, a 204, a HEAD), even if dropped. Each of the following costs a new connection: a
// body left partly or wholly unread, a server's Connection: close, and a body that ends only when
// the connection closes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ConnectionReuse,
    ::testing::Values(
        ReuseCase{"read_to_end", Method::Get, generated_reply(256 * 1024), BodyUse::ReadAll, 1},
        ReuseCase{"chunked_read_to_end", Method::Get,
                  generated_reply(256 * 1024, Framing::Chunked), BodyUse::ReadAll, 1},
        ReuseCase{"empty_body", Method::Get, text_reply(""), BodyUse::Drop, 1},
        ReuseCase{"no_content", Method::Delete, with_status(text_reply(""), 204), BodyUse::Drop,
                  1},
        ReuseCase{"head_request", Method::Head, text_reply("hello"), BodyUse::Drop, 1},
        ReuseCase{"partly_read_then_dropped", Method::Get, generated_reply(256 * 1024),
                  BodyUse::ReadSome, 2},
        ReuseCase{"dropped_unread", Method::Get, generated_reply(256 * 1024), BodyUse::Drop, 2},
        ReuseCase{"chunked_dropped_unread", Method::Get,
                  generated_reply(256 * 1024, Framing::Chunked), BodyUse::Drop, 2},
        ReuseCase{"server_says_close", Method::Get,
                  with_header(text_reply("bye"), "Connection", "close"), BodyUse::ReadAll, 2},
        ReuseCase{"body_ends_at_close", Method::Get, generated_reply(1000, Framing::UntilClose),
                  BodyUse::ReadAll, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class IdleClose : public ClientTest, public ::testing::WithParamInterface<Method> {};

TEST_P(IdleClose, ServerClosingAnIdleConnectionCausesNoError) {
  // Only the first reply is followed by a close.
  TestServer server([](const ReceivedRequest&, int index) {
    ServerReply reply = text_reply("answer " + std::to_string(index));
    reply.close_after = index == 0;  // silently, as an idle time-out does
    return reply;
  });
  const std::string url = server.base_url() + "/x";
  auto first = runtime_.run(fetch(client_, Request(GetParam(), url)));
  ASSERT_TRUE(first) << first.error().to_string();
  // Waits for that close so the second request meets an already closed pooled connection instead
  // of racing it.
  server.wait_until_closed(1);

  // For every method, POST included, this succeeds without an error from the closed connection.
  auto second = runtime_.run(fetch(client_, Request(GetParam(), url)));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->body, "answer 1");
  // The second request went out on a fresh connection.
  EXPECT_EQ(server.accepted_connections(), 2);
  EXPECT_EQ(server.requests().size(), 2u);  // nothing was sent twice
}

INSTANTIATE_TEST_SUITE_P(Methods, IdleClose,
                         ::testing::Values(Method::Get, Method::Post, Method::Put),
                         [](const auto& info) { return std::string(method_name(info.param)); });

// The server takes the second request on the reused connection and closes without a word:
// the request may have been acted on, so only a request safe to repeat (by its method, or a
// read that its caller marks repeatable) is sent again.
struct SilentCloseCase {
  const char* name;
  Method method;
  bool repeatable;
  bool resent;
};

class SilentClose : public ClientTest, public ::testing::WithParamInterface<SilentCloseCase> {};

TEST_P(SilentClose, ResendsOnlyRepeatableMethods) {
  const auto& c = GetParam();
  // The second request, the first on the reused connection, is read and then dropped without a
  // reply; a resent copy arrives as index 2.
  TestServer server([](const ReceivedRequest&, int index) {
    ServerReply reply = text_reply("answer " + std::to_string(index));
    reply.close_without_reply = index == 1;
    return reply;
  });
  const std::string url = server.base_url() + "/x";
  auto request = [&] {
    Request r(c.method, url);
    r.repeatable = c.repeatable;
    return r;
  };
  // The first request opens the connection that the second then reuses.
  ASSERT_TRUE(runtime_.run(fetch(client_, request())));

  auto second = runtime_.run(fetch(client_, request()));
  if (c.resent) {
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->body, "answer 2");
    EXPECT_EQ(server.requests().size(), 3u);
  } else {
    ASSERT_FALSE(second);
    // A request that is not resent fails while waiting for the response head.
    EXPECT_EQ(second.error().step, HttpStep::ReadHead);
    EXPECT_EQ(server.requests().size(), 2u);
  }

  auto third = runtime_.run(fetch(client_, request()));
  ASSERT_TRUE(third) << third.error().to_string();
  // In both outcomes a second connection serves the third request, so no more are opened.
  EXPECT_EQ(server.accepted_connections(), 2);
}

// GET, PUT and DELETE are resent on their own; POST is resent only when marked repeatable, as is
// PATCH here.
INSTANTIATE_TEST_SUITE_P(Methods, SilentClose,
                         ::testing::Values(SilentCloseCase{"get", Method::Get, false, true},
                                           SilentCloseCase{"put", Method::Put, false, true},
                                           SilentCloseCase{"delete", Method::Delete, false, true},
                                           SilentCloseCase{"post", Method::Post, false, false},
                                           SilentCloseCase{"repeatable_post", Method::Post, true, true},
                                           SilentCloseCase{"repeatable_patch", Method::Patch, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// IntoSpan and IntoString read bounded chunks, into the caller's buffer or a new string; All and
// Body read the whole body in one call.
enum class ReadStyle { IntoSpan, IntoString, All, Body };

struct StreamCase {
  const char* name;
  Framing framing;
  std::uint64_t length;
  // Chunk size for the bounded styles; 0 for the whole-body ones.
  std::size_t buffer;
  ReadStyle style;
};

class Streaming : public ClientTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streaming, BodyArrivesWholeThroughABoundedBuffer) {
  const auto& c = GetParam();
  TestServer server(
      [&](const ReceivedRequest&, int) { return generated_reply(c.length, c.framing); });
  const std::string url = server.base_url() + "/blob";

  runtime_.run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(Request(Method::Get, url));
    if (!response) {
      ADD_FAILURE() << response.error().to_string();
      co_return;
    }
    // Reads until an empty piece, checking each piece against the pattern at its offset. For All
    // and Body the first call returns the whole body and the next an empty piece.
    std::uint64_t total = 0;
    std::vector<char> buffer(c.buffer);
    for (;;) {
      std::string piece;
      if (c.style == ReadStyle::IntoSpan) {
        auto got = co_await response->read_chunk(std::span<char>(buffer));
        if (!got) {
          ADD_FAILURE() << got.error().to_string();
          co_return;
        }
        piece.assign(buffer.data(), *got);
      } else if (c.style == ReadStyle::Body) {
        auto got = co_await response->read_body();
        if (!got) {
          ADD_FAILURE() << got.error().to_string();
          co_return;
        }
        piece.assign(got->view());
      } else {
        Expected<std::string, HttpError> got;
        if (c.style == ReadStyle::IntoString)
          got = co_await response->read_chunk(c.buffer);
        else
          got = co_await response->read_all();
        if (!got) {
          ADD_FAILURE() << got.error().to_string();
          co_return;
        }
        piece = std::move(*got);
      }
      if (piece.empty()) break;
      const bool whole = c.style == ReadStyle::All || c.style == ReadStyle::Body;
      // A chunk may never exceed the buffer.
      if (!whole && piece.size() > c.buffer) {
        ADD_FAILURE() << "chunk of " << piece.size() << " bytes exceeds the buffer";
        co_return;
      }
      // Callers size their work per chunk (a download takes a lock per chunk): only the
      // body's end may leave a buffer part empty.
      if (!whole && piece.size() < c.buffer && total + piece.size() != c.length) {
        ADD_FAILURE() << "chunk of " << piece.size() << " bytes at " << total << " leaves the buffer part empty";
        co_return;
      }
      // Checked at the running total, so a chunk out of place fails as surely as a wrong byte.
      if (const auto wrong = first_mismatch(piece, total)) {
        ADD_FAILURE() << "body differs at byte " << *wrong;
        co_return;
      }
      total += piece.size();
    }
    EXPECT_EQ(total, c.length);
    EXPECT_TRUE(response->body_complete());
    // A read after the end returns zero bytes, not an error.
    auto after_end = co_await response->read_chunk(std::span<char>(buffer));
    EXPECT_TRUE(after_end && *after_end == 0);
  }());
}

// 64 MiB through a 1000-byte buffer with chunked framing ends with a piece of 864 bytes, since
// 67108864 leaves 864 over 1000. The server's own chunk boundaries must not show in the pieces. A
// 1 MiB buffer for a 100000-byte body yields one short piece, allowed because it ends the body.
INSTANTIATE_TEST_SUITE_P(
    Framings, Streaming,
    ::testing::Values(
        StreamCase{"length_64MiB", Framing::ContentLength, 64u << 20, 4096, ReadStyle::IntoSpan},
        StreamCase{"chunked_64MiB_odd_buffer", Framing::Chunked, 64u << 20, 1000,
                   ReadStyle::IntoSpan},
        StreamCase{"until_close_16MiB", Framing::UntilClose, 16u << 20, 65536,
                   ReadStyle::IntoString},
        StreamCase{"chunked_as_strings", Framing::Chunked, 3u << 20, 7777,
                   ReadStyle::IntoString},
        StreamCase{"length_read_all", Framing::ContentLength, 5u << 20, 0, ReadStyle::All},
        StreamCase{"chunked_read_all", Framing::Chunked, 5u << 20, 0, ReadStyle::All},
        StreamCase{"until_close_read_all", Framing::UntilClose, 1u << 20, 0, ReadStyle::All},
        // Whole bodies into a body buffer: an announced length in one piece (also past the
        // length taken on trust), other framings grown as they arrive.
        StreamCase{"length_body_small", Framing::ContentLength, 1000, 0, ReadStyle::Body},
        StreamCase{"length_body_large", Framing::ContentLength, (5u << 20) + 1, 0, ReadStyle::Body},
        StreamCase{"length_body_beyond_trust", Framing::ContentLength, (64u << 20) + 3, 0, ReadStyle::Body},
        StreamCase{"chunked_body_grows", Framing::Chunked, (5u << 20) + 7, 0, ReadStyle::Body},
        StreamCase{"until_close_body", Framing::UntilClose, 3u << 20, 0, ReadStyle::Body},
        StreamCase{"empty_length_body", Framing::ContentLength, 0, 0, ReadStyle::Body},
        StreamCase{"length_odd_buffer", Framing::ContentLength, (3u << 20) + 17, 1000, ReadStyle::IntoSpan},
        StreamCase{"length_buffer_beyond_body", Framing::ContentLength, 100000, 1u << 20,
                   ReadStyle::IntoSpan},
        StreamCase{"length_as_strings", Framing::ContentLength, (1u << 20) + 3, 300000,
                   ReadStyle::IntoString},
        StreamCase{"single_byte", Framing::ContentLength, 1, 4096, ReadStyle::IntoSpan},
        StreamCase{"empty_chunked", Framing::Chunked, 0, 16, ReadStyle::IntoSpan}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole-body read stops at its caller's limit, whatever the framing, rather than let the
// server decide how much memory the body takes; a body of exactly the limit is read whole.
struct LimitCase {
  const char* name;
  Framing framing;
  std::uint64_t length;
  ReadStyle style;
  // Whether a read limited to kLimit must succeed.
  bool fits;
};

constexpr std::uint64_t kLimit = 100'000;

class BodyLimit : public ClientTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BodyLimit, AWholeBodyReadStopsAtTheLimit) {
  const auto& c = GetParam();
  TestServer server([&](const ReceivedRequest& r, int) {
    return r.target == "/next" ? text_reply("next") : generated_reply(c.length, c.framing);
  });

  runtime_.run([&]() -> asio::awaitable<void> {
    auto response = co_await client_.send(Request(Method::Get, server.base_url() + "/blob"));
    if (!response) {
      ADD_FAILURE() << response.error().to_string();
      co_return;
    }
    std::string body;
    std::optional<HttpError> failure;
    if (c.style == ReadStyle::All) {
      // The same limit goes to both whole-body reads.
      auto got = co_await response->read_all(kLimit);
      if (got) body = std::move(*got); else failure = got.error();
    } else {
      auto got = co_await response->read_body(kLimit);
      if (got) body.assign(got->view()); else failure = got.error();
    }
    if (c.fits) {
      EXPECT_FALSE(failure) << failure->to_string();
      EXPECT_EQ(body.size(), c.length);
      EXPECT_FALSE(first_mismatch(body, 0));
      co_return;
    }
    if (!failure) {
      ADD_FAILURE() << "a body of " << c.length << " bytes was read whole";
      co_return;
    }
    EXPECT_EQ(failure->step, HttpStep::ReadBody);
    EXPECT_NE(failure->to_string().find("longer than 100000 bytes"), std::string::npos) << failure->to_string();
    std::vector<char> buffer(16);
    auto later = co_await response->read_chunk(std::span<char>(buffer));
    // After the limit is hit, a further read on the response fails.
    EXPECT_FALSE(later);
  }());

  // A connection left in the middle of a body is closed, never handed to the next request.
  auto next = get(server.base_url() + "/next");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->body, "next");
  // A body that fits finishes its connection, but the until-close framing still costs one, as its
  // end is the close. After a failure the count is not checked, only that the next request works.
  if (c.fits) {
    EXPECT_EQ(server.accepted_connections(), c.framing == Framing::UntilClose ? 2 : 1);
  }
}

// Each framing is read whole at exactly 100000 bytes. One byte over, and 64 MiB for chunked and
// until-close framing, fail through either whole-body read.
INSTANTIATE_TEST_SUITE_P(
    Framings, BodyLimit,
    ::testing::Values(LimitCase{"length_at_the_limit", Framing::ContentLength, kLimit, ReadStyle::All, true},
                      LimitCase{"chunked_at_the_limit", Framing::Chunked, kLimit, ReadStyle::Body, true},
                      LimitCase{"until_close_at_the_limit", Framing::UntilClose, kLimit, ReadStyle::All, true},
                      LimitCase{"length_one_past", Framing::ContentLength, kLimit + 1, ReadStyle::All, false},
                      LimitCase{"length_one_past_into_a_buffer", Framing::ContentLength, kLimit + 1, ReadStyle::Body,
                                false},
                      LimitCase{"chunked_one_past", Framing::Chunked, kLimit + 1, ReadStyle::All, false},
                      LimitCase{"chunked_far_past_into_a_buffer", Framing::Chunked, 64u << 20, ReadStyle::Body, false},
                      LimitCase{"until_close_far_past", Framing::UntilClose, 64u << 20, ReadStyle::All, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures name their step and never echo the URL or a header value, which may be secret.
struct FailureCase {
  const char* name;
  // Builds the request from the server's base URL and a port nothing listens on. The cases'
  // lambdas capture nothing, so they convert to this pointer.
  Request (*make)(const std::string& base_url, std::uint16_t closed_port);
  HttpStep step;
  const char* detail;  // expected inside the display text
  // Whether the server records any request from the case.
  bool reaches_server;
};

constexpr const char* kSecret = "s3cr3t";

Request with_secret_header(Request request) {
  request.add_header("Authorization", std::string("Zarnik-SDK-Token ") + kSecret);
  return request;
}

class Failures : public ClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, NameTheStepAndKeepSecretsOut) {
  const auto& c = GetParam();
  // Targets beginning with /short announce 1000 bytes but send 500, so the body ends early.
  TestServer server([](const ReceivedRequest& r, int) {
    ServerReply reply = text_reply(std::string(500, 'x'));
    if (r.target.rfind("/short", 0) == 0) reply.announced_length = 1000;
    return reply;
  });
  // unused_port is fetched anew for each run; only the refused case uses it.
  auto result = runtime_.run(fetch(client_, c.make(server.base_url(), unused_port())));
  ASSERT_FALSE(result);
  const HttpError& error = result.error();
  EXPECT_EQ(error.step, c.step) << step_name(error.step);
  const std::string text = error.to_string();
  EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  // Each case carries the secret somewhere in its URL or headers, and it must appear nowhere in
  // the error text.
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  // Only the cut-short body reaches the server; every other case fails before a request is
  // received.
  EXPECT_EQ(server.requests().empty(), !c.reaches_server);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"connection_refused",
                    [](const std::string&, std::uint16_t port) {
                      // Connect fails because the port has no listener.
                      return with_secret_header(
                          Request(Method::Get, "http://127.0.0.1:" + std::to_string(port) +
                                                   "/s3cr3t?sig=s3cr3t"));
                    },
                    HttpStep::Connect, "failed to connect: Connection refused", false},
        FailureCase{"line_break_in_header_value",
                    [](const std::string& base, std::uint16_t) {
                      Request request(Method::Get, base + "/x");
                      // A CR LF in a value would start a new header line, so the request is
                      // refused before it is built.
                      request.add_header("Authorization", "s3cr3t\r\nX-Injected: 1");
                      return request;
                    },
                    HttpStep::BuildRequest, "invalid value for header Authorization", false},
        FailureCase{"blank_in_header_name",
                    [](const std::string& base, std::uint16_t) {
                      Request request(Method::Get, base + "/x");
                      request.add_header("Bad Name", kSecret);
                      return request;
                    },
                    HttpStep::BuildRequest, "invalid header name", false},
        FailureCase{"oversized_header_value",
                    [](const std::string& base, std::uint16_t) {
                      Request request(Method::Get, base + "/x");
                      // 17 bytes of scheme prefix, 65600 filler bytes and the 6-byte secret make
                      // the 65623 bytes named in the expected text, over its limit of 65533.
                      request.add_header("Authorization", "Zarnik-SDK-Token " + std::string(65'600, 'k') + kSecret);
                      return request;
                    },
                    HttpStep::BuildRequest,
                    "invalid request: value of header Authorization too long (65623 bytes, at most 65533)", false},
        FailureCase{"oversized_host_name",
                    [](const std::string&, std::uint16_t port) {
                      // A 65600-byte host name is refused when the request is built.
                      return with_secret_header(Request(
                          Method::Get, "http://" + std::string(65'600, 'h') + ":" + std::to_string(port) + "/"));
                    },
                    HttpStep::BuildRequest, "invalid request: host name too long", false},
        FailureCase{"unsupported_scheme",
                    [](const std::string&, std::uint16_t) {
                      return with_secret_header(Request(Method::Get, "ftp://s3cr3t.example/"));
                    },
                    HttpStep::BuildRequest, "invalid request", false},
        FailureCase{"tls_to_plain_server",
                    [](const std::string& base, std::uint16_t) {
                      std::string url = base + "/s3cr3t";
                      // Replacing the first four characters, http, with https asks for TLS from a
                      // plain server, which fails at the handshake before any request reaches it.
                      url.replace(0, 4, "https");
                      return with_secret_header(Request(Method::Get, url));
                    },
                    HttpStep::Handshake, "TLS handshake failed", false},
        FailureCase{"body_cut_short",
                    [](const std::string& base, std::uint16_t) {
                      // The /short prefix makes the server announce more than it sends.
                      return with_secret_header(Request(Method::Get, base + "/short?s3cr3t"));
                    },
                    HttpStep::ReadBody,
                    "failed to read response body: connection closed before the end of the body", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ConcurrentRequestsKeepTheirConnectionsForLaterOnes) {
  constexpr int kParallel = 16;
  TestServer server([](const ReceivedRequest& r, int) {
    ServerReply reply = generated_reply(100 * 1024);
    reply.headers.emplace_back("X-Target", r.target);
    return reply;
  });
  std::vector<std::future<std::string>> results;
  // Sixteen coroutines are spawned at once on the runtime's executor, each on whatever connection
  // the pool gives it.
  for (int i = 0; i < kParallel; ++i) {
    const std::string target = "/part/" + std::to_string(i);
    results.push_back(asio::co_spawn(
        runtime_.executor(),
        [this, url = server.base_url() + target, target]() -> asio::awaitable<std::string> {
          auto response = co_await client_.send(Request(Method::Get, url));
          if (!response) co_return response.error().to_string();
          auto body = co_await response->read_all();
          if (!body) co_return body.error().to_string();
          // The server echoes the target in X-Target, so a reply paired with the wrong request
          // shows up here.
          if (response->header("X-Target") != target) co_return "answer for another request";
          if (body->size() != 100 * 1024 || first_mismatch(*body, 0)) co_return "bad body";
          co_return "";
        },
        asio::use_future));
  }
  // get() waits for each coroutine; an empty string means its request succeeded.
  for (auto& result : results) EXPECT_EQ(result.get(), "");
  const int opened = server.accepted_connections();
  // At most one connection per concurrent request.
  EXPECT_LE(opened, kParallel);

  for (int i = 0; i < kParallel; ++i) ASSERT_TRUE(get(server.base_url() + "/again"));
  // Sixteen sequential GETs open no connection beyond those the concurrent requests left in the
  // pool.
  EXPECT_EQ(server.accepted_connections(), opened);
}

TEST(ClientLifetime, ClientMayOutliveItsRuntime) {
  TestServer server([](const ReceivedRequest&, int) { return text_reply("ok"); });
  std::unique_ptr<HttpClient> client;
  {
    ClientRuntime runtime;
    // The client takes its executor from a runtime that is destroyed before the client.
    client = std::make_unique<HttpClient>(runtime.executor());
    auto fetched = runtime.run(fetch(*client, Request(Method::Get, server.base_url() + "/")));
    ASSERT_TRUE(fetched);
  }
  client.reset();  // the pooled connection was closed with the runtime, not now
}

}  // namespace
}  // namespace vorn::http
