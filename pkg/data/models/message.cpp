/*
 * Message operations that touch the disk and the index. NewMessage checks the hash length, and
 * Filepath derives the file location from the hash. Delete removes the file and then the index
 * rows through a Meta. UpdateStashed writes the flag through an EmailObject.
 */
#include "pkg/data/models/message.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pkg/data/models/email_object.hpp"
#include "pkg/data/models/meta.hpp"
#include "pkg/helpers/helpers.hpp"

namespace qel::models {

common::Result<Message> NewMessage(std::string hash, int64_t ctime, std::optional<bool> stashed) {
  if (hash.size() != helpers::kHashSize) return common::Failf("wrong hash size: {}", hash);
  Message m;
  m.hash_ = std::move(hash);
  m.ctime_ = ctime;
  m.stashed_ = stashed;
  return m;
}

std::string Message::Filepath(const std::string& root) const {
  auto path = helpers::BuildFilePath(root, hash_);
  return path ? *path : std::string();
}

common::Status Message::Delete(const std::string& root) const {
  std::vector<std::string> failures;
  // A hash unfit for a path has no file to remove; its rows still go.
  std::string path = Filepath(root);
  // A file that is already gone (ENOENT) counts as success, so a second delete does not fail on
  // the file.
  if (!path.empty() && std::remove(path.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(
        fmt::format("failed to remove file {}: remove {}: {}", path, path, std::strerror(errno)));
  }
  Meta meta = NewMeta();
  // The row objects are deleted by hash alone.
  meta.SetEmailObject(hash_, 0, stashed_);
  // The index rows are deleted even when removing the file failed; both failures are then joined
  // with ';'.
  if (auto st = meta.Delete(); !st) failures.push_back(st.error().Text());
  if (failures.empty()) return {};
  // Text only: the causes are not kept.
  return common::Fail(common::Error::New(
      fmt::format("failed to delete message {}: {}", hash_, fmt::join(failures, ";"))));
}

common::Status Message::UpdateStashed(const common::Context& ctx) const {
  EmailObject obj;
  obj.SetData(hash_, 0, stashed_);
  if (auto st = obj.UpdateStashed(ctx); !st) {
    return common::Failf("failed to update message {}: {}", hash_, st.error());
  }
  return {};
}

}  // namespace qel::models
