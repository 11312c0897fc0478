/*
 * Sends one built Body per call as an HTTP/1.1 POST through a libcurl easy handle that the Poster
 * keeps for its whole life, so the connection can stay open between calls. A read callback pulls
 * the body through a BodyReader, and a write callback gathers the answer into the result. The
 * handle's options are set again before every transfer.
 */
#include "cmd/post/http_poster.hpp"

#include <curl/curl.h>

#include <cstring>

namespace qel::post {

namespace {
constexpr size_t kMaxAnswer = 64 * 1024;

// Upload callback. Returning 0 tells libcurl the body is complete, and CURL_READFUNC_ABORT stops
// the transfer, so a read error other than end of stream fails the post instead of sending a short
// body.
size_t ReadBody(char* dst, size_t size, size_t nitems, void* userdata) {
  auto* reader = static_cast<BodyReader*>(userdata);
  auto res = reader->Read(std::span(reinterpret_cast<uint8_t*>(dst), size * nitems));
  if (res.n > 0) return res.n;
  if (res.err && !res.err.Is(common::ErrEOF())) return CURL_READFUNC_ABORT;
  return 0;
}

// Keeps at most kMaxAnswer bytes but always reports n bytes consumed, because a smaller return
// would make libcurl abort; e.g. a 70 000-byte answer stores only its first 65 536 bytes.
size_t WriteAnswer(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  size_t n = size * nmemb;
  if (out->size() < kMaxAnswer) out->append(data, std::min(n, kMaxAnswer - out->size()));
  return n;
}
}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Poster::Poster(std::string url, std::string token, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {
  curl_ = curl_easy_init();
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: application/octet-stream");
  if (!token.empty()) {
    auth_ = "Authorization: Bearer " + token;
    h = curl_slist_append(h, auth_.c_str());
  }
  // The peer sends its body at once, without waiting for 100 Continue.
  h = curl_slist_append(h, "Expect:");
  headers_ = h;
}

Poster::~Poster() {
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

PostResult Poster::Post(const Body& body) {
  PostResult res;
  auto* c = static_cast<CURL*>(curl_);
  if (!c) {
    res.error = "curl_easy_init failed";
    return res;
  }
  BodyReader reader(body);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Timeouts must not rely on signals, as several Posters run at once on threads of their own.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns off any proxy, including one taken from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));

  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  res.latency = std::chrono::steady_clock::now() - start;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  if (rc != CURLE_OK) {
    res.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A node that answers and closes before reading the whole body (401, 400,
    // an over-long body) still gave an answer: keep it.
    if (res.status < 200) res.status = 0;
  }
  return res;
}

}  // namespace qel::post
