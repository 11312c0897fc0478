// File-system steps of the saver: exclusive temporary files, directory trees
// whose new entries are made durable, a buffered file writer and fsync.
#pragma once

#include <string>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::saver {

inline constexpr unsigned kDirMode = 0750;
inline constexpr unsigned kFileMode = 0600;

struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates dir/<prefix><random digits> exclusively, mode 0600.
common::Result<TempFile> CreateTempFile(const std::string& dir, const std::string& prefix);

// Creates path and its missing parents (mode 0750). Every directory it creates
// is made durable in its parent with fsync; an existing tree costs one stat.
common::Status MkdirAll(const std::string& path);

// fsync of a directory, so that entries created or renamed in it persist.
common::Status SyncDir(const std::string& path);

// Removes path and everything below it; a missing path is no error.
common::Status RemoveAll(const std::string& path);

// Collects small writes into one buffer and hands big ones straight to the
// file. Flush before relying on the file's content.
class BufferedFileWriter : public common::Writer {
 public:
  explicit BufferedFileWriter(int fd, size_t capacity = 128 * 1024) : fd_(fd) {
    buf_.reserve(capacity);
  }
  common::IoResult Write(std::span<const uint8_t> data) override;
  common::Status Flush();

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace qel::saver
