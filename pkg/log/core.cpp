/*
 * Builds and writes whole log records: a console core writing tab-separated lines to stdout,
 * stderr or appended files, and a fallback core writing sampled JSON objects to standard error.
 * Both build each record in a thread-local buffer using the encode helpers, then write it in one
 * locked pass so concurrent records never interleave. MakeConsoleCore opens the outputs up front
 * and closes any it already opened if one fails.
 */
#include "pkg/log/core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "pkg/common/io.hpp"
#include "pkg/log/encode.hpp"
#include "pkg/log/sampler.hpp"
#include "pkg/log/stacktrace.hpp"

namespace qel::log {
namespace {

struct Output {
  int fd;
  bool owned;
};

void WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    // write may accept only part of the text; the loop resumes at the first unwritten byte.
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are not reported anywhere
    }
    done += static_cast<size_t>(n);
  }
}

// A per-thread line buffer: a written record then costs no allocation once
// the buffer has grown to the usual line length.
std::string& LineBuffer() {
  thread_local std::string line;
  // Every call clears the buffer, so a record must be finished before the next call on the same
  // thread.
  line.clear();
  return line;
}

void ReleaseIfHuge(std::string& line) {
  // Past 64 KiB the memory is dropped so one huge record doesn't stay held for the rest of the
  // thread's life.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

void AppendMembers(std::string& out, bool first, Fields fields, JSONStyle style) {
  const char* sep = style == JSONStyle::Spaced ? ", " : ",";
  for (const auto& f : fields) {
    // first says whether the output already has members: with an empty context no separator
    // precedes the first field.
    if (!first) out += sep;
    first = false;
    AppendMember(out, f, style);
  }
}

// Tab-separated console lines: time, level, [caller], message, [context].
class ConsoleCore : public Core {
 public:
  ConsoleCore(Level level, bool addCaller, std::vector<Output> outs)
      : Core(level), add_caller_(addCaller), outs_(std::move(outs)) {}
  ~ConsoleCore() override {
    for (auto& o : outs_)
      if (o.owned) ::close(o.fd);
  }

  void AppendContext(std::string& context, Fields fields) const override {
    AppendMembers(context, context.empty(), fields, JSONStyle::Spaced);
  }

  void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
             const std::source_location& loc) override {
    std::string& line = LineBuffer();
    AppendTime(line, std::chrono::system_clock::now());
    line.push_back('\t');
    line.append(LevelUpper(l));
    line.push_back('\t');
    if (add_caller_) {
      AppendCaller(line, loc);
      line.push_back('\t');
    }
    line.append(msg);
    // Braces appear only when there is something to show, e.g. `...\tINFO\tstarted\t{"port": 80}`;
    // a record with no context or fields ends at the message.
    if (!context.empty() || fields.size() != 0) {
      line += "\t{";
      line += context;
      AppendMembers(line, context.empty(), fields, JSONStyle::Spaced);
      line.push_back('}');
    }
    line.push_back('\n');
    {
      // One write per output under the lock: lines never interleave.
      std::lock_guard lk(mu_);
      // Each output gets the whole line; naming "stdout" twice in the paths writes every line
      // twice.
      for (const auto& o : outs_) WriteAll(o.fd, line);
    }
    ReleaseIfHuge(line);
  }

 private:
  bool add_caller_;
  std::vector<Output> outs_;
  std::mutex mu_;
};

// JSON lines on standard error at info level, sampled.
class FallbackCore : public Core {
 public:
  FallbackCore() : Core(Level::Info) {}

  void AppendContext(std::string& context, Fields fields) const override {
    AppendMembers(context, context.empty(), fields, JSONStyle::Compact);
  }

  void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
             const std::source_location& loc) override {
    {
      std::lock_guard lk(mu_);
      // Sampling runs before encoding, so dropped records cost no formatting; the sampler needs
      // the lock because it keeps counts.
      if (!sampler_.Allow(l, msg, Sampler::Clock::now())) return;
    }
    auto now = std::chrono::system_clock::now();
    std::string& line = LineBuffer();
    line += "{\"level\":";
    AppendJSONString(line, LevelLower(l));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Seconds and zero-padded microseconds: us = 5000042 gives "ts":5.000042.
    fmt::format_to(std::back_inserter(line), ",\"ts\":{}.{:06}", us / 1000000, us % 1000000);
    line += ",\"caller\":";
    // The caller is built separately so AppendJSONString can escape it.
    std::string caller;
    AppendCaller(caller, loc);
    AppendJSONString(line, caller);
    line += ",\"msg\":";
    AppendJSONString(line, msg);
    if (!context.empty()) {
      line.push_back(',');
      line += context;
    }
    // false: "msg" always precedes, so every field needs a leading comma.
    AppendMembers(line, false, fields, JSONStyle::Compact);
    // Error and every level above it carry a stack trace.
    if (l >= Level::Error) {
      line += ",\"stacktrace\":";
      // Skip this function and Logger::Write.
      AppendJSONString(line, StackTrace(2));
    }
    line += "}\n";
    {
      std::lock_guard lk(mu_);
      WriteAll(STDERR_FILENO, line);
    }
    ReleaseIfHuge(line);
  }

 private:
  std::mutex mu_;
  Sampler sampler_;  // guarded by mu_
};

}  // namespace

common::Result<std::shared_ptr<Core>> MakeConsoleCore(Level level, bool addCaller,
                                                      const std::vector<std::string>& paths) {
  std::vector<Output> outs;
  for (const auto& p : paths) {
    if (p == "stdout") {
      outs.push_back({STDOUT_FILENO, false});
    } else if (p == "stderr") {
      outs.push_back({STDERR_FILENO, false});
    } else {
      // 0666: the process umask takes off what it forbids.
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        int e = errno;
        // Closes files opened for earlier paths so a failed call leaks no descriptor.
        for (auto& o : outs)
          if (o.owned) ::close(o.fd);
        return common::Fail(common::ErrnoError("open " + p, e));
      }
      outs.push_back({fd, true});
    }
  }
  return std::make_shared<ConsoleCore>(level, addCaller, std::move(outs));
}

std::shared_ptr<Core> MakeFallbackCore() { return std::make_shared<FallbackCore>(); }

}  // namespace qel::log
