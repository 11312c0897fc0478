// Builds the container stream a mail-filter peer posts: the stream header, the
// envelope and client containers, any extra containers, and last the message
// (type 0x65). The message may stay in its file and is then streamed at send
// time, so a 100 MiB message never has to sit in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/io.hpp"
#include "pkg/common/result.hpp"

namespace qel::post {

inline constexpr uint8_t kMagic[3] = {0xEA, 0xFF, 0xE6};

// Container type codes the client fills from its options.
enum ContainerType : uint8_t {
  kEmailDirection = 0x44,
  kRemoteClientHostname = 0x48,
  kRemoteClientIP = 0x49,
  kEmailMessage = 0x65,
  kSMTPHelo = 0x68,
  kSMTPAuth = 0x69,
  kSMTPRecipients = 0x72,
  kSMTPMailFrom = 0x73,
};

struct Envelope {
  std::optional<std::string> from;
  std::vector<std::string> rcpts;
  std::optional<std::string> helo;
  std::optional<std::string> auth;
  std::optional<std::string> clientHost;
  std::optional<std::string> clientIp;
  std::optional<std::string> direction;
  // Further containers, written after the envelope in the given order.
  std::vector<std::pair<uint8_t, std::string>> extra;
};

// The plain message: bytes held in memory, or a file read when sent.
struct MessageSource {
  std::shared_ptr<const std::string> bytes;
  std::string path;
  uint64_t size = 0;
};

// Stats (and with load=true reads) the message file.
common::Result<MessageSource> MessageFromFile(const std::string& path, bool load);
inline MessageSource MessageFromBytes(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return {shared, "", shared->size()};
}

// A request body made of segments in memory and segments read from files.
class Body {
 public:
  void AddBytes(std::string bytes);
  void AddShared(std::shared_ptr<const std::string> bytes);
  void AddFile(std::string path, uint64_t size);
  uint64_t Size() const { return size_; }

 private:
  friend class BodyReader;
  struct Segment {
    std::shared_ptr<const std::string> bytes;  // set for memory segments
    std::string path;                          // set for file segments
    uint64_t size = 0;
  };
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
};

// Reads a Body front to back; opens file segments as it reaches them.
class BodyReader : public common::Reader {
 public:
  explicit BodyReader(const Body& body) : body_(body) {}
  ~BodyReader() override;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  common::IoResult Read(std::span<uint8_t> buf) override;

 private:
  const Body& body_;
  size_t seg_ = 0;
  uint64_t off_ = 0;  // offset inside the current segment
  int fd_ = -1;
};

// Encodes one container header: type byte and big-endian 32-bit length.
std::string ContainerHeader(uint8_t type, uint32_t length);
// Encodes one whole container.
std::string Container(uint8_t type, std::string_view data);

// The full stream. messagePrefix (e.g. a distinguishing header line) is put in
// front of the message bytes and counts towards the message container.
common::Result<Body> BuildStream(int version, const Envelope& env, const MessageSource& msg,
                                 std::string_view messagePrefix = {});

// Parses "0x74:FILE" (or "116:FILE") into a container type and the file's bytes.
common::Result<std::pair<uint8_t, std::string>> ParseContainerOption(std::string_view opt);

}  // namespace qel::post
