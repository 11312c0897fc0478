// qel-post: the peer's side of the upload API. Builds a container stream from
// an RFC 5322 message file and envelope options, then writes it to a file or
// posts it to a node; with --count it is a load generator.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>

#include "cmd/post/http_poster.hpp"
#include "cmd/post/load.hpp"
#include "cmd/post/stream_builder.hpp"

using namespace qel;

namespace {

// Copies the stream to out in chunks of up to 64 KiB. '-' means standard output, which is left
// open. Returns the exit code: 0, or 1 once the first open, write, read or close failure has been
// reported.
int WriteStream(const post::Body& body, const std::string& out) {
  int fd = out == "-" ? STDOUT_FILENO : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::cerr << "failed to open " << out << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  post::BodyReader reader(body);
  common::FdWriter writer(fd);
  std::array<uint8_t, 64 * 1024> buf;
  int rc = 0;
  for (;;) {
    auto r = reader.Read(buf);
    if (r.n > 0) {
      auto w = writer.Write(std::span(buf.data(), r.n));
      if (w.err) {
        std::cerr << "failed to write " << out << ": " << w.err.Text() << "\n";
        rc = 1;
        break;
      }
    }
    // A read may return bytes and an error together, so the bytes are written before the error is
    // examined; end of stream is the normal way out of the loop.
    if (r.err) {
      if (!r.err.Is(common::ErrEOF())) {
        std::cerr << "failed to read the message: " << r.err.Text() << "\n";
        rc = 1;
      }
      break;
    }
  }
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // shown.
  if (fd != STDOUT_FILENO && ::close(fd) != 0 && rc == 0) {
    std::cerr << "failed to close " << out << ": " << std::strerror(errno) << "\n";
    rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qel-post: build a container stream from a message and post it to a qel-node"};
  std::string messagePath, out, url, token;
  std::string from, helo, auth, clientHost, clientIp, direction;
  std::vector<std::string> rcpts, containers;
  int version = 2, concurrency = 1;
  int64_t count = 0;
  double timeoutSec = 600;
  bool same = false;

  app.add_option("message", messagePath, "RFC 5322 message file (the 0x65 container)")
      ->required()
      ->check(CLI::ExistingFile);
  auto* fromOpt = app.add_option("--from", from, "envelope sender (0x73)");
  app.add_option("--rcpt", rcpts, "envelope recipient (0x72), repeat for several");
  auto* heloOpt = app.add_option("--helo", helo, "SMTP HELO (0x68)");
  auto* authOpt = app.add_option("--auth", auth, "SMTP AUTH (0x69)");
  auto* hostOpt = app.add_option("--client-host", clientHost, "remote client host name (0x48)");
  auto* ipOpt = app.add_option("--client-ip", clientIp, "remote client address (0x49)");
  auto* dirOpt = app.add_option("--direction", direction, "mail direction (0x44)");
  app.add_option("--container", containers,
                 "extra container TYPE:FILE, type in hex (0x74) or decimal; repeatable");
  app.add_option("--proto-version", version, "protocol version byte of the stream header")
      ->check(CLI::Range(0, 255));
  auto* outOpt = app.add_option("--out", out, "write the stream to FILE ('-' for stdout)");
  auto* urlOpt = app.add_option("--url", url, "post to URL, e.g. http://127.0.0.1:8080/v1/message");
  app.add_option("--token", token, "bearer token of the upload API");
  app.add_option("--timeout", timeoutSec, "seconds allowed per post (0: no limit)");
  auto* countOpt = app.add_option("--count", count, "post N messages (load generator)")
                       ->check(CLI::PositiveNumber);
  app.add_option("--concurrency", concurrency, "threads posting at once, each with its own connection")
      ->check(CLI::Range(1, 4096));
  app.add_flag("--same", same, "with --count: post the identical stream every time");
  // --out and --url cannot both be given, and --count needs --url, so load mode never reaches the
  // --out branch.
  outOpt->excludes(urlOpt);
  countOpt->needs(urlOpt);
  // On a parse error or --help this returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // Usage errors exit with 2, run-time failures with 1.
  if (out.empty() && url.empty()) {
    std::cerr << "one of --out or --url is required\n";
    return 2;
  }

  post::Envelope env;
  // Each optional container is added only when its option was given. An empty value therefore
  // still yields an empty container, while an absent option yields none.
  if (fromOpt->count()) env.from = from;
  env.rcpts = rcpts;
  if (heloOpt->count()) env.helo = helo;
  if (authOpt->count()) env.auth = auth;
  if (hostOpt->count()) env.clientHost = clientHost;
  if (ipOpt->count()) env.clientIp = clientIp;
  if (dirOpt->count()) env.direction = direction;
  for (const auto& c : containers) {
    auto parsed = post::ParseContainerOption(c);
    if (!parsed) {
      std::cerr << parsed.error().Text() << "\n";
      return 2;
    }
    env.extra.push_back(std::move(*parsed));
  }

  // In load mode the message is read into memory once and shared by every built stream. Otherwise
  // it stays in its file and is streamed while sending.
  bool load = count > 0;
  auto message = post::MessageFromFile(messagePath, load);
  if (!message) {
    std::cerr << message.error().Text() << "\n";
    return 1;
  }
  // Seconds become milliseconds, truncated: 1.5 gives 1500, and 0 means no limit.
  auto timeout = std::chrono::milliseconds(static_cast<int64_t>(timeoutSec * 1000));

  if (!out.empty()) {
    auto body = post::BuildStream(version, env, *message);
    if (!body) {
      std::cerr << body.error().Text() << "\n";
      return 1;
    }
    return WriteStream(*body, out);
  }

  // Must run before any Poster exists, while this is the only thread.
  post::GlobalInit();
  if (load) {
    post::LoadOptions opts{url, token, timeout, count, concurrency, same, version, env, *message};
    auto rep = post::RunLoad(opts);
    std::cout << post::FormatReport(rep) << std::endl;
    if (!rep.firstError.empty()) std::cerr << "first failure: " << rep.firstError << "\n";
    // Succeeds only when every message was answered with 201.
    return rep.created == rep.sent ? 0 : 1;
  }

  auto body = post::BuildStream(version, env, *message);
  if (!body) {
    std::cerr << body.error().Text() << "\n";
    return 1;
  }
  post::Poster poster(url, token, timeout);
  auto res = poster.Post(*body);
  // Status 0 means no HTTP answer arrived. An answer with any other status is printed.
  if (res.status == 0) {
    std::cerr << "post failed: " << res.error << "\n";
    return 1;
  }
  std::cout << "HTTP " << res.status;
  if (!res.body.empty()) std::cout << " " << res.body;
  // Adds a final newline only when the body does not already end in one.
  if (res.body.empty() || res.body.back() != '\n') std::cout << "\n";
  return res.status == 201 ? 0 : 1;
}
