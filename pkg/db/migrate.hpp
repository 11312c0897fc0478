// The schema migrations of the index: a version table in the database records
// which of the scripts built into the program have run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/common/result.hpp"

namespace qel::db {

class DB;

// The migration runner's version table.
inline constexpr std::string_view kVersionTable = "qel_db_version";

struct Migration {
  int64_t version;
  std::string_view name;
  std::string_view sql;  // statements separated by ';', run in order
};

// Every migration, in version order.
std::span<const Migration> Migrations();

// Brings the schema to the newest version; each pending migration runs in a
// transaction of its own together with its version row.
common::Status Migrate(DB& db);

}  // namespace qel::db
