// Byte streams. A Reader returns how many bytes it read and an error; the end
// of input is the sentinel ErrEOF, and ReadFull reports a stream that ends
// part-way through what was asked for as ErrUnexpectedEOF. Bytes that arrive
// together with an error count: callers use n before looking at err.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/common/error.hpp"

namespace qel::common {

const Error& ErrEOF();            // "EOF": the input ended where it may end
const Error& ErrUnexpectedEOF();  // "unexpected EOF": it ended inside a unit
const Error& ErrShortWrite();     // "short write"

struct IoResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0, or n == 0 with an error
  // (ErrEOF at the end of input). Never blocks forever on its own.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or returns how much was written and why it stopped.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF if none came, ErrUnexpectedEOF if some.
IoResult ReadFull(Reader& r, std::span<uint8_t> buf);
// Reads and throws away exactly n bytes (ErrEOF / ErrUnexpectedEOF as above).
IoResult Discard(Reader& r, uint64_t n);

// Reads from memory.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  explicit BytesReader(std::string_view s)
      : data_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
  IoResult Read(std::span<uint8_t> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends to a byte vector.
class VectorWriter : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> data) override;
  std::vector<uint8_t>& Data() { return data_; }
  std::string Str() const { return std::string(data_.begin(), data_.end()); }

 private:
  std::vector<uint8_t> data_;
};

// Counts and drops everything.
class DiscardWriter : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> data) override {
    total_ += data.size();
    return {data.size(), {}};
  }
  uint64_t Total() const { return total_; }

 private:
  uint64_t total_ = 0;
};

// Reads from / writes to a file descriptor it does not own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// An Error from errno, with the operation named: "<op>: <strerror>".
Error ErrnoError(std::string_view op, int err);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qel::common
