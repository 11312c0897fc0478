/*
 * Sends envelopes over HTTP from one worker thread. Send checks size, rate limit and queue room
 * under the mutex and queues the item. Run pops items one at a time and hands each to Deliver,
 * which posts it with a reused curl handle and turns a 429's Retry-After into a deadline that Send
 * and Run both consult. Flush waits on drained_ and, on timeout, raises abort_, which the progress
 * callback turns into an aborted transfer. Close stops the worker, drops queued items and joins
 * the thread once.
 */
#include "pkg/sentry/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace qel::sentry {
namespace {

using namespace std::chrono_literals;

// Used when a 429 carries no usable Retry-After.
constexpr std::chrono::seconds kDefaultRetryAfter = 60s;
// Keeps a hostile Retry-After from overflowing the clock arithmetic.
constexpr std::chrono::seconds kMaxRetryAfter = 24h;

// Filled by the header and body callbacks during one transfer, then read by Deliver after
// curl_easy_perform returns.
struct Response {
  std::string retryAfter;
  std::string body;  // the start of it, for debug lines
};

// curl passes one header line per call, trailing CRLF included. The name is matched
// case-insensitively by lowering each incoming byte against the lowercase kName, and the value is
// trimmed, so "Retry-After:  120\r\n" stores "120".
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  // A line no longer than the name has no value, and the check also keeps std::equal inside line.
  if (line.size() > kName.size()) {
    bool match = std::equal(kName.begin(), kName.end(), line.begin(),
                            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      r->retryAfter = std::string(v);
    }
  }
  // Returning the full byte count tells curl the data was taken; any other count would abort the
  // transfer.
  return size * n;
}

// Keeps only the first 512 bytes but reports every byte consumed, so the transfer goes on. With
// chunks of 400 and 300 bytes it appends 400, then min(300, 112) = 112.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  if (r->body.size() < 512) r->body.append(data, std::min<size_t>(size * n, 512 - r->body.size()));
  return size * n;
}

// Retry-After is either delta seconds or an HTTP date.
std::chrono::seconds ParseRetryAfter(const std::string& v) {
  if (v.empty()) return kDefaultRetryAfter;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // A number too large for int64 is treated as the longest wait.
  if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
  // Anything that is not wholly a decimal number is tried as an HTTP date, and the wait is its
  // distance from now. A date ten seconds ahead gives 10 s.
  if (ec != std::errc() || end != v.data() + v.size()) {
    time_t when = curl_getdate(v.c_str(), nullptr);
    if (when < 0) return kDefaultRetryAfter;
    secs = static_cast<int64_t>(when) - static_cast<int64_t>(std::time(nullptr));
  }
  // Negative numbers and past dates clamp to zero, and large values clamp to 24 h.
  return std::clamp(std::chrono::seconds(secs), 0s, kMaxRetryAfter);
}

}  // namespace

Transport::Transport(Dsn dsn, std::string clientName, TransportOptions opts)
    : dsn_(std::move(dsn)),
      url_(dsn_.EnvelopeURL()),
      authHeader_(dsn_.AuthHeader(clientName)),
      userAgent_(std::move(clientName)),
      opts_(std::move(opts)) {
  // Started last, after every member that Run reads has been initialised.
  worker_ = std::thread([this] { Run(); });
}

Transport::~Transport() { Close(); }

void Transport::Debug(std::string_view text) const {
  if (opts_.debug) opts_.debug(text);
}

bool Transport::Send(const std::string& eventId, std::string envelope) {
  // Checked before locking, since the size needs no shared state.
  if (envelope.size() > kMaxEnvelopeSize) {
    Debug(fmt::format("dropping event {}: {} bytes is over the size limit", eventId, envelope.size()));
    return false;
  }
  std::unique_lock lk(mu_);
  if (stop_) return false;
  // In each drop path the lock is released before Debug, so the user's callback never runs under
  // mu_.
  if (RateLimitedLocked(Clock::now())) {
    lk.unlock();
    Debug(fmt::format("dropping event {}: rate limited", eventId));
    return false;
  }
  if (queue_.size() >= opts_.queueCapacity) {
    lk.unlock();
    Debug(fmt::format("dropping event {}: send queue is full", eventId));
    return false;
  }
  queue_.push_back({eventId, std::move(envelope)});
  work_.notify_one();
  return true;
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // busy_ is set under the same lock that pops an item, so an item that is popped but not yet
  // delivered still keeps Flush waiting.
  bool done = drained_.wait_for(lk, timeout, [&] { return (queue_.empty() || stop_) && !busy_; });
  // OnProgress sees the flag and ends the stuck transfer. Run clears it before the next item.
  if (!done && busy_) abort_ = true;
  return done && queue_.empty();
}

