// How the emulated subscription endpoint departs from a well-behaved server during the
// upgrade and the connection_init handshake, for the client's failure paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn::emulator {

struct ScriptedFrame {
  enum class Kind { text, binary, close, drop };
  Kind kind = Kind::text;
  std::string data;
  // A message goes out in frames of this many bytes (the last one shorter); 0 leaves the
  // framing to the WebSocket library.
  std::size_t frame_bytes = 0;

  static ScriptedFrame text(std::string d, std::size_t frame_bytes = 0) {
    return {Kind::text, std::move(d), frame_bytes};
  }
  static ScriptedFrame binary(std::string d, std::size_t frame_bytes = 0) {
    return {Kind::binary, std::move(d), frame_bytes};
  }
  static ScriptedFrame close() { return {Kind::close, {}}; }
  // Closes the TCP connection without a close frame.
  static ScriptedFrame drop() { return {Kind::drop, {}}; }
};

struct SubscriptionHandshake {
  // Answer the upgrade request with this HTTP status instead of switching protocols.
  std::optional<unsigned> refuse_status;
  // Switch protocols without naming the subprotocol.
  bool omit_subprotocol = false;
  // Sent after the client's connection_init, before the acknowledgement.
  std::vector<ScriptedFrame> before_ack;
  bool send_ack = true;
  // The acknowledgement in a Binary message, with a payload.
  bool ack_binary_with_payload = false;
};

}  // namespace vorn::emulator
