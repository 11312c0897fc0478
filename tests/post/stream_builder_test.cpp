#include "cmd/post/stream_builder.hpp"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.hpp"

namespace qel::post {
namespace {

std::string ReadAll(const Body& body) {
  BodyReader r(body);
  std::string out;
  uint8_t buf[7];  // small on purpose: reads cross segment ends
  for (;;) {
    auto res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) {
      EXPECT_TRUE(res.err.Is(common::ErrEOF())) << res.err.Text();
      break;
    }
  }
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(BuildStream, EnvelopeInFixedOrderThenExtrasThenMessage) {
  Envelope env;
  env.from = "a@x";
  env.rcpts = {"b@y", "c@z"};
  env.helo = "h";
  env.auth = "";
  env.clientHost = "mx";
  env.clientIp = "1.2.3.4";
  env.direction = "in";
  env.extra = {{0x74, "Subj"}};
  auto body = BuildStream(2, env, MessageFromBytes("Hi"));
  ASSERT_TRUE(body) << body.error().Text();
  std::string want = Bytes({0xEA, 0xFF, 0xE6, 0x02}) + Bytes({0x73, 0, 0, 0, 3}) + "a@x" +
                     Bytes({0x72, 0, 0, 0, 3}) + "b@y" + Bytes({0x72, 0, 0, 0, 3}) + "c@z" +
                     Bytes({0x68, 0, 0, 0, 1}) + "h" + Bytes({0x69, 0, 0, 0, 0}) +
                     Bytes({0x48, 0, 0, 0, 2}) + "mx" + Bytes({0x49, 0, 0, 0, 7}) + "1.2.3.4" +
                     Bytes({0x44, 0, 0, 0, 2}) + "in" + Bytes({0x74, 0, 0, 0, 4}) + "Subj" +
                     Bytes({0x65, 0, 0, 0, 2}) + "Hi";
  EXPECT_EQ(ReadAll(*body), want);
  EXPECT_EQ(body->Size(), want.size());
}

TEST(BuildStream, VersionOneAndNoEnvelope) {
  auto body = BuildStream(1, Envelope{}, MessageFromBytes(""));
  ASSERT_TRUE(body);
  EXPECT_EQ(ReadAll(*body), Bytes({0xEA, 0xFF, 0xE6, 0x01, 0x65, 0, 0, 0, 0}));
}

TEST(BuildStream, MessageStreamedFromFileWithPrefixCounted) {
  testutil::TempDir dir;
  std::string big(300000, 'm');
  testutil::WriteFile(dir / "msg", big);
  auto msg = MessageFromFile(dir / "msg", false);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->bytes);
  auto body = BuildStream(2, Envelope{}, *msg, "X: 1\r\n");
  ASSERT_TRUE(body);
  std::string got = ReadAll(*body);
  uint32_t len = 300006;
  EXPECT_EQ(got.substr(0, 9), Bytes({0xEA, 0xFF, 0xE6, 0x02, 0x65, 0, static_cast<int>(len >> 16),
                                     static_cast<int>((len >> 8) & 0xFF), static_cast<int>(len & 0xFF)}));
  EXPECT_EQ(got.substr(9), "X: 1\r\n" + big);
}

TEST(BuildStream, FileThatShrankIsAnErrorNotAShortStream) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "msg", "0123456789");
  auto msg = MessageFromFile(dir / "msg", false);
  ASSERT_TRUE(msg);
  testutil::WriteFile(dir / "msg", "01234");
  auto body = BuildStream(2, Envelope{}, *msg);
  ASSERT_TRUE(body);
  BodyReader r(*body);
  uint8_t buf[64];
  common::Error err;
  while (!err) err = r.Read(buf).err;
  EXPECT_FALSE(err.Is(common::ErrEOF())) << err.Text();
}

TEST(ParseContainerOption, Table) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "d", "data");
  struct Case {
    std::string opt;
    int type;  // -1: refused
  } cases[] = {
      {"0x74:" + (dir / "d"), 0x74}, {"0XfF:" + (dir / "d"), 0xFF}, {"116:" + (dir / "d"), 116},
      {"0x100:" + (dir / "d"), -1},  {"zz:" + (dir / "d"), -1},     {":" + (dir / "d"), -1},
      {"0x74", -1},                  {"0x74:" + (dir / "missing"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opt);
    auto r = ParseContainerOption(c.opt);
    if (c.type < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->first, c.type);
      EXPECT_EQ(r->second, "data");
    }
  }
}

}  // namespace
}  // namespace qel::post
