// The schema scripts. A script runs once, in its own transaction; a released
// script is never edited, a change of schema is a new script.
#include <array>

#include "pkg/db/migrate.hpp"

namespace qel::db {

namespace {

constexpr std::string_view kInit = R"sql(
CREATE TABLE IF NOT EXISTS `eo` (
  `eo` VARCHAR(255) PRIMARY KEY,
  `ctime` INT NOT NULL,
  `size` INT,
  `flags` INT
);
CREATE INDEX IF NOT EXISTS `eo_index` ON `eo` (`eo`);
CREATE INDEX IF NOT EXISTS `eo_index_ctime` ON `eo` (`ctime`);

CREATE TABLE IF NOT EXISTS `sh` (
  `eo` VARCHAR(255),
  `sh` VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS `sh_eo_index` ON `sh` (`eo`);
CREATE INDEX IF NOT EXISTS `sh_sh_index` ON `sh` (`sh`);

CREATE TABLE IF NOT EXISTS `rh` (
  `eo` VARCHAR(255),
  `rh` VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS `rh_eo_index` ON `rh` (`eo`);
CREATE INDEX IF NOT EXISTS `rh_rh_index` ON `rh` (`rh`);
)sql";

// Replaces the unused `flags` column with the stashed flag; every existing
// row starts unstashed.
constexpr std::string_view kStashedFlag = R"sql(
CREATE TABLE IF NOT EXISTS `eo_new` (
  `eo` VARCHAR(255) PRIMARY KEY,
  `ctime` INT NOT NULL,
  `size` INT,
  `stashed` BOOLEAN DEFAULT 0
);
INSERT INTO `eo_new` (`eo`, `ctime`, `size`) SELECT `eo`, `ctime`, `size` FROM `eo`;
DROP TABLE `eo`;
ALTER TABLE `eo_new` RENAME TO `eo`;
CREATE INDEX IF NOT EXISTS `eo_index` ON `eo` (`eo`);
CREATE INDEX IF NOT EXISTS `eo_index_ctime` ON `eo` (`ctime`);
)sql";

constexpr std::array kMigrations{
    Migration{1, "init", kInit},
    Migration{2, "stashed_flag", kStashedFlag},
};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace qel::db
