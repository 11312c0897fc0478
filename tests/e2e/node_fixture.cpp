/*
 * Runs the node binary as a child process for end-to-end tests and gives the tests raw access to
 * what it does. It provides an HTTP/1.1 client over plain sockets, direct SQLite reads and writes
 * of the node's index file, and the byte encoding and hashes the tests need to build and check
 * messages. A Node writes a config into its directory, starts the process with that config and
 * waits until the port accepts connections; Stop sends SIGTERM and turns the result into a single
 * int. Each index helper opens its own connection per call, so it can run while the node holds the
 * file.
 */
#include "tests/e2e/node_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace qel::e2e {

namespace fs = std::filesystem;

const testutil::TempDir& RegistryKeys() {
  // Built on the first call, with thread-safe static initialisation, and never deleted, so every
  // Node in the process shares one key pair. An empty string from MakeRSAKeyPair counts as
  // success.
  static testutil::TempDir* keys = [] {
    auto* d = new testutil::TempDir();
    EXPECT_EQ(testutil::MakeRSAKeyPair(d->Path().string()), "");
    return d;
  }();
  return *keys;
}

Node::Node(NodeOptions o, std::string dir) : dir_(std::move(dir)) {
  // Without a directory the Node owns a fresh temp dir; with one, several Nodes can use the same
  // store one after another, as the cleaner test does.
  if (dir_.empty()) {
    own_ = std::make_unique<testutil::TempDir>();
    dir_ = own_->Path().string();
  }
  auto in = [&](const std::string& name) { return dir_ + "/" + name; };
  port_ = testutil::FreePort();
  const std::string root = Root();
  testutil::WriteFile(in("kuvo"), "e2e-storage\n");
  // Doubled braces are literal braces to fmt. The cleaner, saver and synchronizer are all given
  // the same storage root.
  std::string config = fmt::format(R"({{
  "server": {{"address": "127.0.0.1:{}", "token": "{}", "readTimeout": "{}", "writeTimeout": "{}"}},
  "logger": {{"level": "info", "outputPaths": ["stdout"]}},
  "cleaner": {{"rootDir": "{}", "hardQuotaGb": {}, "softQuotaGb": {}, "interval": "{}"}},
  "crypter": {{"publicKey": "{}"}},
  "saver": {{"rootDir": "{}", "indexFileName": "{}", "addressHashKey": "{}"}},
  "synchronizer": {{"rootDir": "{}", "kuvoFile": "{}", "storageIDFile": "{}"}},
  "sentry": {{"enabled": false}}
}}
)",
                                   port_, kToken, o.readTimeout, o.writeTimeout, root, o.hardQuotaGb,
                                   o.softQuotaGb, o.cleanerInterval, RegistryKeys() / "pub.pem", root,
                                   Index(), kAddressKey, root, in("kuvo"), in("state/storage-id"));
  testutil::WriteFile(in("node.json"), config);
  // PROCESSES_TO_RUN comes from the options and SENTRY_DSN is set empty; stdout and stderr go to
  // files in the node's directory.
  proc_ = std::make_unique<testutil::Process>(
      std::vector<std::string>{testutil::BinPath("qel-node"), "run", "--config", in("node.json")},
      std::map<std::string, std::string>{{"PROCESSES_TO_RUN", o.processes}, {"SENTRY_DSN", ""}},
      in("node.out"), in("node.err"));
  // The node counts as up once a TCP connect succeeds, polled for up to 60 s. If it never listens
  // the test fails, but the Node is still built and the destructor still stops the process.
  bool up = testutil::WaitFor(
      [&] {
        int fd = Connect(port_);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      60000);
  EXPECT_TRUE(up) << "the node did not start listening:\n" << Log();
}

Node::~Node() {
  // Stops the process if the test did not call Stop itself.
  if (proc_) Stop();
}

int Node::Stop() {
  if (!proc_) return -1;
  proc_->Signal(SIGTERM);
  auto r = proc_->Wait(60000);
  proc_.reset();
  // Returns the exit code on a normal exit, or -100 minus the signal number when a signal ended it
  // (e.g. -109 for signal 9), and -1 when already stopped.
  return r.signal != 0 ? -100 - r.signal : r.exit_code;
}

bool DirEmpty(const std::string& dir) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and counts as not empty, so a wait on it keeps
  // waiting.
  return fs::is_empty(dir, ec) && !ec;
}

