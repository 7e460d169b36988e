// The first program of the Windows build, run under Wine: the cross-built libraries do on Windows
// what freshen asks of them, and the services use them there.
// A native Linux process serves the payload over loopback (http_fixture.py, a CTest fixture);
// FRESHEN_SMOKE_SERVER names its folder as a Windows path, and its file url holds its URL.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "services/downloader.h"
#include "services/key_value_file.h"
#include "services/read_file.h"
#include "services/sha256.h"
#include "services/signature.h"

namespace {

// What http_fixture.py serves; the two change together.
const std::map<std::string, std::string> kZipEntries = {
    {"donn\xC3\xA9"
     "es/gr\xC3\xBC\xC3\x9F"
     "e \xE6\x97\xA5\xE6\x9C\xAC.txt",
     "non-ASCII name"},
    {"plain.txt", "ascii name"},
};

std::string ServerFolder() {
  const char* folder = std::getenv("FRESHEN_SMOKE_SERVER");
  return folder ? folder : "";
}

struct StringSink : freshen::ByteSink {
  bool Write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::string Utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

using CompressContext = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using DecompressContext = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// Compresses with the parameters already set on `context`; empty on error.
std::string Compress(ZSTD_CCtx* context, const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(size)) return {};
  out.resize(size);
  return out;
}

std::string Decompress(ZSTD_DCtx* context, const std::string& frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no content size>";
  std::string out(size, '\0');
  const size_t got = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(got)) return ZSTD_getErrorName(got);
  out.resize(got);
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

TEST(Curl, IsBuiltWithSchannelAndZlib) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_STREQ(info->ssl_version, "Schannel");
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
}

TEST(Curl, FetchesFromALoopbackServerOnTheLinuxSide) {
  const auto url = freshen::ReadWholeFile(ServerFolder() + "/url");
  ASSERT_TRUE(url) << "no " << ServerFolder() << "/url: is the fixture windows.http_server.start running?";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(handle.get(), CURLOPT_URL, (*url + "hello.txt").c_str());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
  const CURLcode result = curl_easy_perform(handle.get());
  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result) << " for " << *url;
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, freshen::ReadWholeFile(ServerFolder() + "/root/hello.txt"));
  EXPECT_FALSE(body.empty());
}

// Long-distance matching finds a repeat 6 MiB back, beyond the 2 MiB window of level 3.
TEST(Zstd, LongDistanceMatchingFindsADistantRepeat) {
  const std::string block = RandomBytes(2 << 20, 1);
  const std::string data = block + RandomBytes(4 << 20, 2) + block;
  CompressContext plain(ZSTD_createCCtx(), ZSTD_freeCCtx);
  CompressContext longDistance(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(plain.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(longDistance.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(longDistance.get(), ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(longDistance.get(), ZSTD_c_windowLog, 24);

  const std::string withoutLdm = Compress(plain.get(), data);
  const std::string withLdm = Compress(longDistance.get(), data);
  ASSERT_FALSE(withLdm.empty());
  EXPECT_GT(withoutLdm.size(), data.size() * 99 / 100);
  EXPECT_LT(withLdm.size(), data.size() * 80 / 100);

  DecompressContext decompress(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(decompress.get(), ZSTD_d_windowLogMax, 24);
  EXPECT_TRUE(Decompress(decompress.get(), withLdm) == data);
}

// The patch route: the new file compressed against the installed copy.
TEST(Zstd, PatchesFromAReferenceFile) {
  const std::string installed = RandomBytes(3 << 20, 3);
  std::string updated = installed;
  updated.replace(1 << 20, 5, "patch");
  updated += "a new tail";
  CompressContext compress(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(compress.get(), ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(compress.get(), ZSTD_c_windowLog, 23);
  ZSTD_CCtx_refPrefix(compress.get(), installed.data(), installed.size());
  const std::string patch = Compress(compress.get(), updated);
  ASSERT_FALSE(patch.empty());
  EXPECT_LT(patch.size(), 4096u);

  DecompressContext decompress(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(decompress.get(), ZSTD_d_windowLogMax, 23);
  ZSTD_DCtx_refPrefix(decompress.get(), installed.data(), installed.size());
  EXPECT_TRUE(Decompress(decompress.get(), patch) == updated);
}

TEST(Libarchive, ReadsAZipWithANonAsciiEntryName) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  archive_read_support_filter_all(reader.get());
  const std::string path = ServerFolder() + "/root/names.zip";
  ASSERT_EQ(archive_read_open_filename(reader.get(), path.c_str(), 1 << 16), ARCHIVE_OK)
      << path << ": " << archive_error_string(reader.get());

  std::map<std::string, std::string> entries;
  archive_entry* entry;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    // On Windows archive_entry_pathname() is in the ANSI code page, and this libarchive's
    // archive_entry_pathname_utf8() gives NULL too for a name that code page cannot hold:
    // the UTF-16 name is the one that keeps every name.
    const wchar_t* name = archive_entry_pathname_w(entry);
    ASSERT_NE(name, nullptr);
    std::string data(static_cast<size_t>(archive_entry_size(entry)), '\0');
    ASSERT_EQ(archive_read_data(reader.get(), data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    entries[Utf8(name)] = data;
  }
  EXPECT_EQ(entries, kZipEntries);
}

// Schannel takes no folder of certificates: a ca_path setting must fail the transfer instead of
// leaving the Windows store in charge. The same transfer without it succeeds.
TEST(Curl, AFolderOfCertificatesFailsTheTransferInsteadOfTrustingTheSystemStore) {
  const auto url = freshen::ReadWholeFile(ServerFolder() + "/url");
  ASSERT_TRUE(url) << "no " << ServerFolder() << "/url: is the fixture windows.http_server.start running?";
  freshen::TransferOptions withFolder;
  withFolder.caPath = ServerFolder();
  freshen::Downloader refusing(withFolder);
  StringSink body;
  const freshen::Status refused = refusing.Download(*url + "hello.txt", body);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(body.text.empty());
  freshen::Downloader plain;
  StringSink plainBody;
  const freshen::Status fetched = plain.Download(*url + "hello.txt", plainBody);
  ASSERT_TRUE(fetched) << fetched.cause();
  EXPECT_EQ(plainBody.text.rfind("freshen over loopback", 0), 0u);
}

// Hashes and signatures on Windows go through the same OpenSSL libcrypto as on Linux, cross-built:
// SHA-256, and Ed25519 (RFC 8032, test 2) through freshen's own services, then a key made here.
TEST(Crypto, HashesAndVerifiesEd25519) {
  EXPECT_EQ(freshen::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key =
      freshen::Base64Encode(FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  const std::string signature = freshen::Base64Encode(FromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_TRUE(freshen::VerifySignature(key, "\x72", signature));
  EXPECT_FALSE(freshen::VerifySignature(key, "\x73", signature));

  freshen::KeyPair pair;
  ASSERT_TRUE(freshen::GenerateKeyPair(pair));
  std::string made;
  ASSERT_TRUE(freshen::SignMessage(pair.privatePem, "release", made));
  EXPECT_TRUE(freshen::VerifySignature(pair.publicKeyBase64, "release", made));
}

TEST(PortableServices, ReadListFileReadsCrlfRecordsWithABom) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "freshen-smoke-list.txt";
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBFprogram.exe:1\r\ndata/a.bin:2\r\nno separator\r\n";
  const auto entries = freshen::ReadListFile(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(entries, (freshen::KeyValueMap{{"data/a.bin", "2"}, {"program.exe", "1"}}));
}

}  // namespace
