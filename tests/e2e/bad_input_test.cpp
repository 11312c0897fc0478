// Requests the node must refuse, each through the real node: the answer's
// status, and afterwards an empty spool, no half-made row or file, and a
// server that still serves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/node_fixture.hpp"

namespace qel::e2e {
namespace {

// Every well-formed stream starts with these four bytes; the "wrong magic" and "version 03" cases
// each change one of them.
const std::string kHeader = "\xEA\xFF\xE6\x02";

// A complete stream: the header, then three containers holding a sender address, a recipient
// address and the body, in that order.
std::string GoodStream(const std::string& body) {
  return kHeader + Container(0x73, "sender@example.org") + Container(0x72, "rcpt@example.org") +
         Container(0x65, body);
}

void ExpectNothingStored(const Node& node) {
  // The spool is polled for up to 60 s because it may be emptied after the answer is sent; the
  // index and the storage root must already be empty.
  EXPECT_TRUE(testutil::WaitFor([&] { return DirEmpty(node.Spool()); }, 60000)) << "spool not emptied";
  EXPECT_TRUE(EoRows(node.Index()).empty());
  EXPECT_TRUE(FilesUnder(node.Root()).empty());
}

void ExpectStillServes(const Node& node, const std::string& body) {
  // A good request answered with 201 shows the node is still serving after the earlier failures.
  auto a = Exchange(node.Port(), Request(GoodStream(body), GoodHeaders()));
  EXPECT_EQ(a.status, 201) << node.Log();
}

TEST(EndToEndBadInput, EachRefusalGetsItsStatusAndLeavesNothing) {
  Node node;
  // The 100000-byte body is the last container, so cutting 5000 bytes off the end lands inside it.
  const std::string good = GoodStream(std::string(100000, 'm'));
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const std::string octet = "Content-Type: application/octet-stream";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"no token", Request(good, {octet}), 401, ""},
      {"wrong token", Request(good, {"Authorization: Bearer nope", octet}), 401, ""},
      {"token without prefix", Request(good, {std::string("Authorization: ") + kToken, octet}), 401, ""},
      {"prefix in lower case", Request(good, {std::string("Authorization: bearer ") + kToken, octet}), 401, ""},
      {"unauthenticated GET", Request("", {}, "GET"), 401, ""},
      {"authenticated GET", Request("", {auth}, "GET"), 400, ""},
      {"wrong content type", Request(good, {auth, "Content-Type: text/plain"}), 400, "wrong content type\n"},
      {"parameterised content type", Request(good, {auth, "Content-Type: application/octet-stream; charset=utf-8"}),
       400, "wrong content type\n"},
      {"no body", Request("", {auth, octet}, "POST", /*noLength=*/true), 400, "empty body not allowed\n"},
      {"empty body", Request("", {auth, octet}), 500, "failed to save message\n"},
      {"wrong magic", Request("\xEA\xFF\xE7\x02" + good.substr(4), {auth, octet}), 422, "failed to save message\n"},
      {"version 03", Request("\xEA\xFF\xE6\x03" + good.substr(4), {auth, octet}), 422, "failed to save message\n"},
      {"cut inside a container", Request(good.substr(0, good.size() - 5000), {auth, octet}), 500,
       "failed to save message\n"},
      {"length far beyond the data",
       Request(kHeader + std::string("\x65\x7F\xFF\xFF\xFF", 5) + "short", {auth, octet}), 500,
       "failed to save message\n"},
      {"stream without a message", Request(kHeader + Container(0x73, "x@y"), {auth, octet}), 500,
       "failed to save message\n"},
  };
  // One node serves every case in turn, so each case also checks that the earlier ones left
  // nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Exchange(node.Port(), c.request);
    EXPECT_EQ(a.status, c.status) << node.Log();
    // The body must match exactly, trailing newline included; the 401 and GET cases expect no
    // body.
    EXPECT_EQ(a.body, c.body);
    ExpectNothingStored(node);
  }
  ExpectStillServes(node, "after the refusals");
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

