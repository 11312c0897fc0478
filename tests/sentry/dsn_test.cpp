#include "pkg/sentry/dsn.hpp"

#include <gtest/gtest.h>

namespace qel::sentry {
namespace {

TEST(Dsn, ParsesGoodDsnsIntoEndpointAndAuth) {
  struct Case {
    std::string dsn, url, auth;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/12", "https://o1.ingest.example.com/api/12/envelope/",
       "Sentry sentry_version=7, sentry_client=qel-node/1.2, sentry_key=abc123"},
      {"http://pub:sec@127.0.0.1:9000/prefix/sub/7", "http://127.0.0.1:9000/prefix/sub/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=qel-node/1.2, sentry_key=pub, sentry_secret=sec"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/",
       "Sentry sentry_version=7, sentry_client=qel-node/1.2, sentry_key=k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->AuthHeader("qel-node/1.2"), c.auth);
  }
}

TEST(Dsn, RejectsBadDsnsWithTheReason) {
  struct Case {
    std::string dsn, err;
  };
  const Case cases[] = {
      {"", "invalid DSN: missing scheme"},
      {"pub@host/1", "invalid DSN: missing scheme"},
      {"ftp://pub@host/1", "invalid DSN: unsupported scheme \"ftp\""},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://@host/1", "invalid DSN: missing public key"},
      {"https://:secret@host/1", "invalid DSN: missing public key"},
      {"https://pub@host", "invalid DSN: missing project ID"},
      {"https://pub@host/", "invalid DSN: missing project ID"},
      {"https://pub@host/prefix/", "invalid DSN: missing project ID"},
      {"https://pub@/1", "invalid DSN: missing host"},
      {"https://pub@:9000/1", "invalid DSN: missing host"},
      {"https://pub@host:99999/1", "invalid DSN: bad port \"99999\""},
      {"https://pub@host:x/1", "invalid DSN: bad port \"x\""},
      {"https://pub@host/1?x=y", "invalid DSN: query or fragment not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace qel::sentry
