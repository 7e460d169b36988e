/*
 * Turns freshen's command line into ClientOptions, and answers --help, --version and option errors
 * before any run. ParseClientOptions masks single-dash words so that getopt_long returns them as
 * plain words, and reads options and words in their order. It requires whole option names by
 * comparing each matched option with the word it came from, keeps what follows "--" for the
 * program, and then checks combinations of options. AnswerFromOptions reads the result: an error
 * prints its message and gives the usage status, help and version print and give the current
 * status, and otherwise the caller goes on.
 */
#include "app/client_options.h"

#include <getopt.h>

#include <cstdio>
#include <string_view>

#include "ui/run_end.h"

namespace freshen {

const char kUsageText[] =
    "usage: freshen [--verify] [LAUNCH KEYS...]\n"
    "       freshen --headless [--verify] [--launch] [--json] [WORDS...] [-- ARGUMENTS...]\n"
    "       freshen --check [--json]\n"
    "\n"
    "Brings the installation up to date from its update server, in a window or without one.\n"
    "  --headless   run without a window (progress on stderr)\n"
    "  --verify     rehash every installed file and repair what differs\n"
    "  --launch     then replace freshen with the program, started with WORDS (those that\n"
    "               are no options of freshen's, launch keys included) and ARGUMENTS in the\n"
    "               installation folder (also after a failed update that left the\n"
    "               installation whole); the program's exit status is freshen's\n"
    "  --check      ask the server whether an update is on offer and what it would fetch;\n"
    "               changes nothing (no window)\n"
    "  --json       one JSON object a line on stdout for each progress event and the result\n"
    "               (no window)\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "Settings: $FRESHEN_SETTINGS, else freshen.toml beside the program.\n"
    "Exit status: 0 updated or current; 1 update (or check) failed, installation whole as it\n"
    "was; 2 usage or settings error, or no window could be shown; 3 another run is updating\n"
    "the installation; 4 the installation is not whole (the program is not started);\n"
    "5 --check: an update is on offer; 6 --check: an interrupted install waits to be finished\n"
    "by the next run; 126/127 the program cannot be run / was not found. With --launch the\n"
    "program's own status otherwise.\n";

namespace {

// Codes that getopt_long returns; values from 256 up cannot collide with a one-character option or
// with getopt's '?' and ':' codes.
enum Code : int {
  kWord = 1,  // getopt's code for a word that is no option
  kHelp = 'h',
  kHeadless = 256,
  kVerify,
  kLaunch,
  kCheck,
  kJson,
  kVersion,
  kToolkit,  // GTK's own options: the window's toolkit takes them from the command line
};

// Every toolkit option returns the same kToolkit code, and which one was given is read back from
// the word itself. The all-null entry ends the table, as getopt_long requires.
const option kOptions[] = {
    {"headless", no_argument, nullptr, kHeadless},
    {"verify", no_argument, nullptr, kVerify},
    {"launch", no_argument, nullptr, kLaunch},
    {"check", no_argument, nullptr, kCheck},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"display", required_argument, nullptr, kToolkit},
    {"class", required_argument, nullptr, kToolkit},
    {"name", required_argument, nullptr, kToolkit},
    {"gtk-module", required_argument, nullptr, kToolkit},
    {"gtk-debug", required_argument, nullptr, kToolkit},
    {"gtk-no-debug", required_argument, nullptr, kToolkit},
    {"gdk-debug", required_argument, nullptr, kToolkit},
    {"gdk-no-debug", required_argument, nullptr, kToolkit},
    {"g-fatal-warnings", no_argument, nullptr, kToolkit},
    {nullptr, 0, nullptr, 0},
};

// getopt also accepts any unambiguous abbreviation; freshen wants whole names,
// so that a word means the same in both front ends and in a later version.
bool WholeName(std::string_view word, const char* name) {
  // Example for "verify": "--verify" and "--verify=x" match, but "--ver" does not. The "=x" case
  // passes here and is then refused by getopt, since the option takes no value.
  const std::string whole = std::string("--") + name;
  return word == whole || word.starts_with(whole + "=");
}

// Words that start with a single "-" (the launch keys "-u=", "-srv=", "-ses=", a
// program's own flags) are no options of freshen's; only "-h" is. getopt would
// take them apart letter by letter, so it sees them as plain words.
bool PassesAsWord(const std::string& word) {
  // Example: "-u=abc" passes as a word, while "-h", "--json" and a lone "-" are left to getopt.
  return word.size() > 1 && word[0] == '-' && word[1] != '-' && word != "-h";
}

// Example: "--display=:1" gives "--display"; a word without '=' comes back whole, because find
// returns npos and substr then takes everything.
std::string OptionWord(const std::string& word) { return word.substr(0, word.find('=')); }

}  // namespace

