// The process-wide reporting hub: the bound client (absent while reporting is
// off) and one scope of tags. A copy shares the client and starts with a copy
// of the tags, so concurrent reporters keep their scopes apart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/error.hpp"
#include "pkg/sentry/client.hpp"
#include "pkg/sentry/event.hpp"

namespace qel::sentry {

class Hub {
 public:
  Hub() = default;
  Hub(const Hub& other);
  Hub& operator=(const Hub&) = delete;

  // A copy sharing the client, with a copy of the current tags.
  Hub Clone() const { return Hub(*this); }

  std::shared_ptr<Client> GetClient() const;
  void BindClient(std::shared_ptr<Client> c);

  void SetTags(const Tags& tags);
  void SetTag(const std::string& key, const std::string& value);
  Tags GetTags() const;
  void ClearTags();

  // Each returns the event ID, or "" when nothing was queued. Never throw.
  std::string CaptureException(const common::Error& err);
  std::string CaptureMessage(const std::string& text, Level level);
  std::string CaptureEvent(Event ev);
  // True when everything was delivered within `timeout` (at once without a client).
  bool Flush(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;  // guarded by mu_
  Tags tags_;                       // guarded by mu_
};

// The hub of the whole process; it lives until the process ends.
Hub& CurrentHub();

}  // namespace qel::sentry
