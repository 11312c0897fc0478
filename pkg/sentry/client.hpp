// The error-reporting client: the settings every event gets (server name,
// release, environment), the before-send hook, and the transport behind them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/result.hpp"
#include "pkg/sentry/event.hpp"
#include "pkg/sentry/transport.hpp"

namespace qel::sentry {

struct ClientOptions {
  std::string dsn;     // empty: taken from SENTRY_DSN; empty there too: nothing is sent
  bool debug = false;  // debug lines on standard error
  std::string serverName;
  std::string release;
  std::string environment;
  std::function<void(Event&)> beforeSend;
  TransportOptions transport;  // its debug sink is set by the client
};

class Client {
 public:
  // Fails on a DSN that does not parse.
  static common::Result<std::shared_ptr<Client>> New(ClientOptions opts);

  // Completes the event with the client's settings and `scopeTags` (the
  // event's own tags win), runs the before-send hook and queues it. Returns
  // the event ID, or "" when the event was dropped.
  std::string CaptureEvent(Event ev, const Tags& scopeTags);
  // True when everything queued was delivered within `timeout`.
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the sender for good; later events are dropped.
  void Close();

  // Writes one "[Sentry] " line to standard error when debug is on.
  void Debug(std::string_view text) const;

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  ClientOptions opts_;
  std::unique_ptr<Transport> transport_;  // absent without a DSN
};

}  // namespace qel::sentry
