// Messages posted with qel-post to a running qel-node come back from its
// store, decrypted with the registry's private key, as the containers that
// were posted (less those the node drops), and are indexed with the right
// sizes and keyed address hashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/e2e/node_fixture.hpp"

namespace qel::e2e {
namespace {

// The containers of a stream that the node keeps: those with an encrypted twin.
std::string KeptContainers(const std::string& stream) {
  // Container type bytes whose containers are expected back from the store; a container of any
  // other type is left out of the expected stream.
  static const std::set<uint8_t> kept = {0x44, 0x48, 0x49, 0x65, 0x68, 0x69, 0x72, 0x73};
  // The first four bytes of a stream are copied unchanged; after them each container is one type
  // byte, a four-byte big-endian length and that many data bytes, so a container of length 3 spans
  // 8 bytes.
  std::string out = stream.substr(0, 4);
  size_t pos = 4;
  // Stops once fewer than five bytes remain, so a trailing partial header is dropped; a container
  // whose length runs past the end is copied short by substr.
  while (pos + 5 <= stream.size()) {
    uint8_t type = static_cast<uint8_t>(stream[pos]);
    uint32_t len = 0;
    // Builds the length most significant byte first: bytes 00 00 01 02 give 258.
    for (int i = 1; i <= 4; ++i) len = len << 8 | static_cast<uint8_t>(stream[pos + i]);
    if (kept.count(type)) out += stream.substr(pos, 5 + len);
    pos += 5 + len;
  }
  return out;
}

// One qel-post run: args go both to the run that writes the reference stream and to the run that
// posts, so the two carry the same containers; from and rcpts are what the index must hold.
struct Posted {
  std::string name;
  std::vector<std::string> args;  // envelope options of qel-post
  std::optional<std::string> from;
  std::vector<std::string> rcpts;
  std::string body;
};

TEST(EndToEnd, PostedMessagesAreStoredEncryptedAndIndexed) {
  Node node;
  testutil::TempDir work;
  testutil::WriteFile(work / "subject", "Quarterly figures");
  testutil::WriteFile(work / "reason", "spam score 0.1");

  std::string big;
  // Appends numbered lines until the body reaches 3 MiB, so the last line takes it just past that
  // size.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " of a long message\r\n";
  std::vector<Posted> posted = {
      {"full envelope",
       {"--from", "alice@example.org", "--rcpt", "bob@example.net", "--rcpt", "carol@example.com", "--rcpt",
        "dave@example.edu", "--helo", "mx.example.org", "--auth", "alice", "--client-host",
        "mail.example.org", "--client-ip", "192.0.2.7", "--direction", "incoming", "--container",
        "0x74:" + (work / "subject"), "--container", "0x52:" + (work / "reason")},
       "alice@example.org",
       {"bob@example.net", "carol@example.com", "dave@example.edu"},
       "From: alice@example.org\r\nSubject: Quarterly figures\r\n\r\n" + std::string(80 * 1024, 'q') + "\r\n"},
      {"no sender, version 1, unknown container",
       {"--rcpt", "postmaster@example.org", "--proto-version", "1", "--container", "0x24:" + (work / "subject")},
       std::nullopt,
       {"postmaster@example.org"},
       "Subject: bounce\r\n\r\nundeliverable unique-body-marker\r\n"},
      {"large message", {"--from", "big@example.org"}, "big@example.org", {}, big},
  };

  // Each message is sent twice: first with --out to a file as the reference stream, then to the
  // node with the bearer token.
  for (size_t i = 0; i < posted.size(); ++i) {
    const auto& p = posted[i];
    SCOPED_TRACE(p.name);
    const std::string msg = work / ("msg" + std::to_string(i));
    testutil::WriteFile(msg, p.body);
    std::vector<std::string> out = {testutil::BinPath("qel-post"), msg, "--out", work / ("stream" + std::to_string(i))};
    out.insert(out.end(), p.args.begin(), p.args.end());
    auto w = testutil::Run(out);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::vector<std::string> post = {testutil::BinPath("qel-post"), msg, "--url", node.Url(), "--token", kToken};
    post.insert(post.end(), p.args.begin(), p.args.end());
    auto r = testutil::Run(post);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << node.Log();
    // qel-post prints the HTTP status it got; 201 means the node accepted the message.
    EXPECT_EQ(r.out, "HTTP 201\n");
  }

  // Checked only after all posts: one index row and one store file per message, and nothing left
  // in the spool.
  auto rows = EoRows(node.Index());
  ASSERT_EQ(rows.size(), posted.size());
  EXPECT_EQ(FilesUnder(node.Root()).size(), posted.size());
  EXPECT_TRUE(DirEmpty(node.Spool()));

  for (size_t i = 0; i < posted.size(); ++i) {
    const auto& p = posted[i];
    SCOPED_TRACE(p.name);
    // Store files are named by the SHA-224 hex of the message body, under two directory levels of
    // two characters each: a hash starting "ab12" lands at root/ab/12/ab12….
    const std::string hash = Sha224Hex(p.body);
    const std::string file = node.Root() + "/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash;
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string stored = testutil::ReadFile(file);
    // The marker is only in the second body and example.org in the first and third, so these finds
    // check that no clear text is written to disk.
    EXPECT_EQ(stored.find("unique-body-marker"), std::string::npos);
    EXPECT_EQ(stored.find("example.org"), std::string::npos);

    auto dec = testutil::Run({testutil::BinPath("qel-decrypt"), "--key", RegistryKeys() / "priv.pem", file});
    ASSERT_EQ(dec.exit_code, 0) << dec.err;
    EXPECT_TRUE(dec.out == KeptContainers(testutil::ReadFile(work / ("stream" + std::to_string(i)))))
        << "decrypted stream differs from the posted containers";

    auto row = std::find_if(rows.begin(), rows.end(), [&](const EoRow& r) { return r.hash == hash; });
    ASSERT_NE(row, rows.end());
    // The size column holds the length of the encrypted file on disk, not of the posted body.
    EXPECT_EQ(row->size, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(row->stashed, std::optional<bool>(false));
    // A message posted without --from is expected under the HMAC of the empty string, so each
    // message has exactly one sender hash.
    EXPECT_EQ(SenderHashes(node.Index(), hash), std::vector<std::string>{HmacHex(p.from.value_or(""))});
    std::vector<std::string> rh;
    for (const auto& r : p.rcpts) rh.push_back(HmacHex(r));
    // Recipient hashes must come back in the order the --rcpt options were given; the large
    // message has none and expects an empty list.
    EXPECT_EQ(RecipientHashes(node.Index(), hash), rh);
  }

  // Clear addresses never reach the index.
  for (const auto& f : FilesUnder(node.Dir() + "/index")) {
    // Every file under the index directory is read as raw bytes, so a clear address in the
    // database or any side file would be found.
    EXPECT_EQ(testutil::ReadFile(f).find("alice@example.org"), std::string::npos) << f;
  }

  // The node must exit with code 0 on SIGTERM, and its output must never contain the token.
  EXPECT_EQ(node.Stop(), 0) << node.Log();
  EXPECT_EQ(node.Log().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace qel::e2e
