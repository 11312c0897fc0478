// Shared test helpers: a fresh temporary directory per test, paths of the
// built binaries, and running a binary with its output captured.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qel::testutil {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Path of a program built by this project (e.g. "qel-node").
std::string BinPath(const std::string& name);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv with extra environment variables (name -> value; an empty value
// unsets), waits for it, and captures its output.
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");

// A child process started in the background with its output sent to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& outPath, const std::string& errPath);
  ~Process();  // SIGKILLs the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int Pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to timeout_ms; returns the exit status as RunResult fields or
  // exit_code -2 on timeout.
  RunResult Wait(int timeout_ms);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// Every regular file below dir, recursively, as paths.
std::vector<std::string> FilesUnder(const std::string& dir);

// Writes a 2048-bit RSA key pair into dir with the openssl tool: priv.pem and
// pub.pem (a PKCS #1 public key, as the registry hands out). Returns the
// tool's error output, empty on success.
std::string MakeRSAKeyPair(const std::string& dir);

// Polls pred every 20 ms for up to timeout_ms.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms);

// A free TCP port on 127.0.0.1.
int FreePort();

}  // namespace qel::testutil
