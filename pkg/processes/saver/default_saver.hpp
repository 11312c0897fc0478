// DefaultSaver stores one uploaded message completely or not at all:
//   1. serialise the stream into a fresh temporary file in the spool directory,
//   2. record the message row and the keyed hashes of its envelope addresses,
//   3. rename the file to root/h[0:2]/h[2:4]/hash.
// Every failure removes the temporary file; a failed rename also removes the
// rows that this save created. The file is flushed to disk before the rename
// and the directory entries after it, so a message acknowledged with success
// survives a power cut together with its row.
#pragma once

#include <memory>
#include <string>

#include "pkg/config/config.hpp"
#include "pkg/log/log.hpp"
#include "pkg/processes/saver/stream_saver.hpp"
#include "pkg/protocol/serializer.hpp"

namespace qel::saver {

// How often, and with what pause, a finished file is renamed into place.
inline constexpr int kMoveAttempts = 3;
inline constexpr std::chrono::milliseconds kMovePause{100};

class DefaultSaver final : public StreamSaver {
 public:
  common::Status Save(common::Reader& body) override;

  const std::string& RootDir() const { return rootDir_; }
  const std::string& SpoolDir() const { return spoolDir_; }

  // Makes sure the root exists and empties the spool directory.
  common::Status prepareDirectories() const;
  // Renames a finished temporary file to its final place under the root.
  common::Status moveFile(const std::string& tmpPath, const std::string& hash) const;

 private:
  friend common::Result<std::shared_ptr<DefaultSaver>> NewDefaultSaver(
      std::shared_ptr<protocol::Serializer> serializer, const config::Saver& settings);
  DefaultSaver(std::string rootDir, std::string addressHashKey,
               std::shared_ptr<protocol::Serializer> serializer);

  const std::string rootDir_;
  const std::string spoolDir_;
  const std::string addressHashKey_;  // never logged
  const std::shared_ptr<protocol::Serializer> serializer_;
  const log::Logger logger_;
};

// Builds the saver from saver.rootDir and saver.addressHashKey; prepares the
// directories. Refuses a missing serializer and a key that is not 40
// lowercase hexadecimal characters.
common::Result<std::shared_ptr<DefaultSaver>> NewDefaultSaver(
    std::shared_ptr<protocol::Serializer> serializer, const config::Saver& settings);

// The spool directory of a root: its lexical parent joined with "spool"
// (/data/store -> /data/spool, /data/store/ -> /data/store/spool, store -> spool).
std::string SpoolDirFor(const std::string& rootDir);

}  // namespace qel::saver
