// Reports to the DSN given as its first argument, then lets an exception
// escape a thread the way a task fails: caught at the top of the thread,
// reported and re-raised, so the process ends as an unhandled exception ends
// it. An optional second argument "debug" switches on the client's debug lines.
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/log/log.hpp"
#include "pkg/sentry/sentry.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool debug = argc > 2 && std::string(argv[2]) == "debug";
  qel::log::InitLogger("debug", false, {"stdout"});
  qel::sentry::Init(true, argv[1], debug, "probe");
  qel::sentry::ConfigureScope({{"storage_id", "probe-storage"}});
  std::thread task([] {
    try {
      throw std::runtime_error("probe panic");
    } catch (...) {
      qel::sentry::CapturePanicAndRethrow();
    }
  });
  task.join();
  return 0;  // not reached: the escaping exception ends the process
}
