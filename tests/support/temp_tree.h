#pragma once
// A temporary folder per test, filled by a small builder and removed afterwards:
//   TempTree tree; tree.File("a/b.txt", "x");  tree.Path("a/b.txt")

#include <map>
#include <string>

namespace freshen::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  TempTree& File(const std::string& name, const std::string& content);
  TempTree& Folder(const std::string& name);

  // Root folder, ending with "/".
  std::string Root() const { return root_ + "/"; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  bool Exists(const std::string& name) const;
  std::string Read(const std::string& name) const;

  // Files anywhere (the staging folder lives outside the tree).
  static std::string ReadFile(const std::string& path);
  static void WriteFile(const std::string& path, const std::string& content);

  // Every regular file below the root (or below `under`), name -> content.
  std::map<std::string, std::string> Snapshot(const std::string& under = {}) const;

 private:
  std::string root_;  // UTF-8, "/" separated, without the trailing "/"
};

}  // namespace freshen::testing
