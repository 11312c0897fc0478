// qel-decrypt: reads a stored message file with the registry's RSA private key
// and writes the plain container stream (or, with --message-only, the plain
// message) to standard output. Any mismatch, truncation or wrong key ends with
// a message on standard error and exit code 1; the output is then incomplete.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/common/io.hpp"
#include "pkg/crypt/decrypter.hpp"
#include "pkg/protocol/reader/stored_reader.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "qel-decrypt: %s\n", text.c_str());
  return 1;
}

int run(const std::string& keyPath, const std::string& filePath, bool messageOnly) {
  auto key = qel::crypt::NewRSADecrypterFromFile(keyPath);
  if (!key) return fail(key.error().Text());

  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(qel::common::ErrnoError("open " + filePath, errno).Text());
  qel::common::FdReader in(fd);
  qel::common::FdWriter out(STDOUT_FILENO);
  auto res = qel::reader::ReadStoredMessage(in, out, *key, {.messageOnly = messageOnly});
  ::close(fd);
  if (!res) return fail(fmt::format("{}: {}", filePath, res.error().Text()));

  // A file named by its hash must hold the message with that hash.
  std::string name = std::filesystem::path(filePath).filename().string();
  if (qel::reader::IsMessageHashName(name) && name != res->mac) {
    return fail(fmt::format("{}: message hash mismatch: the file is named {} but the SHA-224 of its message is {}",
                            filePath, name, res->mac));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Decrypts a stored qel message file with the registry's RSA private key", "qel-decrypt"};
  std::string keyPath, filePath;
  bool messageOnly = false;
  app.add_option("--key", keyPath, "RSA private key, PEM in PKCS #1 or PKCS #8 form")->required();
  app.add_flag("--message-only", messageOnly, "write only the plain email message");
  app.add_option("FILE", filePath, "stored message file")->required();
  CLI11_PARSE(app, argc, argv);
  return run(keyPath, filePath, messageOnly);
}
