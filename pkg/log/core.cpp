#include "pkg/log/core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "pkg/common/io.hpp"
#include "pkg/log/encode.hpp"

namespace qel::log {
namespace {

struct Output {
  int fd;
  bool owned;
};

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are not reported anywhere
    }
    done += static_cast<size_t>(n);
  }
}

class ConsoleCore : public Core {
 public:
  ConsoleCore(Level level, bool addCaller, std::vector<Output> outs)
      : level_(level), add_caller_(addCaller), outs_(std::move(outs)) {}
  ~ConsoleCore() override {
    for (auto& o : outs_)
      if (o.owned) ::close(o.fd);
  }

  bool Enabled(Level l) const override { return l >= level_; }

  void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
             const std::source_location& loc) override {
    std::string line;
    line.reserve(128 + msg.size() + context.size());
    AppendTime(line, std::chrono::system_clock::now());
    line.push_back('\t');
    line.append(LevelUpper(l));
    line.push_back('\t');
    if (add_caller_) {
      AppendCaller(line, loc);
      line.push_back('\t');
    }
    line.append(msg);
    if (!context.empty() || fields.size() != 0) {
      line += "\t{";
      line += context;
      bool first = context.empty();
      for (const auto& f : fields) {
        if (!first) line += ", ";
        first = false;
        AppendMember(line, f);
      }
      line.push_back('}');
    }
    line.push_back('\n');
    std::lock_guard lk(mu_);
    for (const auto& o : outs_) WriteAll(o.fd, line);
  }

 private:
  Level level_;
  bool add_caller_;
  std::vector<Output> outs_;
  std::mutex mu_;
};

// JSON lines on standard error at info level. Of the records that share a level
// and message, the first 100 of each second are written, then every 100th.
class FallbackCore : public Core {
 public:
  bool Enabled(Level l) const override { return l >= Level::Info; }

  void Write(Level l, std::string_view msg, const std::string& context, Fields fields,
             const std::source_location& loc) override {
    auto now = std::chrono::system_clock::now();
    {
      std::lock_guard lk(mu_);
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      auto& c = counts_[{static_cast<int>(l), std::string(msg)}];
      if (c.second != sec) c = {0, sec};
      uint64_t n = ++c.first;
      if (n > 100 && (n - 100) % 100 != 0) return;
    }
    std::string line = "{\"level\":";
    AppendJSONString(line, LevelLower(l));
    double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
    line += fmt::format(",\"ts\":{:.6f},\"caller\":", ts);
    std::string caller;
    AppendCaller(caller, loc);
    AppendJSONString(line, caller);
    line += ",\"msg\":";
    AppendJSONString(line, msg);
    if (l >= Level::Error) line += ",\"stacktrace\":\"\"";
    if (!context.empty()) {
      line += ",";
      line += context;
    }
    for (const auto& f : fields) {
      line += ",";
      AppendMember(line, f);
    }
    line += "}\n";
    std::lock_guard lk(mu_);
    WriteAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<int, std::string>, std::pair<uint64_t, int64_t>> counts_;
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
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        int e = errno;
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
