#include "pkg/processes/cleaner/cleaner.hpp"

#include <cmath>
#include <limits>

#include "pkg/common/ticker.hpp"
#include "pkg/data/models/email_object.hpp"
#include "pkg/sentry/sentry.hpp"

namespace qel::cleaner {

using common::Error;
using common::Errorf;

int64_t QuotaBytes(float gb) {
  // The product stays a 32-bit float on purpose: that is how the quota has
  // always been computed, and 0.1 GiB must stay 107374184 bytes.
  const float b = gb * 1073741824.0f;
  if (std::isnan(b)) return 0;
  if (b >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (b <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(b);
}

void appendError(std::vector<std::string>& errs, std::string text) {
  if (errs.size() < kMaxListedErrors) errs.push_back(std::move(text));
}

Cleaner::Cleaner(std::string rootPath, std::chrono::nanoseconds interval, DeleteQueue& q,
                 int64_t hard, int64_t soft)
    : rootPath_(std::move(rootPath)),
      hardQuotaBytes_(hard),
      softQuotaBytes_(soft),
      interval_(interval),
      syncDeleteChan_(&q),
      logger_(log::Instance().With({log::String("component", "Cleaner")})) {}

Cleaner NewCleaner(std::string rootPath, std::chrono::nanoseconds interval,
                   DeleteQueue& syncDeleteChan, float hardQuotaGb, float softQuotaGb) {
  Cleaner c(std::move(rootPath), interval, syncDeleteChan, QuotaBytes(hardQuotaGb),
            QuotaBytes(softQuotaGb));
  if (interval.count() <= 0) {
    // A ticker needs a positive period; a zero or negative one from the
    // configuration would otherwise spin or never tick.
    c.logger_.Warn("non-positive cleaner interval, using the default",
                   {log::Duration("interval", interval), log::Duration("default", kDefaultInterval)});
    c.interval_ = kDefaultInterval;
  }
  return c;
}

void Cleaner::Run(const common::Context& ctx) {
  logger_.Info("start cleaner", {log::String("rootPath", rootPath_)});
  common::Ticker ticker(interval_);
  while (ticker.Wait(ctx)) {
    auto st = clean(ctx);
    if (!st) {
      logger_.Error("clean finished with error", {log::Err(st.error())});
      sentry::CaptureException(st.error());
    }
  }
  logger_.Info("context is done, stopping");
}

common::Status Cleaner::clean(const common::Context& ctx) {
  auto total = models::NewEmailObject().GetTotalSize();
  if (!total) return common::Failf("error getting current size: {}", total.error());
  if (*total <= softQuotaBytes_) return {};

  const int64_t excess = *total - softQuotaBytes_;
  int64_t left = excess;
  for (int i = 0; i < kMaxIterations && left > kAverageMessageSize; ++i) {
    auto objects = models::NewEmailObject().GetAll(models::SortOrderAsc, left / kAverageMessageSize);
    if (!objects) return common::Failf("error getting object to delete: {}", objects.error());
    std::vector<Row> rows;
    rows.reserve(objects->size());
    for (auto& o : *objects) rows.push_back({std::move(o.Eo), o.Ctime, o.Size, o.Stashed});

    auto batch = realClean(ctx, rows, left);
    left = batch.left;
    if (batch.err) return common::Failf("error deleting objects: {}", batch.err);
    if (batch.stopped) return {};
  }

  // The excess stays only when stashed rows or failures block progress. It is
  // worth an error report only once the store is past the middle between the
  // soft and the hard quota; below that it is ordinary churn.
  if (left > kAverageMessageSize && excess > (hardQuotaBytes_ - softQuotaBytes_) / 2) {
    return common::Failf("after {} iterations {} KB still hasn't been cleared, should have been cleared {} KB",
                         kMaxIterations, left / 1024, excess / 1024);
  }
  return {};
}

Cleaner::BatchResult Cleaner::realClean(const common::Context& ctx, const std::vector<Row>& rows,
                                        int64_t toClear) {
  int64_t cleared = 0;
  std::vector<std::string> errs;
  errs.reserve(kMaxListedErrors);
  BatchResult res;
  for (const auto& row : rows) {
    if (cleared >= toClear) break;
    if (row.stashed.value_or(false)) continue;  // stashed messages are kept for good

    auto msg = models::NewMessage(row.hash, row.ctime, row.stashed);
    if (!msg) {
      logger_.Warn("skip object", {log::String("hash", row.hash), log::Err(msg.error())});
      continue;
    }
    auto st = msg->Delete(rootPath_);
    if (!st) {
      appendError(errs, fmt::format("{} for object {}", st.error().Text(), row.hash));
      continue;
    }
    cleared += row.size;
    if (!syncDeleteChan_->Push(ctx, *msg)) {
      // The node is stopping and the queue's consumer is gone: the message is
      // deleted here but will not be withdrawn from the registry in this run.
      logger_.Warn("delete queue is full and the node is stopping, message not queued for withdrawal",
                   {log::String("hash", row.hash)});
      res.stopped = true;
      break;
    }
  }
  res.left = toClear - cleared;
  if (!errs.empty()) {
    std::string joined;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i > 0) joined += ';';
      joined += errs[i];
    }
    res.err = Errorf("error during cleanup procedure: {}", joined);
  }
  return res;
}

}  // namespace qel::cleaner
