// End-to-end helpers: a qel-node started from its real binary with a JSON
// configuration in a temporary directory, a registry key pair made with the
// openssl command, raw HTTP exchanges over loopback sockets, and direct reads
// of the node's index with the SQLite C API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/testutil/testutil.hpp"

namespace qel::e2e {

inline constexpr const char* kToken = "e2e-secret-token";
inline constexpr const char* kAddressKey = "00112233445566778899aabbccddeeff00112233";

// A 2048-bit RSA key pair: priv.pem and pub.pem (PKCS #1), made once per run.
const testutil::TempDir& RegistryKeys();

struct NodeOptions {
  std::string processes = "apiServer,cleaner";
  std::string readTimeout = "30s";
  std::string writeTimeout = "30s";
  double hardQuotaGb = 2;
  double softQuotaGb = 1;
  std::string cleanerInterval = "200ms";
};

class Node {
 public:
  // dir: where config, store and index live; a fresh temporary directory when
  // empty. A second node on the same dir finds the first one's store.
  explicit Node(NodeOptions opts = {}, std::string dir = "");
  ~Node();  // stops the node with SIGTERM if it still runs

  // Sends SIGTERM and waits for the exit code (-2 on time-out).
  int Stop();

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/message"; }
  std::string Root() const { return dir_ + "/data/store"; }
  std::string Spool() const { return dir_ + "/data/spool"; }
  std::string Index() const { return dir_ + "/index/eo.db"; }
  std::string Log() const {
    return testutil::ReadFile(dir_ + "/node.out") + testutil::ReadFile(dir_ + "/node.err");
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::unique_ptr<testutil::TempDir> own_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<testutil::Process> proc_;
};

using testutil::FilesUnder;
bool DirEmpty(const std::string& dir);

// Index rows, read directly from the database file.
struct EoRow {
  std::string hash;
  int64_t ctime = 0;
  int64_t size = 0;
  std::optional<bool> stashed;
};
std::vector<EoRow> EoRows(const std::string& index);
std::vector<std::string> SenderHashes(const std::string& index, const std::string& hash);
std::vector<std::string> RecipientHashes(const std::string& index, const std::string& hash);
void Exec(const std::string& index, const std::string& sql);

// Raw HTTP over a loopback socket.
struct Answer {
  int status = 0;      // 0 when the connection ended without an answer
  std::string body;
};
int Connect(int port);
// Writes all of data, ignoring a peer that stops reading.
void SendAll(int fd, std::string_view data);
// Reads one answer (headers and Content-Length body) or up to the close.
Answer ReadAnswer(int fd, std::chrono::seconds timeout = std::chrono::seconds(120));
// One request on a fresh connection.
Answer Exchange(int port, const std::string& request);
// "POST /v1/message HTTP/1.1" with the given headers and body (Content-Length added
// unless noLength).
std::string Request(const std::string& body, const std::vector<std::string>& headers,
                    const std::string& method = "POST", bool noLength = false);
std::vector<std::string> GoodHeaders();

// Container framing, for streams built by hand.
std::string Container(uint8_t type, std::string_view data);
std::string Sha224Hex(std::string_view data);
std::string HmacHex(std::string_view data);

}  // namespace qel::e2e
