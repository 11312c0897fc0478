// The client key URL of the error-tracking service:
// {scheme}://{public_key}[:{secret}]@{host}{path}/{project_id}
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result.hpp"

namespace qel::sentry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;  // empty when the DSN has none
  std::string host;       // host name, with ":port" when one was given
  std::string path;       // prefix before the project ID, "" or "/a/b"
  std::string projectId;

  // {scheme}://{host}{path}/api/{project_id}/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value for a client named `client`.
  std::string AuthHeader(std::string_view client) const;
};

common::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace qel::sentry
