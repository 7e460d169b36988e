// freshen-publish: makes a release that a plain static web server can serve.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "services/transfer_library.h"
#include "tools/publish_options.h"
#include "tools/publisher.h"
#include "tools/signing_key.h"

namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;

int Fail(const freshen::Status& status, int exitCode) {
  std::fprintf(stderr, "freshen-publish: %s\n", status.cause().c_str());
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops argv[0], so only the arguments reach the parser.
  const std::vector<std::string> args(argv + 1, argv + argc);
  freshen::PublishCommand command;
  freshen::PublishOptions options;
  // Argument errors exit with 2, write failures with 1.
  if (auto parsed = freshen::ParsePublishArguments(args, command, options); !parsed) return Fail(parsed, kExitBadInput);
  if (command == freshen::PublishCommand::kHelp) {
    std::fputs(freshen::PublishUsageText().c_str(), stdout);
    return 0;
  }
  if (command == freshen::PublishCommand::kVersion) {
    std::puts("freshen-publish " FRESHEN_VERSION);
    return 0;
  }
  if (command == freshen::PublishCommand::kKeygen) {
    std::string publicKey;
    // The public key alone goes to stdout and the message to stderr, so the key can be captured by
    // itself.
    if (auto made = freshen::WriteSigningKey(options.keyOut, publicKey); !made) return Fail(made, kExitWriteFailed);
    std::fprintf(stderr, "private key written to %s (keep it secret); public key for the clients' public_key:\n",
                 options.keyOut.c_str());
    std::puts(publicKey.c_str());
    return 0;
  }

  // Lives until main returns, so the transfer library stays set up for all of WriteRelease.
  const freshen::TransferLibraryScope transfers;  // for --previous URL
  freshen::ReleasePlan plan;
  if (auto checked = freshen::CheckRelease(options, plan); !checked) return Fail(checked, kExitBadInput);
  freshen::PublishReport report;
  {
    // The progress line is redrawn only when stderr is a terminal.
    freshen::ProgressPrinter printer(stderr, ::isatty(STDERR_FILENO) == 1);
    const auto written =
        freshen::WriteRelease(plan, report, [&](const freshen::PublishProgress& progress) { printer.Show(progress); });
    // Finish runs before the failure check, so the progress output is closed before any error
    // message is printed.
    printer.Finish();
    if (!written) return Fail(written, kExitWriteFailed);
  }
  // The report goes to stdout, apart from progress and errors on stderr.
  std::fputs(freshen::DescribeReport(report).c_str(), stdout);
  return 0;
}
