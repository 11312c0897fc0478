// Meta: the index rows of one message (message row, recipients, sender),
// saved or deleted together in one transaction.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/data/models/email_object.hpp"
#include "pkg/data/models/rcpt_object.hpp"
#include "pkg/data/models/sender_object.hpp"

namespace qel::models {

// How long Save and Delete may take, waiting for the database included.
inline constexpr std::chrono::seconds kMetaTxTimeout{5};

class Meta {
 public:
  // Sets the message row (ctime now) and gives its hash to sender and recipients.
  Meta& SetEmailObject(const std::string& hash, int64_t size, std::optional<bool> stashed);
  Meta& SetSender(std::string addressHash);
  Meta& SetRcpt(std::string addressHash);

  // Saves the rows in one transaction. Gives true when the message row was
  // new; when it existed, nothing is written and false comes back, so a caller
  // rolling back its own work knows whether the rows are its to delete.
  common::Result<bool> Save();
  // Deletes the rows of the hash in one transaction; no rows is no error.
  common::Status Delete();

  const EmailObject& Email() const { return email_; }
  const RcptObject& Rcpt() const { return rcpt_; }
  const SenderObject& Sender() const { return sender_; }

 private:
  // The three as transactioners: message row, recipients, sender.
  std::array<Transactioner*, 3> transactioners() { return {&email_, &rcpt_, &sender_}; }

  EmailObject email_;
  RcptObject rcpt_;
  SenderObject sender_;
};

Meta NewMeta();

}  // namespace qel::models