TEST(EndToEndBadInput, BodyOverTheLimitIsRefusedAndNotStored) {
  Node node;
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  const std::string octet = "Content-Type: application/octet-stream";
  // The limit is 100 MiB: 100 × 1048576 = 104857600 bytes.
  const uint64_t limit = 104857600;

  // Announced too long: refused without reading the body.
  {
    int fd = Connect(node.Port());
    ASSERT_GE(fd, 0);
    // Only the four header bytes follow the announced length, so the answer can rest only on the
    // length.
    SendAll(fd, "POST /v1/message HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" + octet +
                    "\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" + kHeader);
    auto a = ReadAnswer(fd);
    ::close(fd);
    EXPECT_EQ(a.status, 500);
    ExpectNothingStored(node);
  }
  // Chunked, with a message container that announces more than the limit:
  // the stream is encrypted into the spool until the limit is hit.
  {
    int fd = Connect(node.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /v1/message HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" + octet +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string first = kHeader + std::string("\x65\x07\x00\x00\x00", 5);  // 112 MiB message
    SendAll(fd, fmt::format("{:x}\r\n", first.size()) + first + "\r\n");
    const std::string chunk(1 << 20, 'c');
    const std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
    // 110 chunks of 1 MiB make 110 MiB in all: more than the 100 MiB limit, less than the length
    // the container announces.
    for (int i = 0; i < 110; ++i) SendAll(fd, framed);
    SendAll(fd, "0\r\n\r\n");
    // SendAll returns quietly if the node stops reading early, so the answer is read either way.
    auto a = ReadAnswer(fd);
    ::close(fd);
    EXPECT_EQ(a.status, 500) << node.Log();
    ExpectNothingStored(node);
  }
  ExpectStillServes(node, "after the big ones");
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

TEST(EndToEndBadInput, ClientGoneMidUploadLeavesNothing) {
  Node node;
  const std::string stream = GoodStream(std::string(4 << 20, 'd'));
  int fd = Connect(node.Port());
  ASSERT_GE(fd, 0);
  std::string req = Request(stream, GoodHeaders());
  // Half of the request is the headers and about 2 MiB of the 4 MiB body.
  SendAll(fd, req.substr(0, req.size() / 2));
  // Let the node get well into the body, then vanish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
  ExpectNothingStored(node);
  ExpectStillServes(node, "after the disconnect");
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

TEST(EndToEndBadInput, ClientSlowerThanTheReadTimeout) {
  NodeOptions o;
  // A short read timeout, so the stalled request below is given up within the test.
  o.readTimeout = "2s";
  Node node(o);
  const std::string stream = GoodStream(std::string(100000, 's'));
  int fd = Connect(node.Port());
  ASSERT_GE(fd, 0);
  std::string req = Request(stream, GoodHeaders());
  // The last 1000 bytes lie inside the body, so the request can never complete.
  SendAll(fd, req.substr(0, req.size() - 1000));  // the rest never comes
  // The wait is far longer than the node's 2 s read timeout, which gives the node time to act
  // first.
  auto a = ReadAnswer(fd, std::chrono::seconds(60));
  // The node gives up on the request: with an error answer or by closing.
  EXPECT_TRUE(a.status == 0 || a.status >= 400) << a.status;
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "connection still open";
  ::close(fd);
  ExpectNothingStored(node);
  ExpectStillServes(node, "after the slow client");
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

TEST(EndToEndBadInput, SameMessageFromManyClientsAtOnce) {
  Node node;
  // Sixteen clients send the same body at once; the stored hash depends only on the body, so all
  // get 201 and a single row and file remain.
  const std::string body = "Subject: same\r\n\r\n" + std::string(200000, 'x');
  const std::string req = Request(GoodStream(body), GoodHeaders());
  std::atomic<int> created{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      if (Exchange(node.Port(), req).status == 201) ++created;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(created.load(), 16) << node.Log();
  auto rows = EoRows(node.Index());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hash, Sha224Hex(body));
  EXPECT_EQ(FilesUnder(node.Root()).size(), 1u);
  // All copies name the same recipient, so only one recipient hash is stored for the message.
  EXPECT_EQ(RecipientHashes(node.Index(), rows[0].hash).size(), 1u);
  EXPECT_TRUE(DirEmpty(node.Spool()));
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

}  // namespace
}  // namespace qel::e2e
