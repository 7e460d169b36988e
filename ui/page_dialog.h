#pragma once
// The page window: the client's HTML page in the embedded browser, the update
// worker running on its UpdateContext, and everything the page and other
// processes can ask of it. Sources by concern: page_dialog.cpp (life cycle,
// worker), script_bridge.cpp (script calls, progress, timers), navigation.cpp
// (marked URLs), hand_over.cpp (command packets, finish, hand-over).
//
// Threads: everything runs on the UI thread except the UpdateSink and Notifier
// operations, which the worker calls and which only post onto the UI thread,
// and PostSignal, which any thread may call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/update_context.h"
#include "engine/update_sink.h"
#include "platform/platform.h"
#include "platform/worker_thread.h"
#include "services/settings.h"
#include "ui/command_packet.h"
#include "ui/notice_gate.h"
#include "ui/page_host.h"
#include "ui/progress_gate.h"

namespace freshen {

class PacketServer;

// Receives command packets; the two values are the transport's and ignored.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  virtual void OnPacket(uint32_t, uint32_t, const CommandPacket& packet) = 0;
};

class PageDialog : public platform::WindowEvents,
                   public platform::BrowserEvents,
                   public PacketReceiver,
                   public UpdateSink,
                   public Notifier {
 public:
  // How long closing waits for a running worker before the window goes.
  static constexpr std::chrono::milliseconds kStopLimit{10000};

  PageDialog(platform::Platform& platform, const UpdaterSettings& settings, PageHost& host);
  PageDialog(const PageDialog&) = delete;
  PageDialog& operator=(const PageDialog&) = delete;
  // Stops and joins a worker that still runs: nothing it uses may go first.
  ~PageDialog() override;

  // Creates the window inside `parent` and initialises it (timers, page,
  // worker, packet socket). False, after telling the person, when the window
  // cannot be created.
  bool Create(platform::Window& parent);
  // Shutdown: worker asked to stop and handed back, timers quiet, quit posted.
  void OnCancel();
  void NavigateToPage();

  // Script bridge.
  void CallScript(const std::string& function, const std::vector<std::string>& args);
  void OnProgressMessage(const ProgressEvent& event);
  void OnCurrentFile(const std::string& name);
  void OnUpdateDoneMessage(const RunResult& result);
  void OnSignal();
  // Any thread: asks the page's signal function to run on the UI thread.
  void PostSignal();
  void FollowFocus(int control, int under);

  // platform::WindowEvents
  void OnTimer(int id) override;
  // platform::BrowserEvents
  void OnBeforeNavigate(const std::string& url, bool& cancel) override;
  void OnNewWindow(const std::string& url, bool& cancel) override;

  // Command packets and hand-over.
  void OnPacket(uint32_t, uint32_t, const CommandPacket& packet) override;
  // Delivery from the packet socket: a finish packet makes `channel` the finish channel.
  void OnPacketFrom(const CommandPacket& packet, std::shared_ptr<FinishChannel> channel);
  void Finish(const CommandPacket* packet);
  void PatchAndHandOver(const std::string& text);
  void HandOver(std::string command);

  // UpdateSink and Notifier: worker thread.
  void OnProgress(const ProgressEvent& event) override;
  void OnUpdateDone(const RunResult& result) override;
  void ShowNotice(const std::string& text) override;

  platform::Window* window() { return window_.get(); }
  UpdateContext& context() { return context_; }
  const std::string& url() const { return url_; }
  const std::string& handOverCommand() const { return handOverCommand_; }
  bool pageActive() const { return pageActive_; }
  bool hasWorker() const { return worker_ != nullptr; }
  // The run has ended and did not succeed.
  bool updateFailed() const { return updateFailed_; }
  void SetFinishChannel(std::shared_ptr<FinishChannel> channel) { finishChannel_ = std::move(channel); }
  const std::string& packetSocketPath() const { return packetSocketPath_; }

 private:
  void UpdateThreadProc();
  void StartPacketServer();

  platform::Platform& platform_;
  const UpdaterSettings& settings_;
  PageHost& host_;

  std::string url_;
  UpdateContext context_;
  std::unique_ptr<platform::WorkerThread> worker_;
  std::shared_ptr<FinishChannel> finishChannel_;
  std::string handOverCommand_;
  std::unique_ptr<platform::Window> window_;
  std::shared_ptr<platform::Poster> poster_;
  std::shared_ptr<NoticeGate> notices_ = std::make_shared<NoticeGate>();  // outlives queued notices

  bool pageActive_ = true;
  ProgressGate progress_;
  bool updateFailed_ = false;
  std::string failureReason_;
  std::unique_ptr<platform::WorkerThread> retiredWorker_;  // handed back while still running
  std::unique_ptr<PacketServer> packets_;
  std::string packetSocketPath_;
};

}  // namespace freshen
