/*
 * Reads a whole file as text with open and read, and marks a missing file with a sentinel error.
 */
#include "pkg/config/readfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::config {

const common::Error& ErrNotExist() {
  static const common::Error err = common::Error::New("file does not exist");
  return err;
}

common::Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    std::string text = "open " + path + ": " + std::strerror(e);
    // Only ENOENT wraps the sentinel, so callers can tell a missing file apart from other open
    // failures.
    if (e == ENOENT) return common::Fail(common::Error::Wrap(std::move(text), ErrNotExist()));
    return common::Fail(common::Error::New(std::move(text)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried instead of being reported as an error.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return common::Failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qel::config
