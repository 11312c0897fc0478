// The container framing: header checks with their exact errors, container
// headers, the write pattern of WriteContainer and its failures, and names.
#include "pkg/protocol/stream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/common/io.hpp"

namespace qel::protocol {
namespace {

using common::BytesReader;
using common::IoResult;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Hands out one byte per read, so that every multi-byte read must be looped.
class TrickleReader : public common::Reader {
 public:
  explicit TrickleReader(std::vector<uint8_t> d) : data_(std::move(d)) {}
  // Copies one byte per call and reports EOF with zero bytes once the data is used up; buf must
  // not be empty.
  IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, common::ErrEOF()};
    buf[0] = data_[pos_++];
    return {1, {}};
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// Records every write as a separate chunk; can fail at a given write.
class RecordingWriter : public common::Writer {
 public:
  int failAt = -1;         // index of the write that fails
  size_t failCount = 0;    // bytes that failing write reports
  common::Error failErr;   // error that failing write reports
  // One entry per Write call, the failing call included.
  std::vector<std::vector<uint8_t>> writes;

  // Records the data first, then on call number failAt returns failCount with failErr instead of
  // full success.
  IoResult Write(std::span<const uint8_t> data) override {
    int idx = static_cast<int>(writes.size());
    writes.emplace_back(data.begin(), data.end());
    if (idx == failAt) return {failCount, failErr};
    return {data.size(), {}};
  }
};

TEST(StreamHeaderTest, AcceptsBothVersionsAndReturnsBytes) {
  for (int v : {1, 2}) {
    // A trailing 0x65 follows the header; the reader must take exactly four bytes and return them.
    TrickleReader r(Bytes({0xEA, 0xFF, 0xE6, v, 0x65}));
    auto h = ReadAndCheckStreamHeader(r);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(h->begin(), h->end()), Bytes({0xEA, 0xFF, 0xE6, v}));
    // The version is the fourth byte of the returned header.
    auto ver = GetProtocolVersion(*h);
    ASSERT_TRUE(ver);
    EXPECT_EQ(*ver, v);
  }
}

TEST(StreamHeaderTest, RefusesBadInputWithExactErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string text;
    const common::Error* cause;  // what Is() must find in the chain
    // Wrong magic returns the sentinel itself, while version errors wrap it with text, so == and
    // Is() give different answers.
    bool exactlySentinel;
  };
  const std::string prefix = "failed to read stream magic and version (4 bytes): ";
  // A bad magic is reported alone even when the version is also bad, so the magic is checked
  // first; versions print in lowercase hex without padding, as 0x3 and 0xff.
  std::vector<Case> cases = {
      {"empty", {}, prefix + "EOF", &common::ErrEOF(), false},
      {"two bytes", Bytes({0xEA, 0xFF}), prefix + "unexpected EOF", &common::ErrUnexpectedEOF(), false},
      {"three bytes", Bytes({0xEA, 0xFF, 0xE6}), prefix + "unexpected EOF", &common::ErrUnexpectedEOF(),
       false},
      {"wrong magic", Bytes({0xEA, 0xFF, 0xE7, 0x02}), "wrong stream header", &ErrWrongStreamHeader(), true},
      {"wrong magic, bad version too", Bytes({0x00, 0xFF, 0xE6, 0x09}), "wrong stream header",
       &ErrWrongStreamHeader(), true},
      {"version 0", Bytes({0xEA, 0xFF, 0xE6, 0x00}),
       "wrong stream header: unsupported protocol version: 0x0", &ErrWrongStreamHeader(), false},
      {"version 3", Bytes({0xEA, 0xFF, 0xE6, 0x03}),
       "wrong stream header: unsupported protocol version: 0x3", &ErrWrongStreamHeader(), false},
      {"version 0xFF", Bytes({0xEA, 0xFF, 0xE6, 0xFF}),
       "wrong stream header: unsupported protocol version: 0xff", &ErrWrongStreamHeader(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.in);
    auto h = ReadAndCheckStreamHeader(r);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.text);
    EXPECT_TRUE(h.error().Is(*c.cause));
    EXPECT_EQ(h.error() == ErrWrongStreamHeader(), c.exactlySentinel);
  }
}

TEST(StreamHeaderTest, GetProtocolVersionChecksLengthAndVersion) {
  auto three = Bytes({0xEA, 0xFF, 0xE6});
  // Any length other than 4 is refused, with the length in the text.
  auto r = GetProtocolVersion(three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wrong stream magic and version length: 3");
  auto bad = Bytes({0xEA, 0xFF, 0xE6, 0x07});
  EXPECT_FALSE(GetProtocolVersion(bad));
}

TEST(ContainerHeaderTest, ReadsTypeAndBigEndianLength) {
  // Two headers of five bytes each, a type byte then a big-endian 32-bit length, so 00 00 01 00 is
  // 256.
  TrickleReader r(Bytes({0x73, 0x00, 0x00, 0x01, 0x00, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF}));
  auto h = ReadContainerHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, 0x73);
  EXPECT_EQ(h->length, 256u);
  auto h2 = ReadContainerHeader(r);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->type, 0xAA);
  EXPECT_EQ(h2->length, 0xFFFFFFFFu);
  // At a header boundary the end of input is plain EOF.
  auto end = ReadContainerHeader(r);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), common::ErrEOF());  // unwrapped
}

TEST(ContainerHeaderTest, ShortHeaderIsUnexpectedEOF) {
  // Any 1 to 4 bytes of a 5-byte header give ErrUnexpectedEOF itself, not a wrapped copy.
  for (size_t n = 1; n < 5; ++n) {
    std::vector<uint8_t> in(n, 0x65);
    BytesReader r(in);
    auto h = ReadContainerHeader(r);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), common::ErrUnexpectedEOF()) << n;
  }
}

