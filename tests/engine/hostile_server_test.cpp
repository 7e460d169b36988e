// A server that lies: every attack leaves the installation exactly as it was,
// writes nothing outside it, and fails the run with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/key_value_file.h"
#include "services/sha256.h"
#include "services/signature.h"
#include "tests/support/noise.h"
#include "tests/support/release_fixture.h"

namespace freshen {
namespace {

using testing::ArchiveEntry;
using testing::Files;
using testing::ReleaseExtras;
using testing::ReleaseFixture;
using testing::TestServer;
using Kind = ArchiveEntry::Kind;

// Only program and lib/more differ between the two versions; lib/core is the same in both.
const Files kVersion1 = {{"program", "v1"}, {"lib/core", "core 1"}, {"lib/more", "more 1"}};
const Files kVersion2 = {{"program", "v2"}, {"lib/core", "core 1"}, {"lib/more", "more 2"}};

// A signed installation of version 1; the attack then sets the server up.
struct Attacked : ReleaseFixture {
  // Every attack starts from a successful signed install of version 1 at sequence 1, and the
  // snapshot taken here is what InstallationUnchanged compares against.
  Attacked() {
    UseSigning();
    Publish(kVersion1, 1, ReleaseExtras().Sequence(1));
    EXPECT_TRUE(RunUpdate().succeeded);
    installed = tree.Snapshot("app");
  }
  // The installation as it was (the holding area may keep verified downloads).
  bool InstallationUnchanged() const {
    auto now = tree.Snapshot("app");
    // Entries under the holding area are left out, since verified downloads may stay there after a
    // refused run.
    std::erase_if(now, [](const auto& entry) { return entry.first.starts_with("app/.freshen-hold/"); });
    return now == installed;
  }
  bool WroteOutside() const {
    for (const auto& [name, content] : tree.Snapshot()) {
      // Anything in the tree outside the installation, the server folder and the other folder
      // counts as an escape.
      if (!name.starts_with("app/") && !name.starts_with("server/") && !name.starts_with("other/")) return true;
    }
    // Also checks the absolute path that the "list naming an absolute path" row tries to reach.
    return std::filesystem::exists("/tmp/freshen-escape");
  }
  std::map<std::string, std::string> installed;
};

void ReplaceInFile(Attacked& f, const std::string& name, const std::string& from, const std::string& to) {
  std::string text = f.tree.Read(name);
  // Replaces only the first occurrence of from.
  text.replace(text.find(from), from.size(), to);
  f.tree.File(name, text);
}

// A release whose list or package the publisher would refuse, signed all the same.
std::string HostileList(const std::vector<std::string>& names) {
  KeyValueMap list;
  // Every name gets the hash of "x", so the list is well formed and only its names or its hash can
  // be refused.
  for (const std::string& name : names) list[name] = Sha256Hex("x");
  return FormatRecords(list);
}

TEST(HostileServer, NothingChangesAndTheRunFailsWithTheReason) {
  struct Row {
    const char* name;
    std::function<void(Attacked&)> attack;
    std::string reasonHas;
  };
  const std::vector<Row> rows = {
      {"tampered manifest",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
         // The manifest is edited after signing to point its download URL elsewhere, so the
         // signature no longer covers it.
         ReplaceInFile(f, "server/manifest.txt", "url:files/", "url:http://127.0.0.1:9/evil/");
       },
       "not signed by the publisher"},
      {"signature by another key",
       [](Attacked& f) {
         // A fresh key pair signs the release, but the client keeps the earlier public key, so the
         // signature comes from a key it does not trust.
         const std::string trusted = f.settings.publicKey;
         f.UseSigning();
         f.settings.publicKey = trusted;
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2));
       },
       "signature does not match"},
      {"missing signature",
       [](Attacked& f) {
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2));
         std::filesystem::remove(f.tree.Path("server/manifest.txt.sig"));
       },
       "not signed by the publisher"},
      {"replayed older signed manifest",
       [](Attacked& f) {
         // Version 2 is installed and re-snapshotted first, so the validly signed version 1 with
         // its lower sequence is a genuine replay of an older release.
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2));
         EXPECT_TRUE(f.RunUpdate().succeeded);
         f.installed = f.tree.Snapshot("app");
         f.Publish(kVersion1, 1, ReleaseExtras().Sequence(1));  // what an attacker recorded earlier
       },
       "older than the installed"},
      {"expired manifest", [](Attacked& f) { f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2).ExpiresIn(-60)); },
       "expired"},
      {"tampered list",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
         // The list is swapped after publishing, while the manifest's signed hash still covers the
         // original list.
         f.tree.File("server/files/files.txt", HostileList({"program"}));
       },
       "does not match the manifest's hash"},
      {"tampered file",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
         // "v6" has the same size as "v2", so only the hash can tell them apart.
         f.tree.File("server/files/program", "v6");  // same size, other bytes
       },
       "does not match its published hash"},
      {"tampered large file, hashed while it arrives",
       [](Attacked& f) {
         // 3 << 20 is 3,145,728 bytes of noise, large enough for the file to arrive in several
         // pieces, so the hash check has to span all of them.
         std::string program = testing::Noise(3 << 20);
         f.Publish({{"program", program}, {"lib/core", "core 1"}, {"lib/more", "more 2"}}, 1,
                   ReleaseExtras().Sequence(2));
         program[program.size() - 5] ^= 1;  // in the last piece
         f.tree.File("server/files/program", program);
       },
       "does not match its published hash"},
      {"tampered large package, hashed while it arrives",
       [](Attacked& f) {
         f.Publish({{"program", testing::Noise(3 << 20)}, {"lib/core", "core 1"}, {"lib/more", "more 2"}}, 2,
                   ReleaseExtras().Sequence(2));
         std::string package = f.tree.Read("server/files/package-2.zip");
         package[package.size() / 2] ^= 1;  // in a piece the second thread hashes
         f.tree.File("server/files/package-2.zip", package);
       },
       "does not match its published hash"},
      {"tampered package",
       [](Attacked& f) {
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2));
         // The package is rewritten with a single entry, so its bytes no longer match the
         // published hash.
         testing::WriteArchive(f.tree.Path("server/files/package-2.zip"), {{"program", "evil"}});
       },
       "does not match its published hash"},
      {"oversize list",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
         // Served chunked with 1 << 20 (1,048,576) bytes, so no length is declared up front and
         // the limit has to hold while the bytes arrive.
         f.server.Handle("/files/files.txt", TestServer::Chunked(std::string(1 << 20, 'a')));
       },
       "larger than the limit"},
      {"oversize file",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
         f.server.Handle("/files/program", TestServer::Chunked(std::string(1 << 20, 'v')));
       },
       "larger than the limit"},
      {"oversize package",
       [](Attacked& f) {
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2));
         // 8 << 20 is 8,388,608 bytes, past the package limit.
         f.server.Handle("/files/package-2.zip", TestServer::Chunked(std::string(8 << 20, 'p')));
       },
       "larger than the limit"},
      {"list escaping with /",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2).List(HostileList({"program", "../../escape"})));
       },
       "outside the installation"},
      {"list escaping with \\",
       [](Attacked& f) {
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2).List(HostileList({"program", "lib\\..\\..\\escape"})));
       },
       "outside the installation"},
      {"list naming an absolute path",
       [](Attacked& f) {
         // An absolute target; WroteOutside checks this exact path.
         f.Publish(kVersion2, 1, ReleaseExtras().Sequence(2).List(HostileList({"/tmp/freshen-escape"})));
       },
       "outside the installation"},
      {"package escaping with /",
       [](Attacked& f) {
         f.Publish(kVersion2, 2, ReleaseExtras().Sequence(2).Package({{"program", "v2"}, {"../escape", "x"}}));
       },
       "outside the installation"},
      {"package escaping with \\",
       [](Attacked& f) {
         f.Publish(kVersion2, 2,
                   ReleaseExtras().Sequence(2).Package({{"program", "v2"}, {"lib\\..\\..\\escape", "x"}}));
       },
       "outside the installation"},
      {"package with an entry the list does not name",
       [](Attacked& f) {
         // Every listed file is present and correct, so the refusal can come only from the
         // unlisted entry.
         f.Publish(kVersion2, 2,
                   ReleaseExtras().Sequence(2).Package(
                       {{"program", "v2"}, {"lib/core", "core 1"}, {"lib/more", "more 2"}, {"stowaway", "x"}}));
       },
       "does not name it"},
      {"package naming the client's own list",
       [](Attacked& f) {
         f.Publish(
             kVersion2, 2,
             ReleaseExtras().Sequence(2).Package(
                 {{"program", "v2"}, {"lib/core", "core 1"}, {"lib/more", "more 2"}, {"freshen-files.txt", "evil"}}));
       },
       "freshen-files.txt"},
      {"package entry larger than the largest file (a bomb)",
       [](Attacked& f) {
         // 4 << 20 bytes under a name the list gives as the two-byte "v2", so the entry outgrows
         // the largest listed file.
         f.Publish(kVersion2, 2,
                   ReleaseExtras().Sequence(2).Package(
                       {{"program", std::string(4 << 20, 'B')}, {"lib/core", "core 1"}, {"lib/more", "more 2"}}));
       },
       "program"},
      {"symlink in the package pointing outside",
       [](Attacked& f) {
         // A symlink entry whose target climbs out of the installation must be refused by its
         // entry name.
         f.Publish(kVersion2, 2,
                   ReleaseExtras().Sequence(2).Package({{"program", "v2"}, {"lib/link", "../../../", Kind::kSymlink}}));
       },
       "refused package entry \"lib/link\""},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh installation, so no attack sees another's leftovers.
    Attacked fixture;
    row.attack(fixture);
    const RunResult result = fixture.RunUpdate();
    EXPECT_FALSE(result.succeeded) << row.name;
    EXPECT_NE(result.reason.find(row.reasonHas), std::string::npos) << row.name << ": " << result.reason;
    // Each attack must be reported as a refusal, not as a failed connection.
    EXPECT_EQ(result.reason.find("could not reach"), std::string::npos)
        << row.name << ": a refusal is not an unreachable server: " << result.reason;
    EXPECT_TRUE(fixture.InstallationUnchanged()) << row.name;
    EXPECT_FALSE(fixture.WroteOutside()) << row.name;
  }
}

