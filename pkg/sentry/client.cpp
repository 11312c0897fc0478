/*
 * Builds the reporting client and passes events to its transport. New fills an empty DSN from the
 * SENTRY_DSN environment variable. With no DSN at all, the client has no transport: CaptureEvent
 * returns "" and Flush returns true at once. Otherwise the DSN is parsed and a Transport is made
 * with the user agent "qel-node/<version>". CaptureEvent fills in the client's defaults and the
 * scope tags, runs the before-send hook, wraps the event in an envelope and hands it to the
 * transport.
 */
#include "pkg/sentry/client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "pkg/version/version.hpp"

namespace qel::sentry {
namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the offsets. The local time is read with
// localtime_r, so concurrent callers do not share a buffer.
void WriteDebugLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("[Sentry] {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  // One write per line so that lines from several threads do not interleave.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

common::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  if (opts.dsn.empty()) {
    const char* env = std::getenv("SENTRY_DSN");
    if (env) opts.dsn = env;
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  if (c->opts_.dsn.empty()) {
    c->Debug("no DSN given: events will not be sent");
    return c;
  }
  auto dsn = ParseDsn(c->opts_.dsn);
  if (!dsn) return common::Fail(dsn.error());
  TransportOptions topts = c->opts_.transport;
  // The stderr sink is installed only with debug on; otherwise the sink given in the transport
  // options is kept.
  if (c->opts_.debug) topts.debug = WriteDebugLine;
  c->transport_ =
      std::make_unique<Transport>(*dsn, fmt::format("qel-node/{}", version::Version()), std::move(topts));
  c->Debug(fmt::format("client ready: {}://{}{} project {}, release \"{}\", environment \"{}\"", dsn->scheme,
                       dsn->host, dsn->path, dsn->projectId, c->opts_.release, c->opts_.environment));
  return c;
}

void Client::Debug(std::string_view text) const {
  if (opts_.debug) WriteDebugLine(text);
}

std::string Client::CaptureEvent(Event ev, const Tags& scopeTags) {
  if (!transport_) return "";
  if (ev.serverName.empty()) ev.serverName = opts_.serverName;
  if (ev.release.empty()) ev.release = opts_.release;
  if (ev.environment.empty()) ev.environment = opts_.environment;
  // emplace leaves existing keys alone, so a tag the event already has beats the scope tag of the
  // same key.
  for (const auto& [k, v] : scopeTags) ev.tags.emplace(k, v);
  // The hook runs after the merge, so it sees and can overwrite every tag, scope ones included.
  if (opts_.beforeSend) opts_.beforeSend(ev);
  std::string id = ev.eventId;
  // A send that is refused counts as dropped and yields "", the same as having no transport.
  if (!transport_->Send(id, BuildEnvelope(ev, std::chrono::system_clock::now()))) return "";
  return id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  if (!transport_) return true;
  return transport_->Flush(timeout);
}

void Client::Close() {
  if (transport_) transport_->Close();
}

}  // namespace qel::sentry
