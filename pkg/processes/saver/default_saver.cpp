/*
 * Builds a saver whose spool directory sits beside its root, and stores each message through a
 * temporary file, database rows and a rename. NewDefaultSaver checks the serializer and key before
 * constructing, then prepares the directories, so a returned saver has an existing root and an
 * empty spool. Save holds the temporary file in a guard that closes and unlinks it on every
 * return. It writes through a buffered writer and fsyncs, records the meta, then moves the file
 * and syncs its directory. Rows are removed after a later failure only when this call inserted
 * them.
 */
#include "pkg/processes/saver/default_saver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/data/models/meta.hpp"
#include "pkg/helpers/helpers.hpp"
#include "pkg/processes/saver/files.hpp"

namespace qel::saver {

using common::Error;
using common::Fail;
using common::Failf;

std::string SpoolDirFor(const std::string& rootDir) {
  // The lexical parent: everything up to the last separator, cleaned.
  auto pos = rootDir.rfind('/');
  // Without a separator the parent is empty, so "store" gives just "spool"; with a trailing slash
  // the whole path is the parent.
  std::string parent = pos == std::string::npos ? "" : rootDir.substr(0, pos + 1);
  return helpers::JoinPath({helpers::CleanPath(parent), "spool"});
}

DefaultSaver::DefaultSaver(std::string rootDir, std::string addressHashKey,
                           std::shared_ptr<protocol::Serializer> serializer)
    : rootDir_(std::move(rootDir)),
      spoolDir_(SpoolDirFor(rootDir_)),
      addressHashKey_(std::move(addressHashKey)),
      serializer_(std::move(serializer)),
      logger_(log::Instance().With({log::String("component", "Saver")})) {}

common::Result<std::shared_ptr<DefaultSaver>> NewDefaultSaver(
    std::shared_ptr<protocol::Serializer> serializer, const config::Saver& settings) {
  if (!serializer) return Failf("serializer is nil");
  if (auto st = helpers::CheckAddressHashKey(settings.AddressHashKey); !st) {
    return Failf("invalid address hash key: {}", st.error());
  }
  std::shared_ptr<DefaultSaver> s(
      new DefaultSaver(settings.RootDir, settings.AddressHashKey, std::move(serializer)));
  QEL_TRY_VOID(s->prepareDirectories());
  s->logger_.Info("saver initialized", {log::String("path", s->rootDir_)});
  return s;
}

common::Status DefaultSaver::prepareDirectories() const {
  if (auto st = MkdirAll(rootDir_); !st) {
    return Failf("failed to creat dir tree {}: {}", rootDir_, st.error());
  }
  // Files left in the spool by an earlier run are never resumed.
  if (auto st = RemoveAll(spoolDir_); !st) {
    return Failf("failed to remove {} dir: {}", spoolDir_, st.error());
  }
  if (auto st = MkdirAll(spoolDir_); !st) {
    return Failf("failed to creat dir tree {}: {}", spoolDir_, st.error());
  }
  return {};
}

common::Status DefaultSaver::moveFile(const std::string& tmpPath, const std::string& hash) const {
  std::string dir = QEL_TRY(helpers::BuildDirPath(rootDir_, hash));
  if (auto st = MkdirAll(dir); !st) {
    return Failf("failed to creat dir tree for path {}: {}", dir, st.error());
  }
  std::string target = helpers::JoinPath({dir, hash});
  // POSIX rename replaces an existing target atomically, so a message whose hash already has a
  // file replaces that file in place.
  auto st = helpers::RunWithRetries(
      [&]() -> common::Status {
        if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
          return Fail(common::ErrnoError("rename " + tmpPath + " " + target, errno));
        }
        return {};
      },
      kMoveAttempts, kMovePause);
  if (!st) return Failf("failed to move file to {} directory: {}", dir, st.error());
  return {};
}

namespace {
// Closes the temporary file and removes it by its temporary name. After a
// successful move that name is gone and the removal fails silently.
struct TempFileGuard {
  TempFile f;
  ~TempFileGuard() {
    if (f.fd >= 0) ::close(f.fd);
    ::unlink(f.path.c_str());
  }
};

std::string_view AsText(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}
}  // namespace

common::Status DefaultSaver::Save(common::Reader& body) {
  auto tmp = CreateTempFile(spoolDir_, "saver");
  if (!tmp) return Failf("failed to create temp file: {}", tmp.error());
  // From here on, every return closes and unlinks the temporary file through the guard's
  // destructor.
  TempFileGuard guard{*tmp};

  BufferedFileWriter out(guard.f.fd);
  auto resp = serializer_->Serialize(body, out);
  if (!resp) return Failf("failed to serialize: {}", resp.error());
  if (auto st = out.Flush(); !st) return Failf("failed to write file: {}", st.error());
  // The content must be on disk before the rename makes it visible as stored.
  if (::fsync(guard.f.fd) != 0) {
    return Failf("failed to sync file: {}", common::ErrnoError("sync " + guard.f.path, errno));
  }

  models::Meta meta = models::NewMeta();
  meta.SetSender(helpers::MakeSHA256Hash(
      addressHashKey_, resp->SMTPMailFrom ? AsText(*resp->SMTPMailFrom) : std::string_view()));
  for (const auto& rcpt : resp->SMTPRecipients) {
    meta.SetRcpt(helpers::MakeSHA256Hash(addressHashKey_, AsText(rcpt)));
  }
  // The message row is recorded as not stashed, with the serializer's MAC as its hash and file
  // name.
  meta.SetEmailObject(resp->Mac, resp->Size, false);

  auto inserted = meta.Save();
  // inserted is true only when this save created new rows; false means the rows for this hash
  // already existed.
  if (!inserted) return Failf("failed to safe to db: {}", inserted.error());

  if (auto st = moveFile(guard.f.path, resp->Mac); !st) {
    // Rows that existed before belong to the copy already stored: keep them.
    if (*inserted) {
      if (auto del = meta.Delete(); !del) {
        logger_.Error("failed to delete meta from db", {log::Err(del.error())});
      }
    }
    return Failf("failed to move file: {}", st.error());
  }
  // The rename is durable only once its directory is synced.
  std::string dir = *helpers::BuildDirPath(rootDir_, resp->Mac);
  if (auto st = SyncDir(dir); !st) {
    // Only a file this call put in place is unlinked; otherwise the file and the rows belong to
    // the copy that was already stored.
    if (*inserted) {
      ::unlink(helpers::JoinPath({dir, resp->Mac}).c_str());
      if (auto del = meta.Delete(); !del) {
        logger_.Error("failed to delete meta from db", {log::Err(del.error())});
      }
    }
    return Failf("failed to move file: {}", st.error());
  }

  logger_.Debug("data was encrypted and saved", {log::String("method", "save"),
                                                  log::String("hash", resp->Mac),
                                                  log::Int("size", resp->Size)});
  return {};
}

}  // namespace qel::saver
