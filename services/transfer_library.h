#pragma once
// libcurl's process-wide set-up. One scope in main (or a test program's main)
// before any thread starts, ended after every thread that transfers has ended.

namespace freshen {

class TransferLibraryScope {
 public:
  TransferLibraryScope();
  ~TransferLibraryScope();
  TransferLibraryScope(const TransferLibraryScope&) = delete;
  TransferLibraryScope& operator=(const TransferLibraryScope&) = delete;
};

}  // namespace freshen
