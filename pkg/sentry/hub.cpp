/*
 * Keeps the bound client and a tag scope behind one mutex. Every capture takes a snapshot of both
 * under the lock and then calls the client outside it, so a slow send never holds the mutex.
 * Copies share the client and own their tags.
 */
#include "pkg/sentry/hub.hpp"

namespace qel::sentry {

// The mutex cannot be copied; the new hub gets a fresh one while the source is locked for the
// read.
Hub::Hub(const Hub& other) {
  std::lock_guard lk(other.mu_);
  client_ = other.client_;
  tags_ = other.tags_;
}

std::shared_ptr<Client> Hub::GetClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> c) {
  std::lock_guard lk(mu_);
  client_ = std::move(c);
}

void Hub::SetTags(const Tags& tags) {
  std::lock_guard lk(mu_);
  // A merge: the given keys are overwritten and other keys are kept.
  for (const auto& [k, v] : tags) tags_[k] = v;
}

void Hub::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  tags_[key] = value;
}

Tags Hub::GetTags() const {
  std::lock_guard lk(mu_);
  return tags_;
}

void Hub::ClearTags() {
  std::lock_guard lk(mu_);
  tags_.clear();
}

std::string Hub::CaptureEvent(Event ev) {
  try {
    std::shared_ptr<Client> client;
    Tags tags;
    {
      std::lock_guard lk(mu_);
      if (!client_) return "";
      client = client_;
      tags = tags_;
    }
    // Called after the lock is released, on the snapshot, so a concurrent BindClient or SetTag
    // does not affect this event.
    return client->CaptureEvent(std::move(ev), tags);
  } catch (...) {
    return "";  // a report that cannot be built is lost, never the caller's problem
  }
}

std::string Hub::CaptureException(const common::Error& err) {
  // The early check skips building an event when nothing is bound; CaptureEvent checks again under
  // the lock in case the client goes away in between.
  if (!GetClient()) return "";
  try {
    return CaptureEvent(NewErrorEvent(err));
  } catch (...) {
    return "";
  }
}

std::string Hub::CaptureMessage(const std::string& text, Level level) {
  if (!GetClient()) return "";
  try {
    return CaptureEvent(NewMessageEvent(text, level));
  } catch (...) {
    return "";
  }
}

bool Hub::Flush(std::chrono::milliseconds timeout) {
  auto client = GetClient();
  if (!client) return true;
  // Called outside the lock, so a long flush does not block other hub calls.
  return client->Flush(timeout);
}

Hub& CurrentHub() {
  // Never destroyed: reports from other threads may still come while the
  // process exits.
  static Hub* hub = new Hub;
  return *hub;
}

}  // namespace qel::sentry
