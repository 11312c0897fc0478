// SenderObject: the row of table `sh` holding the address hash of a message's
// envelope sender.
#pragma once

#include <string>

#include "pkg/data/models/transactioner.hpp"

namespace qel::models {

class SenderObject : public Transactioner {
 public:
  std::string Eo;      // the message hash
  std::string Sender;  // the address hash of the envelope sender

  SenderObject& SetEo(std::string hash);
  SenderObject& SetSender(std::string addressHash);

  common::Status AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) override;
  common::Status AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) override;
};

SenderObject NewSenderObject();

}  // namespace qel::models
