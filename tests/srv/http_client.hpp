// A small blocking HTTP/1.1 client on a raw socket, for driving the server
// byte by byte: requests are written as given, responses parsed as they come
// (1xx included). Every receive gives up after a generous time-out, so a
// misbehaving server fails a test instead of hanging it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::srv::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1" with Host, the given headers (in order) and, when
// body is set, a Content-Length and the body.
std::string BuildRequest(std::string_view method, std::string_view target, const Headers& headers,
                         std::optional<std::string_view> body);

class HttpClient {
 public:
  // Connects to "ip:port"; Connected() tells whether it worked.
  explicit HttpClient(const std::string& address, int receiveTimeoutMs = 30000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // The next response; nullopt when the connection ends or times out first.
  std::optional<HttpResponse> Read();
  // True when the server closes the connection (EOF or reset) before any
  // further byte comes, within the receive time-out.
  bool WaitClosed();
  // Stops sending (the server sees end of input) but keeps reading.
  void ShutdownWrite();
  void Close();

 private:
  bool fill();  // reads more into buf_; false on EOF, error or time-out

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; nullopt when no response came.
std::optional<HttpResponse> RoundTrip(const std::string& address, const std::string& request);

}  // namespace qel::srv::test
