#pragma once

// A fake seqpacket daemon that records request packets and replays canned
// answers, and the packets the real daemon writes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.h"

namespace vorn_cli::testing {

// Packets as the daemon writes them.
std::string final_packet(bool ok, const std::string& code, const std::string& message,
                         const JsonObject& data = JsonObject::object(), const std::string& id = "req");
std::string progress_packet(const std::string& stage, const std::string& policy_id, const std::string& status,
                            const std::string& message, const std::string& id = "req");

// Leaves a socket file at `path` that nobody listens on, as a daemon that
// crashed does.
void make_stale_socket(const std::filesystem::path& path);

struct FakeReply {
  FakeReply() = default;
  FakeReply(std::vector<std::string> reply_packets) : packets(std::move(reply_packets)) {}
  std::vector<std::string> packets;  // sent in order, then the connection is closed
  std::chrono::milliseconds delay{0};  // before the first packet
  // Keeps sending the first packet at this interval until the client leaves.
  std::optional<std::chrono::milliseconds> repeat_first;
};

// Serves a seqpacket socket on its own thread, one connection at a time:
// records each request packet and answers with the next queued reply (the
// last one again once the queue is used up; an ok final with empty data
// when nothing was queued).
class FakeDaemon {
 public:
  explicit FakeDaemon(std::filesystem::path socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void add_reply(FakeReply reply);
  // From now on each request is answered with what `respond` makes of it
  // (a daemon that reads its requests), and the queue is not used.
  void set_responder(std::function<FakeReply(const JsonObject& request)> respond);
  void add_final(bool ok, const std::string& code, const JsonObject& data = JsonObject::object(),
                 const std::string& message = "message");
  std::vector<std::string> requests() const;
  // The requests decoded.
  std::vector<JsonObject> request_objects() const;
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  struct State;
  std::filesystem::path socket_path_;
  std::unique_ptr<State> state_;
};

}  // namespace vorn_cli::testing
