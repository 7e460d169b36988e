// freshen-bench-sync: what the install transaction's durability costs. Installs
// N small files (4 KiB each, over an installed release of the same names) three
// ways in a scratch folder below DIR and prints the median wall time of each:
//   transaction  RunInstallTransaction: syncfs of the held files, journal,
//                renames, syncfs, journal removed (what freshen does)
//   no-sync      the same renames with no sync at all (the floor)
//   fsync-each   an fsync per held file, then the renames (the unbatched way)
//
// usage: freshen-bench-sync [DIR] [N]   (default: the current folder, 1000)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/install_transaction.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::exit(1);
  ::close(fd);
}

std::string NameOf(int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i); }

// An installed release of n files, durable, and a new content for each, just
// written into the hold as a download leaves it (not yet on the disk).
freshen::InstallPlan Prepare(const std::string& app, int n, int round) {
  fs::remove_all(app);
  for (int i = 0; i < n; ++i) Write(app + "/" + NameOf(i), std::string(4096, 'o'));
  ::sync();
  freshen::InstallPlan plan;
  for (int i = 0; i < n; ++i) {
    const std::string held = "h" + std::to_string(i);
    Write(app + "/.freshen-hold/" + held, std::string(4096, static_cast<char>('a' + round % 26)));
    plan.ops.push_back(freshen::InstallOp::PlaceFile(NameOf(i), held, 0644));
  }
  return plan;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Measure(const std::string& app, int n, const std::function<void(const freshen::InstallPlan&)>& install) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const freshen::InstallPlan plan = Prepare(app, n, round);
    const auto start = std::chrono::steady_clock::now();
    install(plan);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return Median(times);
}

void Rename(const std::string& app, const freshen::InstallPlan& plan) {
  for (const freshen::InstallOp& op : plan.ops) {
    if (std::rename((app + "/.freshen-hold/" + op.held).c_str(), (app + "/" + op.name).c_str()) != 0) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string app = dir + "/freshen-bench-sync";

  const double transaction = Measure(app, n, [&](const freshen::InstallPlan& plan) {
    const freshen::InstallOutcome outcome = freshen::RunInstallTransaction(app, plan);
    if (!outcome.status) {
      std::fprintf(stderr, "%s\n", outcome.status.cause().c_str());
      std::exit(1);
    }
  });
  const double noSync = Measure(app, n, [&](const freshen::InstallPlan& plan) { Rename(app, plan); });
  const double fsyncEach = Measure(app, n, [&](const freshen::InstallPlan& plan) {
    for (const freshen::InstallOp& op : plan.ops) {
      const int fd = ::open((app + "/.freshen-hold/" + op.held).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) std::exit(1);
      ::close(fd);
    }
    Rename(app, plan);
  });
  fs::remove_all(app);
  std::printf("%d files of 4 KiB, median of %d rounds, in %s\n", n, kRounds, dir.c_str());
  std::printf("  transaction  %8.1f ms\n  no-sync      %8.1f ms\n  fsync-each   %8.1f ms\n", transaction * 1e3,
              noSync * 1e3, fsyncEach * 1e3);
  return 0;
}
