// freshen-serve: a small static web server for the demo and the benchmarks.
// Serves one folder on 127.0.0.1 only, prints its URL on the first line of
// stdout, and runs until it is terminated.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

httplib::Server* running = nullptr;

void Stop(int) {
  if (running) running->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: freshen-serve FOLDER [PORT]\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  if (!std::filesystem::is_directory(folder)) {
    std::fprintf(stderr, "freshen-serve: %s is not a folder\n", folder.c_str());
    return 2;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", folder)) {
    std::fprintf(stderr, "freshen-serve: cannot serve %s\n", folder.c_str());
    return 2;
  }
  const int port = argc > 2 ? std::atoi(argv[2]) : 0;
  const int bound =
      port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fputs("freshen-serve: cannot bind a port on 127.0.0.1\n", stderr);
    return 2;
  }
  running = &server;
  ::signal(SIGTERM, Stop);
  ::signal(SIGINT, Stop);
  std::printf("http://127.0.0.1:%d/\n", bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
