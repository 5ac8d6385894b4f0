// Fault injection: what the emulator does instead of (or on top of) the normal answer to one
// request, and gates that hold requests until a test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/route.hpp"

namespace vorn::emulator {

// Holds the requests that reach it until open() is called; stays open afterwards.
class Gate {
 public:
  void open();
  bool is_open() const;
  // Requests that have reached the gate so far (held now or released).
  std::size_t arrived() const;
  // Blocks until `count` requests have arrived; false if `limit` passes first. The limit only
  // keeps a broken test from hanging; tests must not depend on timing.
  bool wait_arrived(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Server side: true when already open; otherwise counts the arrival and runs `resume` once
  // the gate opens (on the opening thread, so it must only post work).
  bool arrive(std::function<void()> resume);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrivals_;
  bool open_ = false;
  std::size_t arrived_ = 0;
  std::vector<std::function<void()>> waiters_;
};

struct ScriptedResponse {
  unsigned status = 200;
  std::string body;
  std::vector<Header> headers;  // Content-Length is set from the body
};

// How a blob GET's body departs from the requested range.
enum class BodyShape {
  normal,
  whole_200,  // status 200 with the whole object, as a server that ignores Range
  short_by,   // `amount` bytes fewer than the range (Content-Length agrees)
  long_by,    // `amount` bytes more than the range (Content-Length agrees)
  cut_after,  // full Content-Length, but the connection closes after `amount` body bytes
  // A 206 for another range of the same length, `amount` bytes further on (wrapping round the
  // object's end, and cut there), with a Content-Range that names it, as a cache answering a
  // neighbouring request would.
  other_range,
};

struct Fault {
  // Hold the request here until the gate opens, then go on with the rest of the fault.
  std::shared_ptr<Gate> gate;
  // Handle the request (the tree changes) and hold its answer here until the gate opens: a
  // change the store has made while the client is still waiting to hear of it. Not for blob
  // GETs.
  std::shared_ptr<Gate> answer_gate;
  // Blob GETs: send the response head first and hold before the body.
  bool hold_before_body = false;
  // Handle the request normally (the tree changes) but then answer `response` or `drop` instead
  // (not for blob GETs, whose faults are the body shapes below).
  bool apply = false;
  // Answer this instead of the normal answer.
  std::optional<ScriptedResponse> response;
  // Close the connection without answering.
  bool drop = false;
  // Blob GETs.
  BodyShape body_shape = BodyShape::normal;
  std::uint64_t amount = 0;
  // Part PUTs: store the part but answer without the ETag header.
  bool omit_etag = false;
  // Answer as usual, keep-alive included, and then close the connection as soon as the
  // client's next request on it has arrived, without answering or counting that request: a
  // server's close that crosses the client's next request, which no look at the idle
  // connection can foresee.
  bool close_after_answer = false;

  static Fault status(unsigned status, std::string body = {}, std::vector<Header> headers = {});
  static Fault drop_connection();
  static Fault stall(std::shared_ptr<Gate> gate);
  static Fault stall_answer(std::shared_ptr<Gate> gate);
  static Fault blob(BodyShape shape, std::uint64_t amount = 0);
  static Fault no_etag();
  static Fault closing_after_answer();
};

}  // namespace vorn::emulator
