// StreamSaver: stores one uploaded container stream, completely or not at all.
#pragma once

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::saver {

class StreamSaver {
 public:
  virtual ~StreamSaver() = default;
  // Reads a container stream from body and stores it. Success means the file
  // is durable in its final place and its rows are recorded.
  virtual common::Status Save(common::Reader& body) = 0;
};

}  // namespace qel::saver