ClientOptions ParseClientOptions(const std::vector<std::string>& arguments) {
  ClientOptions options;
  // getopt's argv: argv[0], then the arguments, words masked as described above.
  std::vector<std::string> seen = {"freshen"};
  // The "w" prefix stops a masked word from starting with '-', so getopt returns it as a word. The
  // masked copy is only what getopt sees, and original() gives back the unmasked word at the same
  // position.
  for (const std::string& word : arguments) seen.push_back(PassesAsWord(word) ? "w" + word : word);
  std::vector<char*> argv;
  // argv points into the strings of seen, so seen must not change while getopt runs.
  for (std::string& word : seen) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(seen.size());
  // Maps an argv index to an arguments index; argv[0] is the program name, so argv index 1 is
  // arguments[0].
  const auto original = [&arguments](int index) -> const std::string& { return arguments[index - 1]; };

  std::string toolkitOption;
  // opterr = 0 silences getopt's own messages, because errors are worded here instead.
  opterr = 0;
  optind = 0;  // a fresh scan, also on a second call
  for (;;) {
    // optind is the next unread argv entry, so this is the word the coming call consumes; optind
    // is 0 only before the first call, when that word is argv[1].
    const int at = optind == 0 ? 1 : optind;
    int which = -1;
    // In "-:h", the '-' makes getopt return each word in place with code 1 rather than permute
    // argv, which keeps the indexes of argv and arguments aligned. The ':' makes a missing value
    // come back as ':' instead of '?', and 'h' is the only short option.
    const int code = getopt_long(argc, argv.data(), "-:h", kOptions, &which);
    if (code == -1) break;
    const std::string& word = at < argc ? original(at) : std::string();
    // which is set only when a long option matched. getopt accepts abbreviations, so "--head"
    // would match kHeadless; this check turns that into an error.
    if (which >= 0 && !WholeName(word, kOptions[which].name)) {
      options.error = "unknown option " + OptionWord(word) + " (options are written in full)";
      return options;
    }
    switch (code) {
      // original(at) keeps the word unmasked: "-u=abc" rather than "wu=abc".
      case kWord: options.passedThrough.push_back(original(at)); break;
      case kHeadless: options.frontEnd = FrontEnd::kHeadless; break;
      case kVerify: options.mode = RunMode::kVerify; break;
      case kLaunch: options.launch = true; break;
      case kCheck: options.check = true; break;
      case kJson: options.json = true; break;
      case kHelp: options.help = true; break;
      case kVersion: options.version = true; break;
      // Only the last toolkit option is kept, and it is used only by the headless check below.
      case kToolkit: toolkitOption = OptionWord(word); break;
      // ':' comes back for a toolkit option with no value, such as a trailing "--display".
      case ':': options.error = "option " + OptionWord(word) + " needs a value"; return options;
      default:
        // optopt is set when a known option was given a value it does not take, such as
        // "--json=1"; an unknown "--" option leaves optopt at 0.
        options.error = optopt != 0 && word.starts_with("--") ? "option " + OptionWord(word) + " takes no value"
                                                              : "unknown option " + OptionWord(word);
        return options;
    }
  }
  // When getopt stops at "--", optind points just past it. Example: arguments
  // {"--headless","--","-x"} make optind 3, original(2) is "--", and programArguments becomes
  // {"-x"}.
  if (optind > 1 && optind <= argc && original(optind - 1) == "--") {
    options.programArguments.assign(arguments.begin() + (optind - 1), arguments.end());
  }

  // Help and version answer at once, so contradictions among the other options do not matter then.
  if (options.help || options.version) return options;
  // This comes before the checks below, so --launch together with --json or --check is judged as a
  // run without a window.
  if (options.check || options.json) options.frontEnd = FrontEnd::kHeadless;
  // Only the first contradiction found is reported.
  if (options.check && options.launch) {
    options.error = "--check changes nothing and starts nothing: not with --launch";
  } else if (options.check && options.mode == RunMode::kVerify) {
    options.error = "--check does not rehash installed files: not with --verify";
  } else if (options.launch && options.frontEnd == FrontEnd::kWindow) {
    options.error =
        "--launch is for runs without a window: add --headless (the window starts the program from its page)";
  } else if (!toolkitOption.empty() && options.frontEnd == FrontEnd::kHeadless) {
    options.error = "option " + toolkitOption + " is for the window, not for a run without one";
  }
  return options;
}

// The error is tested first, so a line with both --help and an unknown option prints the error and
// gives the usage status.
std::optional<int> AnswerFromOptions(const ClientOptions& options, const char* version) {
  if (!options.error.empty()) {
    std::fprintf(stderr, "freshen: %s\nfreshen: 'freshen --help' lists the options\n", options.error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return kExitCurrent;
  }
  if (options.version) {
    std::printf("freshen %s\n", version);
    return kExitCurrent;
  }
  return std::nullopt;
}

}  // namespace freshen
