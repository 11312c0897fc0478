/*
 * Implements the build-config command. buildConfig loads and checks the configuration through
 * initConfig, rejects an extension that is not a dump format, encodes every merged setting in that
 * format and passes the text to writeFileAtomic. writeFileAtomic writes the text to a temporary
 * file beside the target, makes it owner-only, syncs it and renames it over the target, unlinking
 * the temporary file on each failure after it is created.
 */
#include "cmd/node/build_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/node/init_config.hpp"
#include "pkg/config/formats.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/log/log.hpp"

namespace qel::node {

std::string buildConfigFileNameForDump(const Flags& flags) {
  return helpers::CleanPath(flags.dir + "/" + flags.name + "." + flags.extension);
}

namespace {

// "out/a.json" gives "out", "a.json" gives "." and "/a.json" gives "/", so the temporary file
// always has a directory to go in.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

common::Error SysError(std::string_view op, const std::string& path, int err) {
  return common::Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

common::Status writeFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = DirOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's own directory so the rename stays within one file
  // system. For "out/qel-node.json" it is "out/.qel-node.json.tmp-XXXXXX", and mkstemp replaces
  // the X's.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return common::Fail(SysError("open", path, errno));

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::Fail(SysError(op, path, err));
  };

  size_t done = 0;
  // A write may store fewer bytes than asked, so the loop resumes from `done`; EINTR retries
  // without moving.
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(w);
  }
  // The dump holds the upload token and the address-hash key: owner only.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // The data reaches the disk before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail(SysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail(SysError("rename", path, err));
  }
  return {};
}

int buildConfig(const Flags& flags) {
  config::Loader loader = initConfig(flags);
  if (!config::IsDumpFormat(flags.extension))
    log::PrintFatalAndExit(101, "'{}' is unsupported extension for the config file\n", flags.extension);

  const std::string target = buildConfigFileNameForDump(flags);
  auto text = config::EncodeSettings(loader.AllSettings(), flags.extension);
  // An encoding error becomes a failed Status, so it ends with the same code 111 as a write error.
  common::Status st = text ? writeFileAtomic(target, *text) : common::Fail(text.error());
  if (!st) log::PrintFatalAndExit(111, "fail to dump config to the dir {}: {}", flags.dir, st.error().Text());

  log::PrintInfo("dump to file: {}", target);
  return 0;
}

}  // namespace qel::node