TEST(WriteContainerTest, WritePattern) {
  {
    // Header only: type and length as two writes, nothing else.
    RecordingWriter w;
    // 272 is 0x110, written big-endian as 00 00 01 10.
    ASSERT_TRUE(WriteContainer(w, 0x45, 272));
    ASSERT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writes[0], Bytes({0x45}));
    EXPECT_EQ(w.writes[1], Bytes({0x00, 0x00, 0x01, 0x10}));
  }
  {
    // Present but empty data: a third write of zero bytes.
    RecordingWriter w;
    std::vector<uint8_t> empty;
    // An empty span still counts as data and produces its own write.
    ASSERT_TRUE(WriteContainer(w, 0x72, 0, std::span<const uint8_t>(empty)));
    ASSERT_EQ(w.writes.size(), 3u);
    EXPECT_TRUE(w.writes[2].empty());
  }
  {
    // The length is written as given, not taken from the data.
    RecordingWriter w;
    auto data = Bytes({1, 2, 3});
    ASSERT_TRUE(WriteContainer(w, 0x22, 0xDEADBEEF, std::span<const uint8_t>(data)));
    ASSERT_EQ(w.writes.size(), 3u);
    EXPECT_EQ(w.writes[1], Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(w.writes[2], data);
  }
}

TEST(WriteContainerTest, FailuresWrapErrWriteContainer) {
  auto data = Bytes({1, 2, 3, 4});
  const common::Error boom = common::Error::New("disk full");
  struct Case {
    const char* name;
    int failAt;
    size_t failCount;
    common::Error failErr;
    std::string text;  // empty: success expected
  };
  // Write 0 is the type byte, 1 the length, 2 the data; for the data write only the count decides:
  // a short count fails even without an error, and the full count of 4 passes even with one.
  std::vector<Case> cases = {
      {"type byte", 0, 0, boom, "disk full: WriteContainer error"},
      {"length", 1, 2, boom, "disk full: WriteContainer error"},
      {"data short with error", 2, 1, boom, "wirtten 1 bytes but expect - 4; error - disk full; WriteContainer error"},
      {"data short without error", 2, 3, {}, "wirtten 3 bytes but expect - 4; error - <nil>; WriteContainer error"},
      {"data full count with error", 2, 4, boom, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    w.failAt = c.failAt;
    w.failCount = c.failCount;
    w.failErr = c.failErr;
    auto st = WriteContainer(w, 0x83, 4, std::span<const uint8_t>(data));
    if (c.text.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(st.error().Is(ErrWriteContainer()));
    // The error wraps ErrWriteContainer rather than being it.
    EXPECT_NE(st.error(), ErrWriteContainer());
    // Nothing is written after a failed header write.
    EXPECT_EQ(w.writes.size(), static_cast<size_t>(c.failAt + 1));
  }
}

TEST(TypeNamesTest, CTypeStr) {
  struct Case {
    uint8_t code;
    const char* name;
  };
  // A name is the type name followed by the code in lowercase hex without padding; codes without a
  // name print as UNKNOWN.
  const Case cases[] = {
      {0x83, "EncryptedSMTPMailFrom(0x83)"}, {0x23, "MAC(0x23)"},
      {0xF0, "EncryptedContOfCont(0xf0)"},   {0xFF, "UnencryptedContOfCont(0xff)"},
      {0x68, "SMTPHelo(0x68)"},              {0x65, "EmailMessage(0x65)"},
      {0x24, "UNKNOWN(0x24)"},               {0x07, "UNKNOWN(0x7)"},
      {0x00, "UNKNOWN(0x0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CTypeStr(c.code), c.name);
}

TEST(TypeNamesTest, EncryptedTwinTableHasExactlyTheEightPairs) {
  const std::pair<uint8_t, uint8_t> pairs[] = {{0x65, 0x45}, {0x68, 0x88}, {0x69, 0x89}, {0x72, 0x82},
                                               {0x73, 0x83}, {0x48, 0x80}, {0x49, 0x81}, {0x44, 0x90}};
  int found = 0;
  // Scans all 256 codes: each listed plain code must map to its twin and back, and every other
  // code must have no twin and be its own EncryptedType.
  for (int code = 0; code < 256; ++code) {
    auto t = static_cast<uint8_t>(code);
    auto twin = EncryptedTwin(t);
    bool listed = false;
    for (auto [plain, enc] : pairs) {
      if (plain == t) {
        listed = true;
        ASSERT_TRUE(twin);
        EXPECT_EQ(*twin, enc);
        EXPECT_EQ(PlainTwin(enc), plain);
      }
    }
    if (!listed) {
      EXPECT_FALSE(twin) << CTypeStr(t);
      EXPECT_EQ(EncryptedType(t), t);
    } else {
      ++found;
    }
  }
  EXPECT_EQ(found, 8);
  EXPECT_EQ(EncryptedType(0x52), 0x52);
}

TEST(TypeNamesTest, ErrForCTypeKeepsCause) {
  auto cause = common::ErrUnexpectedEOF();
  // errForCType prefixes the type's name to the text and keeps the cause in the chain, so Is()
  // still finds ErrUnexpectedEOF.
  auto e = errForCType(kSMTPHelo, "failed to read container data", cause);
  EXPECT_EQ(e.Text(), "SMTPHelo(0x68): failed to read container data: unexpected EOF");
  EXPECT_TRUE(e.Is(common::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace qel::protocol