namespace {
struct Db {
  explicit Db(const std::string& path) {
    // READWRITE without CREATE, so a missing index file fails the open instead of creating an
    // empty one.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    // The 10 s busy timeout lets a helper wait while the node holds a lock instead of failing at
    // once.
    sqlite3_busy_timeout(db, 10000);
  }
  ~Db() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

std::vector<std::string> TextColumn(const std::string& index, const std::string& sql,
                                    const std::string& hash) {
  Db d(index);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(d.db);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the hash text.
  sqlite3_bind_text(st, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}
}  // namespace

std::vector<EoRow> EoRows(const std::string& index) {
  Db d(index);
  sqlite3_stmt* st = nullptr;
  std::vector<EoRow> out;
  // Oldest first; rowid breaks ties between rows with the same ctime, so they stay in insertion
  // order.
  EXPECT_EQ(sqlite3_prepare_v2(d.db, "SELECT eo, ctime, size, stashed FROM eo ORDER BY ctime, rowid", -1,
                               &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(d.db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    EoRow r;
    r.hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    r.ctime = sqlite3_column_int64(st, 1);
    // A NULL size reads as 0, since SQLite converts NULL to integer zero.
    r.size = sqlite3_column_int64(st, 2);
    // A NULL stashed leaves the field as EoRow initialises it.
    if (sqlite3_column_type(st, 3) != SQLITE_NULL) r.stashed = sqlite3_column_int(st, 3) != 0;
    out.push_back(r);
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<std::string> SenderHashes(const std::string& index, const std::string& hash) {
  return TextColumn(index, "SELECT sh FROM sh WHERE eo = ? ORDER BY rowid", hash);
}

std::vector<std::string> RecipientHashes(const std::string& index, const std::string& hash) {
  return TextColumn(index, "SELECT rh FROM rh WHERE eo = ? ORDER BY rowid", hash);
}

void Exec(const std::string& index, const std::string& sql) {
  Db d(index);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
}

int Connect(int port) {
  // SOCK_CLOEXEC keeps the socket out of the child processes the tests start.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect closes the socket and returns -1, which Node's startup wait treats as "not
  // yet".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the node stopped reading: its answer tells why
    }
    done += static_cast<size_t>(n);
  }
}

Answer ReadAnswer(int fd, std::chrono::seconds timeout) {
  // SO_RCVTIMEO makes each recv fail after the timeout with no data, which ends the read with what
  // has arrived so far.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char tmp[65536];
  Answer a;
  size_t end;
  // Reads until the blank line that ends the headers; a close or timeout before that returns
  // status 0 and an empty body.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return a;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  // The status is the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 422 ..." gives 422; any other
  // status line leaves 0.
  if (head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(head.substr(9, 3));
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(::tolower(c));
  size_t length = 0;
  // Header names are matched in lower case, and stoul skips the space after the colon; without
  // Content-Length the body is empty.
  if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
  std::string body = buf.substr(end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    body.append(tmp, static_cast<size_t>(n));
  }
  // Bytes past the announced length are dropped.
  a.body = body.substr(0, length);
  return a;
}

Answer Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  // A failed connect gives a default Answer, which the callers check as status 0.
  if (fd < 0) return {};
  SendAll(fd, request);
  Answer a = ReadAnswer(fd);
  ::close(fd);
  return a;
}

std::string Request(const std::string& body, const std::vector<std::string>& headers,
                    const std::string& method, bool noLength) {
  std::string r = method + " /v1/message HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  // noLength leaves out Content-Length, so the request has neither a length nor chunked encoding;
  // the "no body" case relies on this.
  if (!noLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::vector<std::string> GoodHeaders() {
  return {std::string("Authorization: Bearer ") + kToken, "Content-Type: application/octet-stream"};
}

// A container is one type byte, a 4-byte big-endian length, then the data: Container(0x73, "x@y")
// gives 73 00 00 00 03 followed by "x@y".
std::string Container(uint8_t type, std::string_view data) {
  std::string c(5, '\0');
  c[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(data.size());
  // Shifts of 24, 16, 8 and 0 put the most significant byte first.
  for (int i = 0; i < 4; ++i) c[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return c.append(data);
}

std::string Sha224Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha224(), nullptr);
  std::string out;
  // Two lowercase hex digits per byte: the 28-byte SHA-224 digest becomes 56 characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string HmacHex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Empty input gets a pointer to a one-byte constant, so HMAC is never given the possibly null
  // data() of an empty view along with length 0.
  static const unsigned char kNone = 0;
  // The key is kAddressKey read as 40 raw bytes; the SHA-256 result becomes 64 hex characters.
  HMAC(EVP_sha256(), kAddressKey, 40,
       data.empty() ? &kNone : reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace qel::e2e
