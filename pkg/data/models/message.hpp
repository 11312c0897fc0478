// Message: an immutable value naming one stored message by its hash, passed
// between processes on the queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/common/context.hpp"
#include "pkg/common/result.hpp"

namespace qel::models {

class Message {
 public:
  // The empty message: empty hash, ctime 0, no stashed flag.
  Message() = default;

  const std::string& Hash() const { return hash_; }
  int64_t Ctime() const { return ctime_; }
  std::optional<bool> Stashed() const { return stashed_; }
  bool Empty() const { return hash_.empty(); }

  // Path of the message's file under root; "" for a hash unfit for a path.
  std::string Filepath(const std::string& root) const;
  // Removes the file and its index rows.
  common::Status Delete(const std::string& root) const;
  // Stores the stashed flag in the message's index row.
  common::Status UpdateStashed(const common::Context& ctx) const;

 private:
  friend common::Result<Message> NewMessage(std::string hash, int64_t ctime,
                                            std::optional<bool> stashed);
  std::string hash_;
  int64_t ctime_ = 0;
  std::optional<bool> stashed_;
};

// Builds a Message; the hash must be exactly 56 characters ("wrong hash size: %s").
common::Result<Message> NewMessage(std::string hash, int64_t ctime, std::optional<bool> stashed);

}  // namespace qel::models
