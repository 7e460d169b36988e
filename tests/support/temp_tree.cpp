#include "tests/support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "services/file_io.h"
#include "services/install_root.h"
#include "services/paths.h"

namespace fs = std::filesystem;

namespace freshen::testing {

// Paths are UTF-8 text with "/" on both systems, as the client's own are.
// FRESHEN_TEST_TEMP, when set, is the folder to use: under Wine, one on drive Z:
// that the Linux test server can serve (Wine sets TMP itself).
TempTree::TempTree() {
  const char* chosen = std::getenv("FRESHEN_TEST_TEMP");
  std::string temp = chosen && *chosen ? chosen : Utf8FromPath(fs::temp_directory_path().generic_u8string());
  if (!temp.empty() && temp.back() != '/') temp += '/';
  const std::string made = MakeTemporaryFolder(temp + "freshen-test-");
  if (made.empty()) throw std::runtime_error("cannot make a temporary folder in " + temp);
  root_ = made;
}

TempTree::~TempTree() {
#ifdef _WIN32
  // The Windows library's remove_all walks through links; InstallRoot removes a link as a link.
  const size_t slash = root_.rfind('/');
  if (auto parent = InstallRoot::Open(root_.substr(0, slash))) (void)parent->RemoveTree(root_.substr(slash + 1));
#else
  std::error_code ec;
  fs::remove_all(PathFromUtf8(root_), ec);
#endif
}

TempTree& TempTree::File(const std::string& name, const std::string& content) {
  WriteFile(Path(name), content);
  return *this;
}

TempTree& TempTree::Folder(const std::string& name) {
  fs::create_directories(PathFromUtf8(Path(name)));
  return *this;
}

bool TempTree::Exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(PathFromUtf8(Path(name)), ec));
}

std::string TempTree::Read(const std::string& name) const { return ReadFile(Path(name)); }

std::string TempTree::ReadFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void TempTree::WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(PathFromUtf8(path).parent_path());
  std::ofstream(PathFromUtf8(path), std::ios::binary) << content;
}

std::map<std::string, std::string> TempTree::Snapshot(const std::string& under) const {
  std::map<std::string, std::string> files;
  const fs::path root = PathFromUtf8(root_);
  const fs::path start = under.empty() ? root : PathFromUtf8(Path(under));
  std::error_code ec;
  if (!fs::exists(start, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(start)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = Utf8FromPath(fs::relative(entry.path(), root).generic_u8string());
    files[name] = Read(name);
  }
  return files;
}

}  // namespace freshen::testing
