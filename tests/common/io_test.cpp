/*
 * Checks ReadFull and Discard against a reader that returns at most a few bytes per call. Both
 * must loop over short reads and tell a clean end from input that stops partway.
 */
#include "pkg/common/io.hpp"

#include <gtest/gtest.h>

namespace qel::common {
namespace {

// Hands out its data a few bytes per call, as a socket does.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // Once the data is used up, returns zero bytes with ErrEOF.
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    // Never more than the buffer, the step, or what is left.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
};

TEST(ReadFull, DistinguishesEndFromUnexpectedEnd) {
  struct Case {
    std::string input;
    size_t want;
    size_t got;
    const Error* err;
  };
  const Case cases[] = {
      {"", 4, 0, &ErrEOF()},
      {"ab", 4, 2, &ErrUnexpectedEOF()},
      {"abcd", 4, 4, nullptr},
      {"abcdef", 4, 4, nullptr},
  };
  // Empty input gives ErrEOF, two of four bytes give ErrUnexpectedEOF, and input past four bytes
  // is left unread without error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TrickleReader r(c.input, 1);
    std::vector<uint8_t> buf(c.want);
    auto res = ReadFull(r, buf);
    EXPECT_EQ(res.n, c.got);
    if (c.err) {
      EXPECT_TRUE(res.err.Is(*c.err)) << res.err.Text();
    } else {
      EXPECT_TRUE(res.err.IsNil());
    }
  }
}

TEST(Discard, CountsWhatCameAndReportsShortInput) {
  TrickleReader r(std::string(10, 'x'), 3);
  // Asking for 0xFFFFFFFF bytes from 10 returns the 10 it read along with ErrUnexpectedEOF.
  auto res = Discard(r, 0xFFFFFFFFull);
  EXPECT_EQ(res.n, 10u);
  EXPECT_TRUE(res.err.Is(ErrUnexpectedEOF()));
  TrickleReader r2("abc", 2);
  // Three bytes in steps of two and one meet the request exactly, so there is no error.
  EXPECT_TRUE(Discard(r2, 3).err.IsNil());
}

}  // namespace
}  // namespace qel::common