void Transport::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Queued items are discarded, not sent. abort_ ends a running transfer so the join need not
    // wait out the request timeout.
    queue_.clear();
    abort_ = true;
  }
  work_.notify_all();
  // Repeated Close calls, including the one in the destructor, join only once.
  std::call_once(joined_, [this] {
    if (worker_.joinable()) worker_.join();
  });
}

void Transport::Run() {
  CURL* curl = curl_easy_init();
  // Without a handle the loop still runs and drops each item, so Flush and Close keep working.
  if (!curl) Debug("cannot create a curl handle; events will be dropped");
  for (;;) {
    Item item;
    {
      std::unique_lock lk(mu_);
      work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Checked again at dequeue, because a 429 may have arrived after Send accepted the item.
      if (RateLimitedLocked(Clock::now()) || !curl) {
        lk.unlock();
        Debug(fmt::format("dropping event {}: rate limited", item.eventId));
        drained_.notify_all();
        continue;
      }
      busy_ = true;
      // Clears an abort that an earlier Flush timeout may have raised after its transfer had
      // already ended.
      abort_ = false;
    }
    // An exception leaving the thread function would call std::terminate. Catching it here also
    // lets busy_ still be cleared.
    try {
      Deliver(curl, item);
    } catch (...) {
      // Only allocation can fail in there; the event is lost, the sender lives on.
    }
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    drained_.notify_all();
  }
  if (curl) curl_easy_cleanup(curl);
  // Wakes any Flush still waiting after the worker has exited.
  drained_.notify_all();
}

int Transport::OnProgress(void* self, long long, long long, long long, long long) {
  // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. abort_ is atomic because it
  // is read here without mu_.
  return static_cast<Transport*>(self)->abort_.load() ? 1 : 0;
}

void Transport::Deliver(void* handle, const Item& item) {
  CURL* curl = static_cast<CURL*>(handle);
  // Clears the previous item's options while keeping the handle's connections for reuse.
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + authHeader_).c_str());
  headers = curl_slist_append(headers, "Expect:");  // the receiver need not speak 100-continue
  Response resp;
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy this buffer, so item.envelope must stay alive until curl_easy_perform
  // returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(item.envelope.size()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // An empty proxy string makes curl ignore proxy environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Stops curl from using signals for timeouts, which matters in a multithreaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.requestTimeout.count()));
  // Progress callbacks are off by default; turning them on is what lets abort_ take effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transport::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp);

  Debug(fmt::format("sending event {} to {}://{}{} project {}", item.eventId, dsn_.scheme, dsn_.host,
                    dsn_.path, dsn_.projectId));
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed only after perform, because curl reads the list during the transfer.
  curl_slist_free_all(headers);

  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    Debug(fmt::format("event {} given up: flush time limit reached", item.eventId));
  } else if (rc != CURLE_OK) {
    Debug(fmt::format("event {} not sent: {}", item.eventId, curl_easy_strerror(rc)));
  } else if (status == 429) {
    auto wait = ParseRetryAfter(resp.retryAfter);
    {
      std::lock_guard lk(mu_);
      // max keeps an earlier, longer block from being shortened by a later, shorter one.
      rateLimitedUntil_ = std::max(rateLimitedUntil_, Clock::now() + wait);
    }
    Debug(fmt::format("event {} rate limited: nothing is sent for {} s", item.eventId, wait.count()));
  } else if (status < 200 || status >= 300) {
    Debug(fmt::format("event {} rejected with status {}: {}", item.eventId, status, resp.body));
  } else {
    Debug(fmt::format("event {} sent: {}", item.eventId, resp.body));
  }
}

}  // namespace qel::sentry
