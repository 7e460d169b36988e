#pragma once
// What a release is, as the publisher writes it and the client reads it: the
// fixed names on the server and in the installation, the manifest's keys, the
// names the client keeps for itself, and the manifest and list as typed values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/key_value_file.h"

namespace freshen {

// On the server, beside the manifest's download prefix.
inline constexpr char kRemoteListName[] = "files.txt";
inline constexpr char kRemoteIndexName[] = "index.txt";  // what each entry is: size, kind, mode, link target
inline constexpr char kSignatureSuffix[] = ".sig";       // beside the manifest: base64 Ed25519 signature

// In the installation: the client's own bookkeeping.
inline constexpr char kListFileName[] = "freshen-files.txt";
inline constexpr char kPackageListName[] = "freshen-package-files.txt";
inline constexpr char kAuxiliaryFileName[] = "freshen-update.tmp";
inline constexpr char kLocalManifestPrefix[] = "freshen-";      // + the manifest name
inline constexpr char kHoldFolderName[] = ".freshen-hold";      // as a name inside the installation
inline constexpr char kHoldDirectoryName[] = ".freshen-hold/";  // as a folder prefix
// The release index as installed, beside the installed list.
inline constexpr char kIndexFileName[] = "freshen-index.txt";
// One writer per installation: the advisory lock's file. Never removed, so two
// runs can never hold locks on two different files of the same name.
inline constexpr char kLockFileName[] = "freshen-lock";
// What the client knows of installed copies: their status and verified hash.
inline constexpr char kStatCacheName[] = "freshen-stat-cache";

// Manifest keys.
inline constexpr char kUpdateVersionKey[] = "pack_ver";     // package number
inline constexpr char kDirectoryTaskKey[] = "clearcache";   // change it to empty the cache folder
inline constexpr char kFileListVersionKey[] = "list_hash";  // SHA-256 of the file list
inline constexpr char kUpdateSizeKey[] = "pack_kib";        // package size in KiB
inline constexpr char kServerKey[] = "url";                 // download prefix, absolute or relative
inline constexpr char kPackageHashKey[] = "pack_hash";      // SHA-256 of the package
inline constexpr char kPackageSizeKey[] = "pack_size";      // package size in bytes: its download cap
inline constexpr char kListSizeKey[] = "list_size";         // file list size in bytes: its download cap
inline constexpr char kMaxFileSizeKey[] = "max_file";       // largest file in bytes: the cap of each file
inline constexpr char kSequenceKey[] = "sequence";          // grows with every release: no rollback
inline constexpr char kExpiresKey[] = "expires";            // Unix seconds after which the release is refused
inline constexpr char kIndexHashKey[] = "index_hash";       // SHA-256 of the release index
inline constexpr char kIndexSizeKey[] = "index_size";       // release index size in bytes: its download cap

// The most a manifest or a file list may be, whatever a manifest says.
inline constexpr uint64_t kListSizeCap = 16ull << 20;
// The most a release index may be, whatever a manifest says: its lines carry more
// than the list's, and later forms on offer (compressed sizes, patches) join them.
inline constexpr uint64_t kIndexSizeCap = 64ull << 20;

// Names the installation's own bookkeeping uses; no list or archive may name them.
// `safeName` is "/"-separated, as SafeRelativePath gives it.
bool IsReservedName(const std::string& safeName);

// Number of a manifest value: leading blanks skipped, an optional sign, then the
// digits up to the first other character; 0 without digits; saturates at the
// 32-bit range (LongNumberOf: the 64-bit range).
int32_t NumberOf(const std::string& value);
int64_t LongNumberOf(const std::string& value);

// File name of the update package with this number ("package-7.zip").
std::string PackageName(int32_t updateVersion);

// Cheaper forms of a file, beside the release's files under the download prefix.
// Named by content, so a server or CDN may cache them for ever; the "freshen-"
// folder is reserved, so no file of a release can take their place.
inline constexpr char kDeltaFolderName[] = "freshen-delta/";
// "freshen-delta/<sha256>.zst": the file with this hash, compressed.
std::string CompressedBlobName(const std::string& sha256);
// "freshen-delta/<to>.from-<from>.zst": turns the version `from` into `to`.
std::string PatchBlobName(const std::string& fromSha256, const std::string& toSha256);

// A manifest, parsed once. `records` keeps every entry as published: changes are
// found by comparing records with the installed copy's, so keys this client does
// not know still count.
struct Manifest {
  KeyValueMap records;
  int32_t packageVersion = 0;           // pack_ver
  int32_t packageSizeKb = 0;            // pack_kib
  std::string listHash;                 // list_hash: the file list's SHA-256 (and its version)
  std::string server;                   // url, as it stands (resolved against the configured server by the client)
  std::string packageHash;              // pack_hash
  std::optional<uint64_t> packageSize;  // pack_size
  std::optional<uint64_t> listSize;     // list_size
  std::optional<uint64_t> maxFileSize;  // max_file
  std::optional<int64_t> sequence;
  std::optional<int64_t> expires;
  std::string indexHash;              // index_hash: empty when the release has no index
  std::optional<uint64_t> indexSize;  // index_size

  static Manifest FromRecords(KeyValueMap records);
  bool empty() const { return records.empty(); }
};

// One entry of a file list: a name relative to the installation ("\" or "/"
// separated, as published) and its value, the SHA-256 of the file's content.
struct ListEntry {
  std::string name;
  std::string hash;

  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

}  // namespace freshen
