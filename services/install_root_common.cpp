// The parts of InstallRoot that are the same on both systems.
#include "services/install_root.h"

#include "services/file_io.h"
#include "services/paths.h"

namespace freshen {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status InstallRoot::RefusedName(const std::string& name) {
  return Status::Fail("refused \"" + name + "\": not a plain name inside the installation");
}

Result<InstallRoot::Parent> InstallRoot::OpenParent(const std::string& name, bool create) const {
  if (!IsPlainRelativeName(name)) return RefusedName(name);
  const size_t slash = name.rfind('/');
  auto dir = OpenFolder(slash == std::string::npos ? std::string() : name.substr(0, slash), create);
  if (!dir) return dir.status();
  return Parent{std::move(*dir), slash == std::string::npos ? name : name.substr(slash + 1)};
}

}  // namespace freshen
