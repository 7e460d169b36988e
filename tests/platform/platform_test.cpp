// The portable part of the platform layer: script calls, links the desktop may
// open, starting processes, the worker thread services.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/worker_thread.h"
#include "tests/support/temp_tree.h"

namespace freshen::testing {
namespace {

struct JsonRow {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(PlatformTest, StringsBecomeSafeScriptLiterals) {
  const std::vector<JsonRow> rows = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"closing the call", "\");alert(1);(\"", "\"\\\");alert(1);(\\\"\""},
      {"newlines and tabs", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control characters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"markup", "</script><b>", "\"\\u003c/script\\u003e\\u003cb\\u003e\""},
      {"line separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"other UTF-8 kept", "Größe 日本 🙂", "\"Größe 日本 🙂\""},
      {"invalid UTF-8 replaced", "a\xff\xc3(b\xed\xa0\x80", "\"a\\ufffd\\ufffd(b\\ufffd\\ufffd\\ufffd\""},
      {"truncated sequence", "ab\xe6\x97", "\"ab\\ufffd\\ufffd\""},
      {"overlong encoding", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const JsonRow& row : rows) EXPECT_EQ(platform::JsonString(row.text), row.expected) << row.name;
}

TEST(PlatformTest, FunctionCallsRunOnlyWhenThePageDefinesTheFunction) {
  EXPECT_EQ(platform::BuildFunctionCall("progress", {"42"}),
            "(function(){var f=window[\"progress\"];if(typeof f===\"function\")f(\"42\");})();");
  EXPECT_EQ(platform::BuildFunctionCall("updateFinished", {}),
            "(function(){var f=window[\"updateFinished\"];if(typeof f===\"function\")f();})();");
  EXPECT_EQ(platform::BuildFunctionCall("f", {"a", "b\""}),
            "(function(){var f=window[\"f\"];if(typeof f===\"function\")f(\"a\",\"b\\\"\");})();");
}

struct UriRow {
  std::string uri;
  bool openable;
};

TEST(PlatformTest, OnlyWebAndMailLinksMayGoToTheDesktop) {
  const std::vector<UriRow> rows = {
      {"http://example.com/", true},
      {"https://example.com/a?b#c", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:a@example.com", true},
      {"mailto:", false},
      {"http://", false},
      {"http:/example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"x-scheme-handler://a", false},
      {"example.com", false},
      {"", false},
      {"https", false},
  };
  for (const UriRow& row : rows) EXPECT_EQ(platform::IsOpenableUri(row.uri), row.openable) << row.uri;
}

TEST(PlatformTest, SpawnedProgramsGetTheirWordsAndDirectoryWithoutAShell) {
  TempTree tree;
  tree.File("bin/echo-args",
            "#!/bin/sh\npwd > out.txt\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> out.txt; done\n");
  ::chmod(tree.Path("bin/echo-args").c_str(), 0755);
  tree.Folder("work");
  int pid = 0;
  ASSERT_TRUE(
      platform::SpawnProcess(tree.Path("bin/echo-args"), {"two words", "$(id)", ";ls"}, tree.Path("work"), &pid).ok());
  EXPECT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(tree.Read("work/out.txt"), tree.Path("work") + "\n[two words]\n[$(id)]\n[;ls]\n");
}

TEST(PlatformTest, ProgramsThatCannotStartFailWithTheirCause) {
  TempTree tree;
  tree.File("not-executable", "#!/bin/sh\n");
  const Status missing = platform::SpawnProcess(tree.Path("missing"), {}, tree.Root());
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.cause().find("missing"), std::string::npos);
  EXPECT_FALSE(platform::SpawnProcess(tree.Path("not-executable"), {}, tree.Root()).ok());
  EXPECT_FALSE(platform::SpawnProcess("/bin/true", {}, tree.Path("no-such-folder")).ok());
}

TEST(WorkerThreadTest, StartsSuspendedAndCanBeWaitedOnAfterItEnded) {
  std::atomic<int> runs{0};
  auto worker = platform::StartWorker([&] { ++runs; }, {});
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(worker->Wait(std::chrono::milliseconds(0))) << "never resumed counts as ended";
  worker->Resume();
  EXPECT_TRUE(worker->Wait());
  EXPECT_TRUE(worker->Wait()) << "again, after it ended";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(platform::StopWorker(std::move(worker), std::chrono::milliseconds(100)), nullptr);
  EXPECT_EQ(platform::StopWorker(nullptr, std::chrono::milliseconds(100)), nullptr);
}

TEST(WorkerThreadTest, StopAsksTheBodyToEndAndHandsBackOneThatDoesNot) {
  std::atomic<bool> stop{false};
  auto stoppable = platform::StartWorker(
      [&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] { stop = true; });
  stoppable->Resume();
  EXPECT_EQ(platform::StopWorker(std::move(stoppable), std::chrono::seconds(10)), nullptr);

  std::atomic<bool> release{false};
  auto stubborn = platform::StartWorker(
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      {});
  stubborn->Resume();
  auto handedBack = platform::StopWorker(std::move(stubborn), std::chrono::milliseconds(1));
  ASSERT_NE(handedBack, nullptr);
  release = true;
  handedBack.reset();  // joins
}

}  // namespace
}  // namespace freshen::testing
