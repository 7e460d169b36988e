// The places where Windows differs from Linux, each shown to really happen under
// Wine: the long "\\?\" paths, the sharing violation of a file in use, the lock,
// free space, the quoted command line, the program's own folder.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/windows_command_line.h"
#include "services/free_space.h"
#include "services/install.h"
#include "services/install_lock.h"
#include "services/install_root.h"
#include "services/install_transaction.h"
#include "services/paths.h"
#include "services/readable_files.h"
#include "services/release_format.h"
#include "services/wide_path.h"
#include "tests/windows/windows_fixture.h"

namespace freshen {
namespace {

using testing::HeldOpen;
using testing::TraceLines;
using testing::WindowsTempFolder;

// As a std::string, kHold + "/name" builds paths below the hold folder.
const std::string kHold = kHoldFolderName;

// The rows cover each form: '/' becomes '\\', "." and ".." are resolved (C:\\a\\.\\b\\..\\c
// becomes C:\\a\\c), non-ASCII survives the UTF-16 conversion, \\\\server\\share becomes
// \\\\?\\UNC\\server\\share, and a path that already has the prefix is left as it is.
TEST(WidePath, EveryFormBecomesAnAbsoluteLongPath) {
  struct Row {
    const char* path;
    const wchar_t* expected;
  };
  const Row rows[] = {
      {"C:/a/b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {"Z:/tmp/données/日本", L"\\\\?\\Z:\\tmp\\données\\日本"},
      {"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\kept\\as\\is", L"\\\\?\\C:\\kept\\as\\is"},
  };
  for (const Row& row : rows) EXPECT_EQ(LongPath(row.path), row.expected) << row.path;
  // A relative path is taken from the current folder.
  wchar_t current[MAX_PATH];
  // The returned length excludes the terminator, so it sizes the wstring exactly.
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
  std::wstring folder(current, length);
  // The separator is added only when missing, because a drive root such as "C:\\" already ends
  // with one.
  if (folder.back() != L'\\') folder += L'\\';
  EXPECT_EQ(LongPath("sub/x"), L"\\\\?\\" + folder + L"sub\\x");
  // 🙂 lies outside the BMP and becomes a surrogate pair in UTF-16, so this round trip checks both
  // directions on it.
  EXPECT_EQ(ToUtf8(ToWide("grüße 日本 🙂")), "grüße 日本 🙂");
}

TEST(InstallRootWindows, NamesLongerThanMaxPathAndNotAscii) {
  WindowsTempFolder temp;
  auto root = InstallRoot::Open(temp.Root());
  ASSERT_TRUE(root) << root.cause();
  std::string folder;
  // Six segments joined by '/' with no leading separator; each is non-ASCII text followed by 40
  // 'x'.
  for (int i = 0; i < 6; ++i) folder += (i ? "/" : "") + std::string("données-grüße-日本-") + std::string(40, 'x');
  const std::string name = folder + "/fichier é.txt";
  const std::string full = temp.Root() + name;
  // The Windows condition: past MAX_PATH, reachable only as a "\\?\" path.
  ASSERT_GT(ToWide(full).size(), static_cast<size_t>(MAX_PATH));
  // rfind with position 0 checks only the start, so 0 means the "\\\\?\\" prefix is present.
  ASSERT_EQ(LongPath(full).rfind(L"\\\\?\\", 0), 0u);

  // The nested folders must exist after this call, because the file is created inside them next.
  ASSERT_TRUE(root->OpenFolder(folder, true));
  {
    auto file = root->OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file) << file.cause();
    ASSERT_EQ(::_write(file->get(), "content", 7), 7);
  }
  const auto node = root->Stat(name);
  ASSERT_TRUE(node) << node.cause();
  EXPECT_EQ(node->type, NodeType::kFile);
  EXPECT_EQ(node->size, 7u);
  EXPECT_EQ(temp.Read(name), "content");
  const auto names = root->List(folder);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"fichier é.txt"});

