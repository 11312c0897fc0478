/*
 * Implements the stream helpers: sentinels kept in function-local statics, so that Is compares
 * them by identity; ReadFull and Discard, which loop over any Reader; and memory and
 * file-descriptor readers and writers.
 */
#include "pkg/common/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qel::common {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

Error ErrnoError(std::string_view op, int err) {
  return Error::New(fmt::format("{}: {}", op, std::strerror(err)));
}

IoResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.Read(buf.subspan(got));
    got += res.n;
    // The count is checked before the error, so a Read that fills the buffer and reports EOF in
    // the same call still succeeds.
    if (got == buf.size()) break;
    if (res.err) {
      // EOF stays EOF only when nothing came. Asking for 8 bytes and getting 3 before EOF returns
      // n=3 with ErrUnexpectedEOF.
      if (res.err.Is(ErrEOF())) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {got, res.err};
    }
  }
  return {got, {}};
}

IoResult Discard(Reader& r, uint64_t n) {
  std::array<uint8_t, 32 * 1024> buf;
  uint64_t left = n;
  while (left > 0) {
    // Reads in stack chunks of at most 32 KiB: n=100000 reads 32768, 32768, 32768 and then 1696.
    // n=0 reads nothing.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto res = ReadFull(r, std::span(buf.data(), want));
    left -= res.n;
    if (res.err) {
      Error err = res.err;
      // ReadFull gives ErrEOF only for a chunk with no bytes; if earlier chunks were consumed, the
      // stream ended inside the n bytes asked for.
      if (err.Is(ErrEOF()) && left != n) err = ErrUnexpectedEOF();
      return {static_cast<size_t>(n - left), err};
    }
  }
  return {static_cast<size_t>(n), {}};
}

IoResult BytesReader::Read(std::span<uint8_t> buf) {
  // Checked before the empty-buffer case, so an exhausted reader reports EOF even for an empty
  // request.
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  if (buf.empty()) return {0, {}};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IoResult VectorWriter::Write(std::span<const uint8_t> data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return {data.size(), {}};
}

IoResult FdReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEOF()};
    // A read interrupted by a signal is retried rather than reported.
    if (errno == EINTR) continue;
    return {0, ErrnoError("read", errno)};
  }
}

IoResult FdWriter::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data; the loop resumes after the bytes already written.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace qel::common
