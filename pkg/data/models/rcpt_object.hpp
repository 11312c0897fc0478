// RcptObject: the rows of table `rh`, one per envelope recipient of a message.
#pragma once

#include <string>
#include <vector>

#include "pkg/data/models/transactioner.hpp"

namespace qel::models {

class RcptObject : public Transactioner {
 public:
  std::string Eo;                  // the message hash
  std::vector<std::string> Rcpts;  // address hashes, in the order added

  RcptObject& SetEo(std::string hash);
  // Appends one recipient.
  RcptObject& SetRcpt(std::string addressHash);

  // One statement for all recipients; none at all without recipients.
  common::Status AppendToInsertTnx(const common::Context& ctx, db::Tx& tx) override;
  common::Status AppendToDeleteTnx(const common::Context& ctx, db::Tx& tx) override;
};

RcptObject NewRcptObject();

}  // namespace qel::models
