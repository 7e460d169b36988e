/*
 * Turns the argument vector into a command and a filled-in PublishOptions. A leading "keygen"
 * switches the command, every later argument is matched by its name, and its value is taken after
 * "=" or from the next argument. Numeric values are checked by the two digit-only parsers before
 * they are stored. The usage text is assembled from the header's default constants.
 */
#include "tools/publish_options.h"

#include <climits>

namespace freshen {
namespace {

// Accepts only 1 to 19 ASCII digits, with no sign, space or leading "+". The check before each
// step keeps number * 10 + digit within INT64_MAX: "9223372036854775807" passes, but
// "9223372036854775808" fails at its last digit, because 922337203685477580 > (INT64_MAX - 8) / 10
// = 922337203685477579.
std::optional<int64_t> PositiveLongNumber(const std::string& text) {
  // 19 is the digit count of INT64_MAX, so longer texts are refused without parsing, even a small
  // value with leading zeros such as "00000000000000000001".
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (number > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  // Zero in any spelling ("0", "000") is refused here, after the digits have all been checked.
  if (number < 1) return std::nullopt;
  return number;
}

// Reuses the 64-bit parser and then narrows, so a value above INT32_MAX is refused rather than
// wrapped.
std::optional<int32_t> PositiveNumber(const std::string& text) {
  const auto number = PositiveLongNumber(text);
  if (!number || *number > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*number);
}

// Upper bound for --expires-days; expiry is this many days of 24 * 3600 seconds past the publish
// time.
constexpr int32_t kMaxExpiresDays = 3650;

}  // namespace

// `command` is reset first, but `options` is not: fields keep the caller's values unless an
// argument sets them. A repeated option leaves its last value.
Status ParsePublishArguments(const std::vector<std::string>& args, PublishCommand& command, PublishOptions& options) {
  command = PublishCommand::kPublish;
  size_t first = 0;
  // "keygen" counts only as the first argument; anywhere else it reaches the lookup below and
  // fails as unknown.
  if (!args.empty() && args[0] == "keygen") {
    command = PublishCommand::kKeygen;
    first = 1;
  }
  for (size_t i = first; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Only arguments that start with "--" are split, at the first "=": "--from=a=b" gives the
    // value "a=b". "-h=x" stays whole, so it is unknown.
    if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }
    // Help and version return at once and succeed, so later arguments, even unknown ones, are
    // never looked at, and --from and --to are not demanded.
    if (name == "--help" || name == "-h") {
      command = PublishCommand::kHelp;
      return Status::Ok();
    }
    if (name == "--version") {
      command = PublishCommand::kVersion;
      return Status::Ok();
    }
    // A flag given an inline value, such as "--clear-cache=1", falls through to the lookup, finds
    // no target and fails as unknown.
    if (name == "--clear-cache" && !inlineValue) {
      options.clearCache = true;
      continue;
    }
    if (name == "--for-windows" && !inlineValue) {
      options.forWindows = true;
      continue;
    }
    // `target` points either at a string field of `options`, which then takes the value directly,
    // or at a local that holds the raw text until it is checked below. The locals are made anew on
    // each pass.
    std::string* target = nullptr;
    if (name == "--from") target = &options.from;
    if (name == "--to") target = &options.to;
    if (name == "--server-path") target = &options.serverPath;
    if (name == "--manifest-name") target = &options.manifestName;
    if (name == "--sign-key") target = &options.signKey;
    if (name == "--previous") target = &options.previous;
    // --out names a field only after keygen; in a publish it is an unknown argument.
    if (name == "--out" && command == PublishCommand::kKeygen) target = &options.keyOut;
    std::string packageVersion;
    if (name == "--package-version") target = &packageVersion;
    std::string expiresDays;
    if (name == "--expires-days") target = &expiresDays;
    std::string sequence;
    if (name == "--sequence") target = &sequence;
    std::string keepReleases;
    if (name == "--keep-releases") target = &keepReleases;
    // The message quotes the argument as given, "=value" included.
    if (!target) return Status::Fail("unknown argument \"" + args[i] + "\" (see --help)");

    // A value taken from the next argument is not checked for a leading "--": "--from --to" sets
    // `from` to "--to" and consumes it.
    if (inlineValue) {
      *target = *inlineValue;
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return Status::Fail(name + " needs a value");
    }
    // Comparing the pointer with the locals tells which raw text still needs checking; string
    // options were already stored.
    if (target == &packageVersion) {
      // On failure options.packageVersion is left empty when the error is returned.
      options.packageVersion = PositiveNumber(packageVersion);
      if (!options.packageVersion) {
        return Status::Fail("--package-version must be a whole number from 1 to " + std::to_string(INT32_MAX) +
                            ", not \"" + packageVersion + "\"");
      }
    }
    if (target == &expiresDays) {
      const auto days = PositiveNumber(expiresDays);
      if (!days || *days > kMaxExpiresDays) {
        return Status::Fail("--expires-days must be a whole number from 1 to " + std::to_string(kMaxExpiresDays) +
                            ", not \"" + expiresDays + "\"");
      }
      // Stored only after the range check, so a refused value never reaches `options`.
      options.expiresDays = *days;
    }
    if (target == &sequence) {
      // As with the package version, a refused text leaves options.sequence empty.
      options.sequence = PositiveLongNumber(sequence);
      if (!options.sequence) {
        return Status::Fail("--sequence must be a whole number from 1 to " + std::to_string(INT64_MAX) + ", not \"" +
                            sequence + "\"");
      }
    }
    if (target == &keepReleases) {
      const auto count = PositiveNumber(keepReleases);
      if (!count || *count > kMaxKeepReleases) {
        return Status::Fail("--keep-releases must be a whole number from 1 to " + std::to_string(kMaxKeepReleases) +
                            ", not \"" + keepReleases + "\"");
      }
      // Stored only within 1 to kMaxKeepReleases.
      options.keepReleases = *count;
    }
  }
  // For keygen only --out is required; --from and --to are parsed if given but not demanded.
  if (command == PublishCommand::kKeygen) {
    if (options.keyOut.empty()) return Status::Fail("keygen needs --out KEYFILE (see --help)");
    return Status::Ok();
  }
  if (options.from.empty()) return Status::Fail("--from DIR is required (see --help)");
  if (options.to.empty()) return Status::Fail("--to OUT is required (see --help)");
  return Status::Ok();
}

// The first piece is wrapped in std::string so that later + operators join std::string pieces, the
// numbers through std::to_string and the char-array defaults.
std::string PublishUsageText() {
  return std::string(
             "Usage: freshen-publish --from DIR --to OUT [options]\n"
             "       freshen-publish keygen --out KEYFILE\n"
             "\n"
             "Publishes the files below DIR as a release that a static web server serves from OUT:\n"
             "  OUT/MANIFEST                the manifest, written last\n"
             "  OUT/PATH/files.txt          the file list, name:sha256 one a line\n"
             "  OUT/PATH/index.txt          the release index: size, mode, links, forms on offer\n"
             "  OUT/PATH/NAME               every file of the release\n"
             "  OUT/PATH/package-N.zip      the whole release as one package\n"
             "  OUT/PATH/freshen-delta/     each file compressed, patches from its earlier\n"
             "                              versions, and those versions, named by content\n"
             "Files of earlier releases in OUT are left where they are; of freshen-delta/ only\n"
             "what the last K releases need stays.\n"
             "\n"
             "Options:\n"
             "  --from DIR             folder holding the release (regular files and folders only)\n"
             "  --to OUT               folder to publish into; made when missing\n"
             "  --previous DIR|URL     the release before this one, for a fresh OUT (a CI job): an\n"
             "                         earlier OUT folder, or the live release's server URL (its\n"
             "                         manifest, index and changed files are fetched); gives the\n"
             "                         sequence to continue and the versions to make patches from\n"
             "  --keep-releases K      keep the file versions of the last K releases (this one\n"
             "                         included) to make patches from; 1 makes none (default ") +
         std::to_string(kDefaultKeepReleases) +
         ")\n"
         "  --package-version N    package number, 1 or more; raise it to make clients take the\n"
         "                         package (default: the number already published in OUT, else 1)\n"
         "  --sequence N           release number clients compare to refuse an older release;\n"
         "                         must be above the published one (default: one more than the\n"
         "                         release in OUT or --previous, else the clock in Unix seconds)\n"
         "  --server-path PATH     folder below OUT for the list, files and package (default \"" +
         kDefaultServerPath +
         "\")\n"
         "  --manifest-name NAME   file name of the manifest (default \"" +
         kDefaultManifestName +
         "\")\n"
         "  --clear-cache          tell clients to empty their cache folder once\n"
         "  --for-windows          refuse, before writing anything, a release with a name Windows\n"
         "                         cannot hold (CON, NUL, COM1 and the other device names, a name\n"
         "                         ending in a dot or a space, < > : \" | ? * or a control\n"
         "                         character) or two names that differ only in case; always on in\n"
         "                         freshen-publish.exe\n"
         "  --sign-key KEYFILE     sign the manifest (MANIFEST.sig beside it) with this private key;\n"
         "                         without it an earlier MANIFEST.sig is removed\n"
         "  --expires-days N       clients refuse the release N days after publishing (default " +
         std::to_string(kDefaultExpiresDays) +
         "):\n"
         "                         publish again before then; the date is printed\n"
         "  keygen --out KEYFILE   make an Ed25519 key pair: the private key goes to KEYFILE (owner\n"
         "                         only), the public key for the clients' public_key is printed\n"
         "  --help                 show this text\n"
         "  --version              show the version\n"
         "\n"
         "Progress goes to stderr, the summary to stdout.\n"
         "Exit status: 0 published; 1 writing into OUT failed (the manifest was not replaced);\n"
         "2 bad arguments or a release that cannot be published (nothing was written).\n";
}

}  // namespace freshen
