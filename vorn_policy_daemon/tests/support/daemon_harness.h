#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "service/config.h"
#include "test_support.h"

namespace vorn_policy::testing {

// Every packet of one answer as a client reads them.
struct DaemonAnswer {
  std::vector<std::string> packets;  // as received, the final last
  base::Json final;
  std::vector<base::Json> progress;  // `data` of each progress packet, in order
};

// The whole daemon (logging, store, monitor scheduler, socket server) running
// in this process on temporary paths, served on its own thread.
class InProcessDaemon {
 public:
  // `resources_dir` empty: <tmp>/resources (not created).
  explicit InProcessDaemon(std::filesystem::path resources_dir = {});
  ~InProcessDaemon();
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  const service::DaemonConfig& config() const { return config_; }
  const std::filesystem::path& root() const { return tmp_.path(); }

  // Sends one packet and returns every packet of the answer, in order.
  std::vector<std::string> Exchange(std::string_view packet) const;
  // Sends one request and returns the final packet parsed (the last packet).
  base::Json Request(std::string_view module, std::string_view action,
                     const base::Json& data = base::Json::object()) const;
  // Sends `request` and splits its answer; every packet must carry the
  // request's id, each one before the last must be a progress packet and the
  // last a final (the test fails otherwise).
  DaemonAnswer Call(const base::Json& request) const;

 private:
  TempDir tmp_;
  service::DaemonConfig config_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
  int exit_status_ = 0;
};

// Connects to a seqpacket socket, sends one packet and reads every packet
// until the daemon closes the connection.
std::vector<std::string> SeqpacketExchange(const std::filesystem::path& socket_path, std::string_view packet);

}  // namespace vorn_policy::testing
