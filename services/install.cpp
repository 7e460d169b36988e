#include "services/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "services/paths.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

constexpr char kNewSuffix[] = ".freshen-new";

// A folder on the way that is a symbolic link could lead the write outside the installation.
bool PassesThroughLink(const std::string& baseDir, const std::string& name) {
  std::string folder = baseDir;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    folder += name.substr(start, slash - start + 1);
    start = slash + 1;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder.substr(0, folder.size() - 1), ec))) return true;
  }
  return false;
}

Status PrepareOne(const Placement& placement, const std::string& baseDir) {
  const std::string target = baseDir + placement.name;
  const std::string prepared = target + kNewSuffix;
  if (PassesThroughLink(baseDir, placement.name)) {
    return Status::Fail("refused " + placement.name + ": a folder on its way is a symbolic link");
  }
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    return Status::Fail("cannot replace folder " + target + " with a file");
  }
  if (Status made = EnsureDirectory(ParentOf(target)); !made) return made;
  fs::remove(prepared, ec);
  if (::link(placement.source.c_str(), prepared.c_str()) == 0) return Status::Ok();
  fs::copy(placement.source, prepared, fs::copy_options::copy_symlinks, ec);
  if (ec) return Status::Fail("cannot prepare " + target + ": " + ec.message());
  return Status::Ok();
}

}  // namespace

Status InstallTogether(const std::vector<Placement>& placements, const std::string& baseDir) {
  std::vector<std::string> prepared;
  prepared.reserve(placements.size());
  for (const Placement& placement : placements) {
    if (Status status = PrepareOne(placement, baseDir); !status) {
      std::error_code ec;
      for (const std::string& made : prepared) fs::remove(made + kNewSuffix, ec);
      return status;
    }
    prepared.push_back(baseDir + placement.name);
  }
  for (const std::string& target : prepared) {
    std::error_code ec;
    fs::rename(target + kNewSuffix, target, ec);
    if (ec) return Status::Fail("cannot install " + target + ": " + ec.message());
  }
  return Status::Ok();
}

}  // namespace freshen

namespace freshen {

Status ReplaceWithCopy(const std::string& source, const std::string& target) {
  const std::string prepared = target + kNewSuffix;
  std::error_code ec;
  fs::copy_file(source, prepared, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(prepared, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(prepared, ignored);
    return Status::Fail("cannot copy " + source + " to " + target + ": " + ec.message());
  }
  return Status::Ok();
}

bool CanOpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

}  // namespace freshen