TEST(HostileServer, RedirectToAnotherHostCannotBringAForgedRelease) {
  // A second origin serves a forger's properly signed release with a far higher sequence, reached
  // only through redirects.
  TestServer other;  // another origin, serving a release signed by someone else
  ReleaseFixture forger;
  Attacked fixture;
  forger.UseSigning();
  forger.Publish(kVersion2, 2, ReleaseExtras().Sequence(99));
  other.ServeFolder(forger.tree.Path("server"));
  fixture.server.Handle("/manifest.txt", TestServer::Redirect(other.Url() + "manifest.txt"));
  fixture.server.Handle("/manifest.txt.sig", TestServer::Redirect(other.Url() + "manifest.txt.sig"));
  const RunResult result = fixture.RunUpdate();
  EXPECT_FALSE(result.succeeded);
  // The redirected manifest is signed by the forger's key, not the one the client holds, so the
  // signature check rejects it.
  EXPECT_NE(result.reason.find("signature does not match"), std::string::npos) << result.reason;
  EXPECT_TRUE(fixture.InstallationUnchanged());
}

TEST(SignedRelease, GoodReleasesInstallAndUnsignedSetupsStillWork) {
  Attacked fixture;
  // A valid signed release with a higher sequence still installs on top of the attacked fixture.
  fixture.Publish(kVersion2, 1, ReleaseExtras().Sequence(2));
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  EXPECT_EQ(fixture.Installed(), kVersion2);

  // No UseSigning here, so the installation runs without a publisher key and must still update.
  ReleaseFixture unsigned_;
  unsigned_.Publish(kVersion1);
  ASSERT_TRUE(unsigned_.RunUpdate().succeeded);
  EXPECT_EQ(unsigned_.Installed(), kVersion1);
}

TEST(Signature, RoundTripAndRefusals) {
  KeyPair pair;
  ASSERT_TRUE(GenerateKeyPair(pair));
  std::string signature;
  ASSERT_TRUE(SignMessage(pair.privatePem, "message", signature));
  // A signature followed by a trailing newline still verifies.
  EXPECT_TRUE(VerifySignature(pair.publicKeyBase64, "message", signature + "\n"));
  struct Row {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
  };
  const std::vector<Row> rows = {
      {"other message", pair.publicKeyBase64, "messagE", signature},
      {"not base64", pair.publicKeyBase64, "message", "!!!!"},
      {"short signature", pair.publicKeyBase64, "message", signature.substr(0, 40)},
      {"empty signature", pair.publicKeyBase64, "message", ""},
      {"bad key", "AAAA", "message", signature},
  };
  // Each row changes one input away from the valid triple, and verification must fail for each.
  for (const Row& row : rows) EXPECT_FALSE(VerifySignature(row.key, row.message, row.signature)) << row.name;
}

}  // namespace
}  // namespace freshen
