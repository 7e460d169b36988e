// freshen-bench-run: runs one program and reports its wall time, CPU time (user +
// sys) and peak resident memory from wait4(). A separate small process, because
// a child's peak memory counts the memory of the process it was started from.
//
// usage: freshen-bench-run REPORT PROGRAM [ARGUMENTS...]
// Writes "WALL_S CPU_S PEAK_RSS_KIB EXIT_STATUS" to REPORT and exits with the
// program's status (128 + signal when a signal ended it).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }
double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: freshen-bench-run REPORT PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  std::FILE* report = std::fopen(argv[1], "we");
  if (!report) {
    std::perror(argv[1]);
    return 2;
  }
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(report, "%.6f %.6f %ld %d\n", Seconds(end) - Seconds(start),
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss, code);
  return std::fclose(report) == 0 ? code : 2;
}
