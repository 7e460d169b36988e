#include "tests/support/temp_tree.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace freshen::testing {

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "freshen-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

TempTree& TempTree::File(const std::string& name, const std::string& content) {
  WriteFile((root_ / name).string(), content);
  return *this;
}

TempTree& TempTree::Folder(const std::string& name) {
  fs::create_directories(root_ / name);
  return *this;
}

bool TempTree::Exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root_ / name, ec));
}

std::string TempTree::Read(const std::string& name) const { return ReadFile((root_ / name).string()); }

std::string TempTree::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void TempTree::WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::map<std::string, std::string> TempTree::Snapshot(const std::string& under) const {
  std::map<std::string, std::string> files;
  const fs::path start = under.empty() ? root_ : root_ / under;
  std::error_code ec;
  if (!fs::exists(start, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(start)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), root_).string();
    files[name] = Read(name);
  }
  return files;
}

}  // namespace freshen::testing
