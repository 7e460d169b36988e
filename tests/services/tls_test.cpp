// https with a private certificate authority: trust comes from ca_file or
// ca_path when they are set, and verification is never switched off.

#include <gtest/gtest.h>

#include "services/downloader.h"
#include "services/settings.h"
#include "services/string_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tls_server.h"

namespace freshen {
namespace {

using testing::TempTree;
using testing::TestAuthority;
using testing::TlsTestServer;


// The server presents a certificate from `authority`, which no system store holds, so only a CA
// setting that names that authority can succeed. The rows show that a CA setting pointing at
// another authority, or at a file that does not exist, fails instead of falling back to the system
// store.
TEST(DownloaderTls, TrustComesFromTheConfiguredAuthority) {
  const TestAuthority authority;
  const TestAuthority stranger;
  TlsTestServer server(authority, "release bytes");
  TempTree tree;
  // File and Folder return the tree, which lets the calls be chained.
  tree.File("ca.pem", authority.CertificatePem()).File("other.pem", stranger.CertificatePem());
  tree.Folder("hashed").Folder("other-hashed");
  // Each authority's certificate goes into its own folder, so that each folder can be given as
  // ca_path.
  authority.WriteHashedInto(tree.Path("hashed"));
  stranger.WriteHashedInto(tree.Path("other-hashed"));

  struct Row {
    const char* name;
    std::string caFile;
    std::string caPath;
    bool trusted;
  };
  const std::vector<Row> rows = {
      {"the system's store", "", "", false},
      {"ca_file naming the authority", tree.Path("ca.pem"), "", true},
      {"ca_path holding the authority", "", tree.Path("hashed"), true},
      {"ca_file naming another authority", tree.Path("other.pem"), "", false},
      {"ca_path holding another authority", "", tree.Path("other-hashed"), false},
      {"ca_file that does not exist", tree.Path("missing.pem"), "", false},
  };
  for (const Row& row : rows) {
    // Each row builds a new Downloader with only the two CA fields set, so no trust setting
    // carries over from one row to the next.
    Downloader downloader(TransferOptions{.caFile = row.caFile, .caPath = row.caPath});
    StringSink sink;
    const Status status = downloader.Download(server.Url() + "manifest.txt", sink);
    EXPECT_EQ(status.ok(), row.trusted) << row.name << ": " << status.cause();
    if (row.trusted) {
      EXPECT_EQ(sink.text, "release bytes") << row.name;
    } else {
      EXPECT_TRUE(sink.text.empty()) << row.name;
      EXPECT_NE(status.cause().find("certificate"), std::string::npos) << row.name << ": " << status.cause();
    }
  }
}

// The relative ca_file "certs/ca.pem" only resolves to a real file when it is taken against etc/,
// the settings file's folder, and not against the current directory.
TEST(DownloaderTls, TheCaFileSettingIsTakenFromTheSettingsFolder) {
  const TestAuthority authority;
  TlsTestServer server(authority, "release bytes");
  TempTree tree;
  tree.File("etc/certs/ca.pem", authority.CertificatePem());
  tree.File("etc/freshen.toml", "ca_file = \"certs/ca.pem\"\n");
  UpdaterSettings settings;
  settings.Load(tree.Path("etc/freshen.toml"));
  // The streamed message is built only when the assertion fails, that is, when there is at least
  // one problem for front() to show.
  ASSERT_TRUE(settings.problems.empty()) << settings.problems.front();

  Downloader downloader(TransferOptionsFrom(settings));
  StringSink sink;
  const Status status = downloader.Download(server.Url() + "manifest.txt", sink);
  EXPECT_TRUE(status) << status.cause();
  EXPECT_EQ(sink.text, "release bytes");
}

}  // namespace
}  // namespace freshen