  ASSERT_TRUE(root->Rename(name, folder + "/renamé.txt"));
  EXPECT_EQ(temp.Read(folder + "/renamé.txt"), "content");
  // Removing only the top segment must take the whole nested tree; Stat then reports kMissing and
  // does not fail.
  ASSERT_TRUE(root->RemoveTree("données-grüße-日本-" + std::string(40, 'x')));
  EXPECT_EQ(root->Stat(name)->type, NodeType::kMissing);
}

TEST(InstallRootWindows, AFileInUseIsReplacedOnceItsProgramLetsGo) {
  WindowsTempFolder temp;
  temp.Write("app.exe", "old");
  temp.Write(kHold + "/new", "new");
  auto root = InstallRoot::Open(temp.Root());
  ASSERT_TRUE(root);
  TraceLines trace;
  root->SetTrace(&trace);
  // Keeping app.exe open makes the replacing rename meet a sharing violation.
  HeldOpen running(temp.Root() + "app.exe");
  ASSERT_TRUE(running.held());
  // Let go only once the rename has met the file in use, however slow the machine.
  std::thread closer([&] {
    // Blocks until the rename has logged the violation; only then is the file released.
    trace.WaitFor("sharing-violation");
    running.Close();
  });
  const Status renamed = root->Rename(kHold + "/new", "app.exe");
  // The thread is joined before any ASSERT can return early, so it never outlives trace or
  // running.
  closer.join();
  ASSERT_TRUE(renamed) << renamed.cause();
  EXPECT_TRUE(trace.Saw("sharing-violation"));  // the Windows condition happened, and was waited out
  EXPECT_EQ(temp.Read("app.exe"), "new");
  // The file was released in time, so the rename ended without recording the file as in use.
  EXPECT_FALSE(root->sawFileInUse());
}

TEST(InstallRootWindows, AFileHeldThroughoutIsNotReplaced) {
  WindowsTempFolder temp;
  temp.Write("app.exe", "old");
  temp.Write(kHold + "/new", "new");
  auto root = InstallRoot::Open(temp.Root());
  ASSERT_TRUE(root);
  HeldOpen running(temp.Root() + "app.exe");
  // The file stays held for the whole rename, so Rename fails, reports the file in use, and leaves
  // both the target and the staged file as they were.
  const Status renamed = root->Rename(kHold + "/new", "app.exe");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.cause().find("another program has it open"), std::string::npos) << renamed.cause();
  EXPECT_TRUE(root->sawFileInUse());
  EXPECT_EQ(temp.Read("app.exe"), "old");
  EXPECT_EQ(temp.Read(kHold + "/new"), "new");
}

TEST(InstallRootWindows, ALinkToAFolderIsNeverWalkedThrough) {
  // Wine shows a Linux symbolic link to a folder as a reparse point: the test
  // runner made "elsewhere" a link to a folder outside (FRESHEN_WINDOWS_LINKED_TREE).
  const char* linked = std::getenv("FRESHEN_WINDOWS_LINKED_TREE");
  if (!linked) GTEST_SKIP() << "FRESHEN_WINDOWS_LINKED_TREE is not set";
  auto root = InstallRoot::Open(linked);
  ASSERT_TRUE(root) << root.cause();
  const auto node = root->Stat("elsewhere");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->type, NodeType::kLink);
  // Both opening a file through the link and making a folder beneath it are refused.
  const auto through = root->OpenFile("elsewhere/secret.txt", O_RDONLY);
  ASSERT_FALSE(through);
  EXPECT_NE(through.cause().find("symbolic link or junction"), std::string::npos) << through.cause();
  EXPECT_FALSE(root->OpenFolder("elsewhere/inner", true));
}

