/*
 * Tests Render, which prints a QelNodeConfig on one line as nested braces of Name:value pairs in a
 * fixed section order. Durations use the FormatDuration form, lists print space-separated inside
 * brackets, and set secrets show as kSecretMask.
 */
#include "pkg/config/render.hpp"

#include <gtest/gtest.h>

namespace qel::config {
namespace {

// Every section appears even at its defaults: unset durations print 0s, and empty strings print
// nothing after the colon.
TEST(Render, ShowsEverySectionAndMasksSecrets) {
  QelNodeConfig cfg;
  cfg.Server.Address = "127.0.0.1:8080";
  cfg.Server.Token = "tok-123";
  cfg.Server.ReadTimeout = std::chrono::seconds(30);
  cfg.Logger.OutputPaths = {"stdout", "/var/log/n.log"};
  cfg.Cleaner.HardQuotaGb = 10;
  cfg.Cleaner.SoftQuotaGb = 8.5f;
  cfg.Cleaner.Interval = std::chrono::minutes(90);
  cfg.Saver.AddressHashKey = "0123456789abcdef0123456789abcdef01234567";
  cfg.Sentry.Enabled = true;
  EXPECT_EQ(Render(cfg),
            "{Server:{Address:127.0.0.1:8080 Token:**** Insecure:false ReadTimeout:30s WriteTimeout:0s} "
            "Logger:{Level: AddCaller:false OutputPaths:[stdout /var/log/n.log]} "
            "Cleaner:{RootDir: HardQuotaGb:10 SoftQuotaGb:8.5 Interval:1h30m0s} "
            "Crypter:{PublicKey:} "
            "Saver:{RootDir: IndexFileName: DisableWAL:false AddressHashKey:****} "
            "Connector:{RegistryEndpoint: Insecure:false TTL:0s} "
            "Synchronizer:{RegistryEndpoint: RootDir: Interval:0s SkipVerify:false KUVOFile: StorageIDFile:} "
            "Sentry:{Enabled:true Dsn: Debug:false Environment:}}");
}

// An empty secret renders as nothing rather than as the mask, so an unset token still reads as
// unset.
TEST(Render, AnUnsetSecretShowsAsEmpty) {
  QelNodeConfig cfg;
  const std::string line = Render(cfg);
  EXPECT_NE(line.find("Token: Insecure"), std::string::npos);
  EXPECT_EQ(line.find(kSecretMask), std::string::npos);
}

}  // namespace
}  // namespace qel::config
