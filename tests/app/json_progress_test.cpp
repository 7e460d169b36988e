// What --json writes: each line parses as JSON (checked by Python's parser, not
// ours), whatever bytes the names hold, and the result comes last.

#include "app/json_progress.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/program_runner.h"
#include "tests/support/temp_tree.h"
#include "ui/run_end.h"

namespace freshen::testing {
namespace {

// The lines of `path` as the checker decoded them; fails the test when it refused them.
std::vector<std::string> CheckedLines(const std::string& path) {
  // Runs the external checker on the whole file. A nonzero exit fails the test, and the checker's
  // stderr is attached to that failure. The lines it printed are still returned, so the later
  // assertions report as well.
  const ProgramResult checked = RunProgram("/usr/bin/python3", {FRESHEN_JSON_CHECKER, path});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text followed by a newline becomes a line. Anything after the last newline is dropped, so
  // the checker must end every line it prints.
  for (size_t end; (end = checked.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(checked.out.substr(start, end - start));
  }
  return lines;
}

// The step counters and run counters are set to the same values, so this one file is the whole
// run. The url carries a query string, so its characters also pass through the writer.
ProgressEvent FileEvent(StepState state, std::string name, uint64_t done, uint64_t total) {
  ProgressEvent event;
  event.step = Step::kFile;
  event.state = state;
  event.name = std::move(name);
  event.url = "http://127.0.0.1:9/files/x?v=1";
  event.fileIndex = 1;
  event.fileCount = 1;
  event.stepDone = done;
  event.stepTotal = total;
  event.runDone = done;
  event.runTotal = total;
  return event;
}

TEST(JsonProgressTest, EveryLineIsJsonWhateverTheNamesHoldAndTheResultIsLast) {
  TempTree tree;
  const std::string path = tree.Path("out.jsonl");
  // The writer is handed a stdio stream that the test keeps owning. The test closes the stream
  // only after the writer's scope has ended.
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  const std::string nasty =
      "q\"b\\s\nn\x01"
      "c\xff\xfe"
      "e\xe2\x80\xa8x";
  {
    // The block scope destroys the writer before fclose, so anything it writes on destruction
    // still reaches the open file.
    JsonProgress json(out);
    // A started event with a total of 0 still yields exactly one line, lines[0].
    json.OnProgress(FileEvent(StepState::kStarted, nasty, 0, 0));
    // 1000 blocks of 100 bytes: one line for each whole percent, not for every block.
    for (uint64_t done = 100; done <= 100000; done += 100)
      json.OnProgress(FileEvent(StepState::kRunning, nasty, done, 100000));
    // The done event gets its own line even though the last running event already reached 100000.
    json.OnProgress(FileEvent(StepState::kDone, nasty, 100000, 100000));
    json.ShowNotice("no download location: \"x\"");
    json.WriteResult(RunResult{false, "cause \"quoted\"\tand tab", RunEnd::kFailed, {}}, kExitFailed,
                     {"update", "/inst/é/"});
  }
  std::fclose(out);

  const std::vector<std::string> lines = CheckedLines(path);
  // The 1000 running events give only 100 lines, one for each 1000 bytes of the 100000 total. That
  // makes 1 + 100 + 1 + 1 + 1 = 104 lines.
  ASSERT_EQ(lines.size(), 1u + 100u + 1u + 1u + 1u) << "started, one a percent, done, notice, result";
  // A raw literal keeps the expected escapes exactly as the writer emits them. Within a line the
  // keys come in alphabetical order, which is why "state" comes before "step" here.
  EXPECT_NE(lines[0].find(R"("name": "q\"b\\s\nn\u0001c\ufffd\ufffde\u2028x")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("state": "started", "step": "file")"), std::string::npos) << lines[0];
  // The first running line comes at 1000 of 100000, the first whole percent; the nine blocks
  // before it write nothing.
  EXPECT_NE(lines[1].find(R"("step_done": 1000, "step_total": 100000)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[100].find(R"("step_done": 100000)"), std::string::npos) << lines[100];
  EXPECT_NE(lines[101].find(R"("state": "done")"), std::string::npos) << lines[101];
  // The notice line is compared whole, so the key order and the spacing after each colon and comma
  // are part of the format.
  EXPECT_EQ(lines[102], R"({"text": "no download location: \"x\"", "type": "notice"})");
  // The result must be the last line. The kExitFailed status appears in it as exit_status 1.
  EXPECT_EQ(lines[103],
            R"({"end": "failed", "exit_status": 1, "finished_first": "", "installation": "/inst/\u00e9/", )"
            R"("mode": "update", "reason": "cause \"quoted\"\tand tab", "succeeded": false, "type": "result"})");
}

TEST(JsonProgressTest, ACheckSaysWhatItWouldFetch) {
  TempTree tree;
  const std::string path = tree.Path("out.jsonl");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    JsonProgress json(out);
    // 5ull << 32 is 21474836480, which is above 32 bits. The expected "bytes" value therefore
    // checks that the count is not truncated.
    CheckResult result{CheckEnd::kUpdateAvailable, "an update is on offer", {Route::kPackage, 12, 5ull << 32, true}};
    // ExitStatusFor maps the update-available end to 5, as the expected line shows, and a check
    // that found an update still reports succeeded true.
    json.WriteResult(result, ExitStatusFor(result.end), {"check", "/inst/"});
  }
  std::fclose(out);
  const std::vector<std::string> lines = CheckedLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"bytes": 21474836480, "bytes_known": true, "end": "update-available", "exit_status": 5, "files": 12, )"
            R"("installation": "/inst/", "mode": "check", "reason": "an update is on offer", "route": "package", )"
            R"("succeeded": true, "type": "result"})");
}

}  // namespace
}  // namespace freshen::testing
