/*
 * Sets up process-wide reporting and forwards the public calls to CurrentHub. InitWith records the
 * enabled flag, then stops early for a disabled-domain host name. Otherwise it looks up the host's
 * IP, initializes curl once and builds a client whose release is the full version, whose
 * environment is "dev" by default, and whose hook tags every event with the IP. It then replaces
 * any bound client and registers, once, the close at exit. The public calls catch what they can,
 * so reporting failures do not reach callers. g_enabled gates the scope tags, the exit flush and
 * crash capture; captures themselves depend only on whether a client is bound.
 */
#include "pkg/sentry/sentry.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "pkg/helpers/helpers.hpp"
#include "pkg/log/log.hpp"
#include "pkg/sentry/client.hpp"
#include "pkg/sentry/hub.hpp"
#include "pkg/sentry/internal.hpp"
#include "pkg/sentry/local_ip.hpp"
#include "pkg/version/version.hpp"

namespace qel::sentry {
namespace {

// Set from the configuration before the host and client checks, so it can be true while no client
// is bound.
std::atomic<bool> g_enabled{false};
std::once_flag g_curlInit;
std::once_flag g_atExit;

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Backslash before every character that is not a letter, digit or '_'.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 are left unescaped, so multi-byte UTF-8 stays intact. For example,
    // "a.b-c" becomes "a\.b\-c".
    if (!std::isalnum(u) && c != '_' && u < 0x80) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// At exit the sender is stopped before the libraries it uses are torn down.
void StopAtExit() {
  if (auto c = CurrentHub().GetClient()) c->Close();
}

// Type name and text of the exception being handled.
std::pair<std::string, std::string> DescribeCurrentException(const std::exception_ptr& ex) {
  std::string type = "unknown";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter; when demangling
    // fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status),
                                                std::free);
    type = (status == 0 && name) ? name.get() : ti->name();
  }
  std::string what;
  try {
    // Rethrowing is the only way to reach the object and read its text.
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s ? s : "";
  } catch (...) {
    what = "unknown exception";
  }
  return {type, what};
}

}  // namespace

namespace detail {

// The "\." before the domain means only names with a label in front of it match, not the bare
// domain.
std::string DisabledHostPattern() { return "^.*\\." + QuoteMeta(kDisabledDomain) + "$"; }

void InitWith(const InitParams& p) {
  auto logger = log::Instance();
  try {
    g_enabled = p.enabled;
    if (!p.enabled) {
      logger.Debug("sentry disabled");
      return;
    }
    std::string host = p.hostname ? *p.hostname : Hostname();
    if (helpers::StringMatch(DisabledHostPattern(), host)) {
      logger.Debug(fmt::format("sentry disabled for hosts of domain {}", kDisabledDomain),
                   {log::String("hostname", host)});
      return;
    }
    std::string ip;
    auto addr = p.localIP ? p.localIP() : getLocalIP();
    if (addr) {
      ip = *addr;
    } else {
      // A failed lookup is only logged; the client is still built, and events carry an empty
      // ip_address tag.
      logger.Error("failed to get IP address", {log::Err(addr.error())});
    }

    // curl is set up once per process, before any transport exists.
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ClientOptions o;
    o.dsn = p.dsn;
    o.debug = p.debug;
    o.serverName = host;
    o.release = version::Full();
    o.environment = p.environment.empty() ? "dev" : p.environment;
    // The hook runs after tags are merged, so this ip_address overrides any tag of that name from
    // the event or the scope.
    o.beforeSend = [ip](Event& ev) { ev.tags["ip_address"] = ip; };
    o.transport = p.transport;
    auto client = Client::New(std::move(o));
    if (!client) {
      logger.Error("failed to initialize sentry", {log::Err(client.error())});
      return;
    }
    // A replaced client is closed so that its sender stops.
    if (auto old = CurrentHub().GetClient()) old->Close();
    CurrentHub().BindClient(*client);
    // Registered once, however often InitWith runs.
    std::call_once(g_atExit, [] { std::atexit(StopAtExit); });
  } catch (const std::exception& e) {
    logger.Error("failed to initialize sentry", {log::Err(common::Error::New(e.what()))});
  }
}

void Reset() {
  if (auto c = CurrentHub().GetClient()) c->Close();
  CurrentHub().BindClient(nullptr);
  CurrentHub().ClearTags();
  g_enabled = false;
}

bool CaptureExceptionAndFlush(const common::Error& err, milliseconds timeout) {
  CurrentHub().CaptureException(err);
  return sentry::Flush(timeout);
}

void ListenAndFlush(const common::Context& ctx, milliseconds timeout) {
  ctx.Wait();
  // The flag is read after the wait, so its value at shutdown decides.
  if (!g_enabled) return;
  try {
    log::Instance().With({log::String("component", "sentry")}).Info("flushing all messages before exit");
  } catch (...) {
  }
  sentry::Flush(timeout);
}

void CapturePanicAndRethrow(milliseconds first, milliseconds second) {
  std::exception_ptr ex = std::current_exception();
  if (!ex) std::terminate();  // called outside a handler: nothing to re-raise
  if (g_enabled) {
    try {
      auto [type, what] = DescribeCurrentException(ex);
      CurrentHub().CaptureEvent(NewCrashEvent(std::move(type), std::move(what)));
      // The first flush result is logged; the second flush gives the sender more time, and its
      // result is not used.
      bool flushed = CurrentHub().Flush(first);
      log::Instance().Info("flush panic to sentry", {log::Bool("flush", flushed)});
      CurrentHub().Flush(second);
    } catch (...) {
      // The report is lost; the original exception still goes on below.
    }
  }
  // Both paths end here, which keeps the noreturn promise.
  std::rethrow_exception(ex);
}

}  // namespace detail

void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment) {
  detail::InitParams p;
  p.enabled = enabled;
  p.dsn = dsn;
  p.debug = debug;
  p.environment = environment;
  detail::InitWith(p);
}

void ConfigureScope(const std::map<std::string, std::string>& tags) {
  // Tags set while reporting is off are not kept for later.
  if (!g_enabled) return;
  try {
    CurrentHub().SetTags(tags);
  } catch (...) {
  }
}

void LogErrorAndCaptureException(const common::Error& err) {
  try {
    log::Instance().Error("error", {log::Err(err)});
  } catch (...) {
  }
  // The report goes ahead even when logging throws.
  CurrentHub().CaptureException(err);
}

void CaptureException(const common::Error& err) { CurrentHub().CaptureException(err); }

void CaptureMessage(const std::string& text, const std::string& level) {
  CurrentHub().CaptureMessage(text, ParseLevel(level));
}

void CaptureExceptionAndFlush(const common::Error& err) {
  detail::CaptureExceptionAndFlush(err, detail::kCaptureFlushTimeout);
}

bool Flush(std::chrono::milliseconds timeout) {
  try {
    return CurrentHub().Flush(timeout);
  } catch (...) {
    return false;
  }
}

void ListenAndFlush(const common::Context& ctx) { detail::ListenAndFlush(ctx, detail::kExitFlushTimeout); }

void CapturePanicAndRethrow() {
  detail::CapturePanicAndRethrow(detail::kPanicFlushTimeout, detail::kPanicExtraFlushTimeout);
}

bool Enabled() { return g_enabled; }

}  // namespace qel::sentry
