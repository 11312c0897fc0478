/*
 * Helpers for tests that run programs and wait on conditions. TempDir creates a unique directory
 * and removes it with everything in it. Run spawns a child whose output goes to files in a
 * TempDir, waits for it, and returns status and output. Process starts a child writing to given
 * files; Wait polls it, and the destructor kills it if it was never reaped. The rest covers file
 * I/O, environment building, port picking and key generation through openssl.
 */
#include "tests/testutil/testutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qel::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterward.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string BinPath(const std::string& name) {
  const char* dir = std::getenv("QEL_BIN_DIR");
  // QEL_BIN_DIR overrides the default "bin", which is relative to the working directory.
  return std::string(dir ? dir : "bin") + "/" + name;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// Starts from the current environment and applies extra on top. An empty value removes the
// variable, so a variable cannot be set to an empty string. The output is sorted by name because
// it comes from a std::map.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int outFd, int errFd, const std::string& cwd) {
  auto envs = BuildEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Failing to chdir or to exec both exit with 127, so the caller cannot tell the two apart.
    // Stdin is /dev/null, so the child never waits for input.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // execve does no PATH search, so argv[0] must be a path; MakeRSAKeyPair therefore passes
    // /usr/bin/openssl in full.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

RunResult StatusToResult(int status) {
  RunResult r;
  // Only the matching field is set; the other keeps RunResult's default.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}
}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& cwd) {
  TempDir tmp;
  std::string outPath = tmp / "out", errPath = tmp / "err";
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int pid = Spawn(argv, env, outFd, errFd, cwd);
  // The parent closes its copies after fork; the child keeps its own through dup2.
  close(outFd);
  close(errFd);
  int status = 0;
  // Blocks until the child ends, with no time limit.
  waitpid(pid, &status, 0);
  RunResult r = StatusToResult(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outPath, const std::string& errPath) {
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = Spawn(argv, env, outFd, errFd, "");
  close(outFd);
  close(errFd);
}

Process::~Process() {
  // reaped_ keeps the destructor from killing or waiting on a pid that Wait already collected.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Polls with WNOHANG every 20 ms. On timeout it returns exit_code -2 and leaves the child running,
// and the destructor later kills it.
RunResult Process::Wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return StatusToResult(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      RunResult t;
      t.exit_code = -2;
      return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops at the first error and returns the files gathered so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

std::string MakeRSAKeyPair(const std::string& dir) {
  auto gen = Run({"/usr/bin/openssl", "genrsa", "-out", dir + "/priv.pem", "2048"});
  // An empty string means both steps succeeded; otherwise it names the failing step with its
  // stderr.
  if (gen.exit_code != 0) return "openssl genrsa: " + gen.err;
  auto pub = Run({"/usr/bin/openssl", "rsa", "-in", dir + "/priv.pem", "-RSAPublicKey_out", "-out",
                  dir + "/pub.pem"});
  if (pub.exit_code != 0) return "openssl rsa: " + pub.err;
  return "";
}

// pred is checked once more after the deadline, so a condition met at the last moment still
// counts. With a timeout of 0, pred runs exactly once.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Binds loopback with port 0, reads back the port the kernel chose, then closes the socket and
// returns that port.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace qel::testutil
