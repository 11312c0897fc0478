/*
 * Wraps POSIX calls for the saver and returns errno-based errors named after the failing call.
 * MkdirAll recurses up to the nearest existing ancestor and syncs each parent after creating a
 * child in it. The saver also calls SyncDir after a rename. BufferedFileWriter uses a reserved
 * vector as its buffer and writes through FdWriter.
 */
#include "pkg/processes/saver/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "pkg/helpers/helpers.hpp"

namespace qel::saver {

using common::ErrnoError;
using common::Fail;

namespace {
uint32_t RandomNumber() {
  // Each thread seeds its own generator once from random_device, so no lock is needed.
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

std::string ParentOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}
}  // namespace

common::Result<TempFile> CreateTempFile(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = helpers::JoinPath({dir, prefix + std::to_string(RandomNumber())});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return TempFile{fd, path};
    // Only a name collision leads to another attempt; any other open error ends the search at
    // once.
    if (errno != EEXIST) return Fail(ErrnoError("open " + path, errno));
  }
  return common::Failf("open {}: too many name collisions", helpers::JoinPath({dir, prefix + "*"}));
}

common::Status SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  int rc = ::fsync(fd);
  // errno is saved before close, because close can overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("sync " + path, err));
  return {};
}

common::Status MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  }
  std::string parent = ParentOf(path);
  // ParentOf returns "/" for "/" and "." for ".", so the recursion stops at the root or at the
  // working directory.
  if (parent != path) QEL_TRY_VOID(MkdirAll(parent));
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    // Another save may have made it meanwhile.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + path, errno));
  }
  return SyncDir(parent);
}

common::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return common::Failf("unlinkat {}: {}", path, ec.message());
  return {};
}

common::IoResult BufferedFileWriter::Write(std::span<const uint8_t> data) {
  // Comparing with capacity rather than size keeps the buffer within its reserved space, so it
  // never reallocates.
  if (buf_.size() + data.size() <= buf_.capacity()) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  if (auto st = Flush(); !st) return {0, st.error()};
  if (data.size() < buf_.capacity()) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  return common::FdWriter(fd_).Write(data);
}

common::Status BufferedFileWriter::Flush() {
  if (buf_.empty()) return {};
  auto res = common::FdWriter(fd_).Write(buf_);
  if (res.n == buf_.size()) {
    buf_.clear();
    return {};
  }
  // On a short write the bytes already written are erased, so a later Flush resumes with only the
  // unsent bytes.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(res.n));
  return Fail(res.err ? res.err : common::ErrShortWrite());
}

}  // namespace qel::saver
