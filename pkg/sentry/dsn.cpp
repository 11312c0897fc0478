#include "pkg/sentry/dsn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qel::sentry {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Checks the optional ":port" of host[:port]; IPv6 literals come in brackets.
common::Status CheckHost(std::string_view host) {
  if (host.empty()) return common::Failf("invalid DSN: missing host");
  std::string_view rest = host;
  if (host.front() == '[') {
    auto close = host.find(']');
    // close == 1 is "[]", a bracket pair with nothing inside.
    if (close == std::string_view::npos || close == 1) return common::Failf("invalid DSN: bad host");
    rest = host.substr(close + 1);
    // A bracketed host with nothing after "]" has no port, which is allowed.
    if (rest.empty()) return {};
    if (rest.front() != ':') return common::Failf("invalid DSN: bad host");
  } else {
    auto colon = host.find(':');
    if (colon == std::string_view::npos) return {};
    // ":8080" alone has a port but no host name.
    if (colon == 0) return common::Failf("invalid DSN: missing host");
    rest = host.substr(colon);
  }
  // rest starts with ':', so dropping one character leaves the port digits. "host:" leaves "",
  // which AllDigits rejects.
  std::string_view port = rest.substr(1);
  // The digit and length checks short-circuit before stoi, so stoi only ever sees at most five
  // digits and cannot throw. 1 to 65535 passes; 0 and 65536 fail.
  if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
      std::stoi(std::string(port)) > 65535)
    return common::Failf("invalid DSN: bad port \"{}\"", port);
  return {};
}

}  // namespace

common::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return common::Failf("invalid DSN: missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https")
    return common::Failf("invalid DSN: unsupported scheme \"{}\"", d.scheme);
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return common::Failf("invalid DSN: query or fragment not allowed");

  // The authority ends at the first '/'; the key part ends at its last '@'.
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view pathPart = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' is taken, so an '@' inside the key part stays in the key.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return common::Failf("invalid DSN: missing public key");
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  d.publicKey = std::string(userinfo.substr(0, colon));
  // Without ':' there is no secret, and secretKey stays empty.
  if (colon != std::string_view::npos) d.secretKey = std::string(userinfo.substr(colon + 1));
  if (d.publicKey.empty()) return common::Failf("invalid DSN: missing public key");
  d.host = std::string(authority.substr(at + 1));
  QEL_TRY_VOID(CheckHost(d.host));

  // The last path element is the project ID; what precedes it is the prefix.
  auto last = pathPart.rfind('/');
  if (last == std::string_view::npos || last + 1 == pathPart.size())
    return common::Failf("invalid DSN: missing project ID");
  d.projectId = std::string(pathPart.substr(last + 1));
  d.path = std::string(pathPart.substr(0, last));
  return d;
}

std::string Dsn::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, projectId);
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey);
  // sentry_secret is added only when the DSN had a secret.
  if (!secretKey.empty()) h += fmt::format(", sentry_secret={}", secretKey);
  return h;
}

}  // namespace qel::sentry
