// The cleaner inside a running node: once the soft quota is passed, the
// oldest unstashed messages go, file and rows; a stashed one stays.
//
// The messages are stored by a first node with a large quota, so that the
// cleaner of the second node, started on the same store with a small quota,
// finds them all at once and its result does not depend on timing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/e2e/node_fixture.hpp"

namespace qel::e2e {
namespace {

TEST(EndToEndCleaner, OldestUnstashedMessagesAreRemovedAboveTheSoftQuota) {
  testutil::TempDir dir;
  testutil::TempDir work;
  std::vector<std::string> hashes;
  {
    Node filler({}, dir.Path().string());
    for (int i = 0; i < 11; ++i) {
      std::string body = "Subject: m" + std::to_string(i) + "\r\n\r\n" + std::string(100000, 'a' + i);
      testutil::WriteFile(work / "msg", body);
      auto r = testutil::Run({testutil::BinPath("qel-post"), work / "msg", "--url", filler.Url(), "--token",
                              kToken, "--from", "f@example.org"});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err << filler.Log();
      hashes.push_back(Sha224Hex(body));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct ctimes
    }
    ASSERT_EQ(filler.Stop(), 0);
  }
  // The oldest is stashed; a file is left in the spool as by a crash.
  Node probe({}, dir.Path().string());  // only to learn the paths
  const std::string index = probe.Index(), root = probe.Root(), spool = probe.Spool();
  ASSERT_EQ(probe.Stop(), 0);
  Exec(index, "UPDATE eo SET stashed = 1 WHERE eo = '" + hashes[0] + "'");
  testutil::WriteFile(spool + "/saver4242", "interrupted upload");

  NodeOptions o;
  o.softQuotaGb = 0.0005;  // 536870 bytes: room for about five messages
  o.hardQuotaGb = 0.001;
  o.cleanerInterval = "200ms";
  Node node(o, dir.Path().string());
  // A pass deletes until the store is back under the soft quota; the test
  // waits for that end, when no deletion is in progress any more.
  const int64_t soft = 536870;
  auto total = [&] {
    int64_t sum = 0;
    for (const auto& r : EoRows(index)) sum += r.size;
    return sum;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return total() <= soft; }, 60000)) << total() << node.Log();
  EXPECT_TRUE(DirEmpty(spool));

  std::set<std::string> present;
  for (const auto& r : EoRows(index)) present.insert(r.hash);
  auto fileOf = [&](const std::string& h) { return root + "/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h; };
  EXPECT_TRUE(present.count(hashes[0])) << "the stashed message was deleted";
  EXPECT_TRUE(std::filesystem::exists(fileOf(hashes[0])));
  // The deleted ones are the oldest unstashed: a run from message 1 on.
  size_t firstKept = 1;
  while (firstKept < hashes.size() && !present.count(hashes[firstKept])) ++firstKept;
  EXPECT_GT(firstKept, 1u);
  EXPECT_LT(firstKept, hashes.size());
  for (size_t i = 1; i < hashes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(present.count(hashes[i]) == 1, i >= firstKept);
    EXPECT_EQ(std::filesystem::exists(fileOf(hashes[i])), i >= firstKept);
  }
  EXPECT_EQ(node.Log().find("clean finished with error"), std::string::npos) << node.Log();
  EXPECT_EQ(node.Stop(), 0) << node.Log();
}

}  // namespace
}  // namespace qel::e2e