// One listing per folder decides most names; what it cannot vouch for (a
// folder in a file's place, a name the listing spells in another case) is
// opened, as the per-file check did.
TEST(ReadableFilesWindows, AListingFindsFilesAndTheOpenDecidesTheRest) {
  WindowsTempFolder temp;
  const std::string longName = std::string(120, 'l') + "/" + std::string(120, 'm') + "/données 日本.txt";
  temp.Write("readme.txt", "r");
  temp.Write("lib/data.bin", "d");
  temp.Write(longName, "deep");
  temp.Write("folder/inside.txt", "i");
  // The sum shows that the long name really lies past MAX_PATH's 260 characters.
  ASSERT_GT(temp.Root().size() + longName.size(), 260u);
  struct Case {
    std::string name;
    bool readable;
  };
  // "folder" is a folder, so it counts as unreadable; paths under missing folders are false;
  // README.TXT is true because the file system ignores case.
  std::vector<Case> cases = {
      {"readme.txt", true},       {"lib/data.bin", true},        {longName, true},  {"missing.txt", false},
      {"lib/missing.bin", false}, {"nowhere/at/all.txt", false}, {"folder", false}, {"README.TXT", true},
  };
  // The case-insensitive match really is the file system's, not the listing's.
  ASSERT_NE(::GetFileAttributesW(LongPath(temp.Root() + "README.TXT").c_str()), INVALID_FILE_ATTRIBUTES);
  // A file held with no sharing at all cannot be opened: only the listing can
  // call it present, which shows the listing decided.
  temp.Write("held.txt", "h");
  // A share mode of 0 makes every other open of held.txt fail while this handle lives.
  const HANDLE exclusive =
      ::CreateFileW(LongPath(temp.Root() + "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(CanOpenForReading(temp.Root() + "held.txt"));
  cases.push_back({"held.txt", true});
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  // The answers come back in the order of names, one for each name.
  const std::vector<bool> readable = ReadableFiles(temp.Root(), names);
  ASSERT_EQ(readable.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(readable[i], cases[i].readable) << cases[i].name;
  ::CloseHandle(exclusive);
}

// An install whose second file is in use: the first is put back, the journal
// stays, and the next start completes it once the file is free.
TEST(InstallTransactionWindows, AFileInUseLeavesTheInstallForTheNextStart) {
  WindowsTempFolder temp;
  temp.Write("data.txt", "old data");
  temp.Write("app.exe", "old app");
  temp.Write(kHold + "/h-data", "new data");
  temp.Write(kHold + "/h-app", "new app");
  InstallPlan plan;
  // The ops run in this order: data.txt is placed first, and the second op meets the held app.exe.
  plan.ops = {InstallOp::PlaceFile("data.txt", "h-data", 0644), InstallOp::PlaceFile("app.exe", "h-app", 0755)};
  TraceLines trace;
  {
    // The block closes app.exe at its end, so the finish after it finds the file free.
    HeldOpen running(temp.Root() + "app.exe");
    const InstallOutcome outcome = RunInstallTransaction(temp.Root(), plan, &trace);
    EXPECT_FALSE(outcome.status);
    // kOldRelease: data.txt, already placed, was put back.
    EXPECT_EQ(outcome.tree, TreeState::kOldRelease);
    EXPECT_NE(outcome.status.cause().find("completed at the next start"), std::string::npos) << outcome.status.cause();
    EXPECT_TRUE(trace.Saw("sharing-violation"));
    EXPECT_EQ(temp.Read("data.txt"), "old data");  // never half-installed
    EXPECT_EQ(temp.Read("app.exe"), "old app");
    EXPECT_TRUE(HasInterruptedInstall(temp.Root()));
    // While the program still runs, the next start cannot finish either, and says so truthfully.
    const InstallOutcome early = FinishInterruptedInstall(temp.Root());
    EXPECT_EQ(early.tree, TreeState::kOldRelease) << early.detail;
    EXPECT_EQ(temp.Read("data.txt"), "old data");
  }
  // The file is free now, so the journal left behind is carried out to the end.
  const InstallOutcome finished = FinishInterruptedInstall(temp.Root());
  ASSERT_TRUE(finished.status) << finished.status.cause();
  EXPECT_EQ(finished.tree, TreeState::kNewRelease);
  EXPECT_EQ(temp.Read("data.txt"), "new data");
  EXPECT_EQ(temp.Read("app.exe"), "new app");
  EXPECT_FALSE(HasInterruptedInstall(temp.Root()));
}

// Each row gets a fresh folder. Device names are refused even with an extension and below a
// folder, and so are a trailing dot and '?'. Two names differing only in case are refused, also
// when only a folder part differs (Bin vs bin). None of these may touch keep.txt.
TEST(InstallTransactionWindows, NamesWindowsCannotHoldAreRefusedBeforeAnythingChanges) {
  struct Row {
    std::vector<std::string> names;
    const char* why;
  };
  const Row rows[] = {
      {{"CON"}, "device name"},
      {{"docs/nul.txt"}, "device name"},
      {{"trailing."}, "dot or a space"},
      {{"what?"}, "does not allow"},
      {{"Readme.txt", "README.txt"}, "differ only in case"},
      {{"Bin/a.dll", "bin/b.dll"}, "differ only in case"},
  };
  for (const Row& row : rows) {
    WindowsTempFolder temp;
    temp.Write("keep.txt", "kept");
    InstallPlan plan;
    for (size_t i = 0; i < row.names.size(); ++i) {
      // Stages h0, h1 and so on in the hold folder, one for each name in the row.
      temp.Write(kHold + "/h" + std::to_string(i), "x");
      plan.ops.push_back(InstallOp::PlaceFile(row.names[i], "h" + std::to_string(i), 0644));
    }
    const InstallOutcome outcome = RunInstallTransaction(temp.Root(), plan);
    EXPECT_FALSE(outcome.status) << row.names[0];
    EXPECT_EQ(outcome.tree, TreeState::kUntouched) << row.names[0];
    EXPECT_NE(outcome.status.cause().find(row.why), std::string::npos) << outcome.status.cause();
    EXPECT_EQ(temp.Read("keep.txt"), "kept");
  }
}

TEST(InstallTransactionWindows, ModesAreKeptAndIgnored) {
  WindowsTempFolder temp;
  temp.Write(kHold + "/h", "#!program");
  InstallPlan plan;
  // 0755 and the later 0700 mean nothing to Windows; both plans must still succeed, and the
  // content must arrive.
  plan.ops = {InstallOp::PlaceFile("bin/tool", "h", 0755)};
  const InstallOutcome outcome = RunInstallTransaction(temp.Root(), plan);
  ASSERT_TRUE(outcome.status) << outcome.status.cause();
  EXPECT_EQ(temp.Read("bin/tool"), "#!program");
  InstallPlan modeOnly;
  modeOnly.ops = {InstallOp::SetMode("bin/tool", 0700)};
  EXPECT_TRUE(RunInstallTransaction(temp.Root(), modeOnly).status);
}

TEST(InstallLockWindows, ASecondHolderIsRefusedWithThePidUntilTheFirstLetsGo) {
  WindowsTempFolder temp;
  auto first = InstallLock::Acquire(temp.Root());
  ASSERT_TRUE(first) << first.cause();
  // The second try waits only 100 ms before giving up, so the test does not hang on the held lock.
  auto second = InstallLock::Acquire(temp.Root(), std::chrono::milliseconds(100));
  ASSERT_FALSE(second);
  // Both holders are this process, so the cause names its own pid.
  EXPECT_NE(second.cause().find("(pid " + std::to_string(::_getpid()) + ")"), std::string::npos) << second.cause();
  const auto seen = InstallLock::HeldByAnother(temp.Root());
  ASSERT_TRUE(seen.has_value());
  // HeldByAnother must report the same text that the refused Acquire gave.
  EXPECT_EQ(*seen, second.cause());
  first->Release();
  EXPECT_FALSE(InstallLock::HeldByAnother(temp.Root()).has_value());
  auto third = InstallLock::Acquire(temp.Root(), std::chrono::milliseconds(100));
  EXPECT_TRUE(third) << third.cause();
}

TEST(FreeSpaceWindows, TheVolumeOfAFolderAndOfAnOpenRoot) {
  WindowsTempFolder temp;
  const auto byPath = FreeBytes(temp.Root());
  ASSERT_TRUE(byPath) << byPath.cause();
  EXPECT_GT(*byPath, 0u);
  auto root = InstallRoot::Open(temp.Root());
  ASSERT_TRUE(root);
  const auto byHandle = FreeBytesAt(root->fd());
  ASSERT_TRUE(byHandle) << byHandle.cause();
  // Subtracts the smaller from the larger, so the unsigned difference cannot wrap.
  const uint64_t difference = *byPath > *byHandle ? *byPath - *byHandle : *byHandle - *byPath;
  // 64u << 20 is 64 MiB.
  EXPECT_LT(difference, 64u << 20);  // the same volume, give or take other writers
  // A path that does not exist gives an error, not a count.
  EXPECT_FALSE(FreeBytes(temp.Root() + "no/such/folder/"));
}

// The rows cover what the quoting must survive: an empty argument, embedded quotes, backslashes,
// which matter only before a quote (a trailing '\\' inside quotes), a tab, and non-ASCII text.
const std::vector<std::vector<std::string>> kArgumentRows = {
    {"plain", "two words"},
    {""},
    {"quote\"inside", "\"quoted\""},
    {"back\\slash", "ends with\\", "ends\\\\", "\\\"mixed\\\\\""},
    {"tab\there", "données 日本"},
    {"--flag=C:\\Program Files\\x\\"},
};

TEST(CommandLineWindows, TheSystemSplitsItBackWordForWord) {
  for (const auto& args : kArgumentRows) {
    // argv[0] contains a space, and CommandLineToArgvW reads the first word by different rules
    // than the rest.
    std::vector<std::string> argv{"C:\\Program Files\\app\\app.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::wstring line = ToWide(platform::QuoteCommandLine(argv));
    int count = 0;
    // CommandLineToArgvW returns a single allocation, which LocalFree releases after the strings
    // are copied.
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(ToUtf8(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, argv) << ToUtf8(line);
  }
}

// args_echo.exe writes the arguments it got, one a line, to FRESHEN_ARGS_OUT.
TEST(ProcessWindows, AStartedProgramGetsItsArgumentsAndFolder) {
  WindowsTempFolder temp;
  // ModuleDirectory ends with '/', as PathsWindows checks, so the file name is appended directly.
  const std::string echo = ModuleDirectory() + "args_echo.exe";
  for (const auto& args : kArgumentRows) {
    const std::string out = temp.Root() + "args.txt";
    ::SetEnvironmentVariableW(L"FRESHEN_ARGS_OUT", ToWide(out).c_str());
    const auto started = platform::SpawnProcess(echo, args, temp.Root());
    ASSERT_TRUE(started) << started.cause();
    // SpawnProcess gives a pid, so the process is opened with SYNCHRONIZE only to wait on it, for
    // up to 30 s.
    HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*started));
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(::WaitForSingleObject(child, 30000), WAIT_OBJECT_0);
    ::CloseHandle(child);
    std::string folder = temp.Root();
    // args_echo.exe writes its folder with '/' separators, so the expected text turns backslashes
    // into '/' too.
    for (char& c : folder) c = c == '\\' ? '/' : c;
    std::string expected = "cwd=" + folder + "\n";
    for (const std::string& arg : args) expected += arg + "\n";
    EXPECT_EQ(temp.Read("args.txt"), expected);
  }
  // Starting a program that does not exist fails, and the cause names it.
  const auto missing = platform::SpawnProcess(temp.Root() + "missing.exe", {}, temp.Root());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.cause().find("missing.exe"), std::string::npos);
}

TEST(PathsWindows, TheModuleFolderHoldsThisProgram) {
  const std::string folder = ModuleDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_NE(::GetFileAttributesW(LongPath(folder + "seams_test.exe").c_str()), INVALID_FILE_ATTRIBUTES);
  // The cache root must lie under a "freshen/" folder.
  EXPECT_NE(CacheRoot().find("freshen/"), std::string::npos);
}

}  // namespace
}  // namespace freshen
