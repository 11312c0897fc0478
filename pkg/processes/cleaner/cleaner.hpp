// The quota cleaner. At every tick it sums the sizes of the stored messages
// and, when the sum exceeds the soft quota, deletes the oldest messages that
// are not stashed (file and index rows) until the excess is gone, handing each
// deleted message to the delete queue so the registry withdraws it too.
//
// A pass works in at most kMaxIterations batches; a batch selects one row per
// kAverageMessageSize bytes still to clear, so a large excess is cleared with a
// few large selections. An excess within kAverageMessageSize is tolerated.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/context.hpp"
#include "pkg/common/queue.hpp"
#include "pkg/common/result.hpp"
#include "pkg/data/models/message.hpp"
#include "pkg/log/log.hpp"

namespace qel::cleaner {

inline constexpr int kMaxIterations = 10;
inline constexpr int64_t kAverageMessageSize = 76800;  // 75 KiB
inline constexpr size_t kMaxListedErrors = 10;
// Used when the configured interval is not positive.
inline constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::minutes(1);

using DeleteQueue = common::BoundedQueue<models::Message>;

// GiB as a 32-bit float to bytes: the product is taken in 32-bit floating
// point, then truncated toward zero (0.1 gives 107374184).
int64_t QuotaBytes(float gb);

// A row as the cleaner sees it.
struct Row {
  std::string hash;
  int64_t ctime = 0;
  int64_t size = 0;
  std::optional<bool> stashed;
};

class Cleaner {
 public:
  // Process body: a pass at every tick until ctx ends.
  void Run(const common::Context& ctx);

  // One pass. ctx bounds only the waits on a full delete queue.
  common::Status clean(const common::Context& ctx);
  // One batch: deletes rows in order until toClear bytes are gone.
  struct BatchResult {
    int64_t left = 0;     // bytes still to clear
    common::Error err;    // the collected failures, nil if none
    bool stopped = false; // the delete queue stayed full until ctx ended
  };
  BatchResult realClean(const common::Context& ctx, const std::vector<Row>& rows, int64_t toClear);

  const std::string& RootPath() const { return rootPath_; }
  int64_t HardQuotaBytes() const { return hardQuotaBytes_; }
  int64_t SoftQuotaBytes() const { return softQuotaBytes_; }
  std::chrono::nanoseconds Interval() const { return interval_; }

 private:
  friend Cleaner NewCleaner(std::string rootPath, std::chrono::nanoseconds interval,
                            DeleteQueue& syncDeleteChan, float hardQuotaGb, float softQuotaGb);
  Cleaner(std::string rootPath, std::chrono::nanoseconds interval, DeleteQueue& q, int64_t hard,
          int64_t soft);

  std::string rootPath_;
  int64_t hardQuotaBytes_;
  int64_t softQuotaBytes_;
  std::chrono::nanoseconds interval_;
  DeleteQueue* syncDeleteChan_;
  log::Logger logger_;
};

// Builds the cleaner; cannot fail. A non-positive interval is replaced by
// kDefaultInterval, with a warning.
Cleaner NewCleaner(std::string rootPath, std::chrono::nanoseconds interval,
                   DeleteQueue& syncDeleteChan, float hardQuotaGb, float softQuotaGb);

// Adds text to errs only while errs holds fewer than kMaxListedErrors entries.
void appendError(std::vector<std::string>& errs, std::string text);

}  // namespace qel::cleaner
