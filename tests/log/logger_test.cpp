// Levels, child loggers across InitLogger, outputs, and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.hpp"
#include "tests/log/log_test_util.hpp"
#include "tests/testutil/testutil.hpp"

namespace qel::log {
namespace {

using testing::Lines;
using testing::Split;

// The messages of the lines a file logger wrote.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  // Caller output is off in these tests, so the message is part 2; at throws on a line with fewer
  // parts.
  for (const auto& line : Lines(testutil::ReadFile(path))) out.push_back(Split(line, '\t').at(2));
  return out;
}

TEST(Levels, ParseLevelIsExactAndLowerCase) {
  const std::map<std::string, Level> table = {
      {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
      {"error", Level::Error}, {"dpanic", Level::DPanic},
      // Everything else is info, silently.
      {"", Level::Info},       {"DEBUG", Level::Info},  {"Warn", Level::Info},
      {"fatal", Level::Info},  {"panic", Level::Info},  {"warning", Level::Info},
      {" debug", Level::Info}, {"err", Level::Info},
  };
  // Only exact lower-case names map to their level; case changes, spaces, abbreviations and
  // unknown names all become Info.
  for (const auto& [text, want] : table) EXPECT_EQ(ParseLevel(text), want) << '"' << text << '"';
}

TEST(Levels, RecordsBelowTheConfiguredLevelAreDropped) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"debug", {"debug", "info", "warn", "error", "dpanic"}},
      {"warn", {"warn", "error", "dpanic"}},
      {"dpanic", {"dpanic"}},
      {"DEBUG", {"info", "warn", "error", "dpanic"}},
      {"fatal", {"info", "warn", "error", "dpanic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Each case logs to its own new file, so the messages compared come from that case alone.
    testutil::TempDir dir;
    std::string path = dir / "node.log";
    InitLogger(c.level, false, {path});
    auto l = Instance();
    l.Debug("debug");
    l.Info("info");
    l.Warn("warn");
    l.Error("error");
    l.Log(Level::DPanic, "dpanic");
    EXPECT_EQ(Messages(path), c.written);
  }
}

TEST(Children, KeepTheLoggerTheyWereDerivedFrom) {
  testutil::TempDir dir;
  std::string first = dir / "first.log", second = dir / "second.log";
  InitLogger("warn", false, {first});
  auto early = Instance().With({String("component", "shutdownHandler")});
  // Re-initialising does not move early onto the new logger: it still writes to first at warn.
  InitLogger("debug", false, {second});
  auto late = Instance().With({String("component", "Saver")});
  early.Info("early info");  // below the first logger's level
  early.Warn("early warn");
  late.Debug("late debug");
  // Instance after the second InitLogger returns the new logger, so this record lands in second.
  Instance().Info("instance info");
  EXPECT_EQ(Messages(first), (std::vector<std::string>{"early warn"}));
  EXPECT_EQ(Messages(second), (std::vector<std::string>{"late debug", "instance info"}));
}

// Redirects a standard descriptor into a file for the life of the object.
class CaptureFd {
 public:
  // The descriptor is duplicated before it is redirected, so the destructor can put the original
  // back; the flush sends buffered stdio output to the old target first.
  CaptureFd(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  // Flushing before restoring keeps output buffered during the capture in the capture file.
  ~CaptureFd() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST(Outputs, EveryRecordGoesToEveryOutput) {
  testutil::TempDir dir;
  std::string a = dir / "a.log", b = dir / "b.log", out = dir / "stdout", err = dir / "stderr";
  {
    // Both captures must exist before InitLogger so the logger's stdout and stderr outputs land in
    // the files.
    CaptureFd o(STDOUT_FILENO, out), e(STDERR_FILENO, err);
    InitLogger("info", false, {a, "stdout", b, "stderr"});
    Instance().Info("everywhere", {Int("n", 1)});
    InitLogger("info", false, {});  // an empty list means standard output
    Instance().Info("default output");
    InitLogger("info", false, {"stdout"});  // release a.log and b.log
  }
  auto line = Lines(testutil::ReadFile(a)).at(0);
  EXPECT_TRUE(line.ends_with("\tINFO\teverywhere\t{\"n\": 1}")) << line;
  // b receives exactly the same single line as a.
  EXPECT_EQ(testutil::ReadFile(b), line + "\n");
  auto stdout_lines = Lines(testutil::ReadFile(out));
  // stdout gets the first record and the one logged with the empty output list; stderr, dropped by
  // the later inits, gets only the first.
  ASSERT_EQ(stdout_lines.size(), 2u);
  EXPECT_EQ(stdout_lines[0], line);
  EXPECT_TRUE(stdout_lines[1].ends_with("\tINFO\tdefault output"));
  EXPECT_EQ(testutil::ReadFile(err), line + "\n");
}

TEST(Outputs, FilesAreAppendedAndCreatedUnderTheUmask) {
  testutil::TempDir dir;
  std::string kept = dir / "kept.log", fresh = dir / "fresh.log";
  testutil::WriteFile(kept, "earlier line\n");
  // The umask is changed only around InitLogger, so the new file must be created when the logger
  // opens it, not on first write.
  mode_t old = ::umask(027);
  InitLogger("info", false, {kept, fresh});
  ::umask(old);
  Instance().Info("appended");
  InitLogger("info", false, {"stdout"});
  auto lines = Lines(testutil::ReadFile(kept));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with("\tappended"));
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The expected 0640 shows the umask's group-write and other bits were cleared at creation.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Standard output as a pipe read in small pieces, as under a process
// supervisor: writes longer than the pipe buffer are where unguarded writers
// interleave.
TEST(Concurrency, WritersNeverInterleaveLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string captured;
  // Draining the pipe on another thread keeps writers from blocking once the pipe buffer fills;
  // reading only 1000 bytes at a time splits long lines across reads.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  });
  InitLogger("info", false, {"stdout"});
  constexpr int kThreads = 4, kRecords = 300;
  // Each record is over 10000 bytes, above the POSIX PIPE_BUF limit for atomic pipe writes, so
  // without locking in the logger writes could interleave.
  constexpr size_t kPayload = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto l = Instance().With({Int("thread", t)});
      std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) l.Info(payload, {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved);
  // captured is touched only by the reader until this join, so reading it afterwards needs no
  // lock.
  reader.join();
  ::close(fds[0]);

  auto lines = Lines(captured);
  // 4 threads times 300 records gives exactly 1200 lines when no line is split or merged.
  ASSERT_EQ(lines.size(), size_t{kThreads * kRecords});
  // Per-thread counters check that each thread's records keep their order even though threads
  // interleave between records.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto parts = Split(line, '\t');
    ASSERT_EQ(parts.size(), 4u) << line.substr(0, 100);
    ASSERT_EQ(parts[2].size(), kPayload);
    int t = parts[2][0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // The payload must be one repeated letter, so no bytes from another thread's record have
    // slipped inside it.
    ASSERT_EQ(parts[2], std::string(kPayload, static_cast<char>('a' + t)));
    // Each thread's records arrive whole and in its own order.
    ASSERT_EQ(parts[3], "{\"thread\": " + std::to_string(t) + ", \"i\": " +
                            std::to_string(next[t]++) + "}");
  }
}

}  // namespace
}  // namespace qel::log
