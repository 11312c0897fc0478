/*
 * Builds the upload stream as a Body. One in-memory segment holds the stream header, every
 * envelope and extra container, and the message container's header; the message itself follows,
 * either as shared bytes or as a file segment. BodyReader later walks these segments in order,
 * copying memory segments and opening each file only when it reaches it. The message container's
 * length comes from the size measured up front, so the file must still have that size when it is
 * read.
 */
#include "cmd/post/stream_builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace qel::post {

using common::Failf;

namespace {
common::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("failed to open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("failed to read {}", path);
  return ss.str();
}
}  // namespace

// With load the bytes are read now. Otherwise only the size is taken from stat, and the file is
// read later at send time.
common::Result<MessageSource> MessageFromFile(const std::string& path, bool load) {
  if (load) {
    auto bytes = QEL_TRY(ReadWholeFile(path));
    return MessageFromBytes(std::move(bytes));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("failed to stat {}: {}", path, std::strerror(errno));
  // Only regular files are accepted, since their stat size is the exact number of bytes the
  // message container will announce.
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  return MessageSource{nullptr, path, static_cast<uint64_t>(st.st_size)};
}

void Body::AddBytes(std::string bytes) {
  AddShared(std::make_shared<const std::string>(std::move(bytes)));
}

// The string is shared, not copied, so load threads can put one message buffer into many bodies.
void Body::AddShared(std::shared_ptr<const std::string> bytes) {
  size_ += bytes->size();
  segments_.push_back({std::move(bytes), "", 0});
  segments_.back().size = segments_.back().bytes->size();
}

void Body::AddFile(std::string path, uint64_t size) {
  size_ += size;
  segments_.push_back({nullptr, std::move(path), size});
}

BodyReader::~BodyReader() {
  if (fd_ >= 0) ::close(fd_);
}

common::IoResult BodyReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  // Each call serves bytes from at most one segment. It moves past finished segments, including
  // empty ones, and closes a finished file before going on to the next.
  while (seg_ < body_.segments_.size()) {
    const auto& s = body_.segments_[seg_];
    if (off_ >= s.size) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      ++seg_;
      off_ = 0;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.size - off_));
    if (s.bytes) {
      std::memcpy(buf.data(), s.bytes->data() + off_, want);
      off_ += want;
      return {want, {}};
    }
    if (fd_ < 0) {
      fd_ = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return {0, common::ErrnoError("open " + s.path, errno)};
      // Positions the new descriptor at the offset already reached inside this segment.
      if (::lseek(fd_, static_cast<off_t>(off_), SEEK_SET) < 0) {
        return {0, common::ErrnoError("seek " + s.path, errno)};
      }
    }
    ssize_t n = ::read(fd_, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, common::ErrnoError("read " + s.path, errno)};
    }
    // A file that shrank since it was measured would corrupt the framing.
    if (n == 0) return {0, common::Errorf("{} ended early", s.path)};
    off_ += static_cast<uint64_t>(n);
    return {static_cast<size_t>(n), {}};
  }
  return {0, common::ErrEOF()};
}

// Example: type 0x65 with length 300 gives the bytes 65 00 00 01 2C.
std::string ContainerHeader(uint8_t type, uint32_t length) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(type);
  h[1] = static_cast<char>(length >> 24);
  h[2] = static_cast<char>(length >> 16);
  h[3] = static_cast<char>(length >> 8);
  h[4] = static_cast<char>(length);
  return h;
}

std::string Container(uint8_t type, std::string_view data) {
  return ContainerHeader(type, static_cast<uint32_t>(data.size())).append(data);
}

common::Result<Body> BuildStream(int version, const Envelope& env, const MessageSource& msg,
                                 std::string_view messagePrefix) {
  if (version < 0 || version > 255) return Failf("protocol version {} does not fit a byte", version);
  // The stream header is the three magic bytes followed by the version byte.
  std::string head(reinterpret_cast<const char*>(kMagic), 3);
  head.push_back(static_cast<char>(version));
  auto add = [&](uint8_t type, const std::optional<std::string>& v) {
    if (v) head += Container(type, *v);
  };
  add(kSMTPMailFrom, env.from);
  for (const auto& r : env.rcpts) head += Container(kSMTPRecipients, r);
  add(kSMTPHelo, env.helo);
  add(kSMTPAuth, env.auth);
  add(kRemoteClientHostname, env.clientHost);
  add(kRemoteClientIP, env.clientIp);
  add(kEmailDirection, env.direction);
  for (const auto& [type, data] : env.extra) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
      return Failf("container 0x{:x} is too large: {} bytes", type, data.size());
    }
    head += Container(type, data);
  }
  // The prefix counts towards the message container: a 40-byte prefix on a 1000-byte message gives
  // a length of 1040.
  uint64_t msgLen = messagePrefix.size() + msg.size;
  if (msgLen > std::numeric_limits<uint32_t>::max()) {
    return Failf("message is too large for a container: {} bytes", msgLen);
  }
  head += ContainerHeader(kEmailMessage, static_cast<uint32_t>(msgLen));
  head += messagePrefix;

  Body body;
  body.AddBytes(std::move(head));
  if (msg.bytes) {
    body.AddShared(msg.bytes);
  } else if (msg.size > 0) {
    body.AddFile(msg.path, msg.size);
  }
  return body;
}

common::Result<std::pair<uint8_t, std::string>> ParseContainerOption(std::string_view opt) {
  auto colon = opt.find(':');
  // Splits at the first colon, so the file name may itself contain colons; an empty type is
  // rejected.
  if (colon == std::string_view::npos || colon == 0) {
    return Failf("container option \"{}\" is not TYPE:FILE", opt);
  }
  std::string_view typeText = opt.substr(0, colon);
  int base = 10;
  // A 0x prefix switches to hexadecimal only when digits follow it: 0x74 reads as 116, while a
  // bare 0x stays decimal and fails.
  if (typeText.size() > 2 && typeText[0] == '0' && (typeText[1] == 'x' || typeText[1] == 'X')) {
    typeText.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(typeText.data(), typeText.data() + typeText.size(), value, base);
  // The whole type text must be consumed and must fit a byte, so 0x100 and 74a are both rejected.
  if (ec != std::errc() || end != typeText.data() + typeText.size() || value > 0xFF) {
    return Failf("container type \"{}\" is not a byte", opt.substr(0, colon));
  }
  auto data = QEL_TRY(ReadWholeFile(std::string(opt.substr(colon + 1))));
  return std::pair<uint8_t, std::string>{static_cast<uint8_t>(value), std::move(data)};
}

}  // namespace qel::post
