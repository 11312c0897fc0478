// Start-to-exit time of `qel-node version`: spawn, wait, check exit code 0.
// Goal: under 5 ms. The program is the one named by --node=<path>, else by
// the environment variable QEL_NODE_BIN, else the one this build made.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern char** environ;

namespace {

std::string g_node;

// Spawns argv with output to /dev/null and waits; false unless it exits with 0.
bool SpawnAndWait(char* const argv[], const posix_spawn_file_actions_t* actions) {
  pid_t pid;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RunSpawns(benchmark::State& state, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    if (!SpawnAndWait(argv, &actions)) {
      state.SkipWithError((std::string(argv[0]) + " did not run to exit code 0").c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_QelNodeVersion(benchmark::State& state) {
  char* argv[] = {g_node.data(), const_cast<char*>("version"), nullptr};
  RunSpawns(state, argv);
}
BENCHMARK(BM_QelNodeVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor of this machine: spawning a program that does nothing.
void BM_SpawnBaseline_True(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  RunSpawns(state, argv);
}
BENCHMARK(BM_SpawnBaseline_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--node=")) g_node = a.substr(7);
  }
  if (g_node.empty()) {
    if (const char* env = std::getenv("QEL_NODE_BIN"); env && *env) g_node = env;
  }
#ifdef QEL_NODE_BUILT
  if (g_node.empty()) g_node = QEL_NODE_BUILT;
#endif
  if (g_node.empty() || ::access(g_node.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "startup_bench: no qel-node program (--node=<path> or QEL_NODE_BIN)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
