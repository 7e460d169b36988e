#include "ui/page_dialog.h"

#include "services/log_line.h"
#include "services/paths.h"
#include "ui/packet_socket.h"
#include "ui/page_location.h"
#include "ui/page_protocol.h"

namespace freshen {

PageDialog::PageDialog(platform::Platform& platform, const UpdaterSettings& settings, PageHost& host)
    : platform_(platform),
      settings_(settings),
      host_(host),
      url_(PageUrlFor(settings.pageUrl, ModuleDirectory())),
      context_(settings, this, this) {}

PageDialog::~PageDialog() {
  // Order matters: nothing may reach this object once its members start to go.
  notices_->Close();
  packets_.reset();
  retiredWorker_ = platform::StopWorker(std::move(worker_), kStopLimit);
  retiredWorker_.reset();  // joins
}

bool PageDialog::Create(platform::Window& parent) {
  const PageRect& rect = settings_.pageRect;
  // The page window's background is the key colour, see-through where a
  // compositor runs, and the browser fills it from its origin: the platform
  // makes it so when it creates the window.
  window_ = platform_.CreatePageWindow(parent, *this, *this, {rect.left, rect.top, rect.Width(), rect.Height()});
  if (!window_) {
    LogError("the page window cannot be created");
    platform_.MessageBox(nullptr, {kCreateFailedText, platform::BoxButtons::kOk, platform::BoxIcon::kError});
    return false;
  }
  poster_ = window_->poster();

  window_->SetTimer(kHoverTimer, kHoverPeriodMs);
  window_->SetTimer(kFinishPollTimer, kFinishPollPeriodMs);
  NavigateToPage();
  worker_ = platform::StartWorker([this] { UpdateThreadProc(); }, [this] { context_.RequestStop(); });
  worker_->Resume();
  StartPacketServer();
  return true;
}

void PageDialog::NavigateToPage() {
  const std::string target = url_;
  window_->browser()->Navigate(target);
  // The original control's Visible property belongs to a browser frame window
  // that an embedded view does not have; setting it false there leaves the page
  // on screen, while hiding this view would leave the window empty.
  window_->browser()->SetVisible(true);
}

void PageDialog::UpdateThreadProc() { context_.Run(); }

void PageDialog::OnCancel() {
  // A notice the worker waits for must not hold the shutdown up.
  notices_->Close();
  auto running = platform::StopWorker(std::move(worker_), kStopLimit);
  if (running) retiredWorker_ = std::move(running);
  pageActive_ = false;
  if (window_) window_->KillTimer(kFinishPollTimer);
  platform_.PostQuit(0);
}

void PageDialog::FollowFocus(int control, int under) {
  if (!window_->HasControl(control)) return;
  const int holder = window_->FocusedControl();
  if (control == under) {
    if (holder != control) window_->FocusControl(control);
  } else if (holder == control) {
    window_->FocusControl(0);
  }
}

void PageDialog::StartPacketServer() {
  packetSocketPath_ = PacketSocketPath();
  auto server = std::make_unique<PacketServer>(
      packetSocketPath_, [poster = poster_, this](CommandPacket packet, std::shared_ptr<FinishChannel> channel) {
        poster->Post([this, packet = std::move(packet), channel = std::move(channel)]() mutable {
          OnPacketFrom(packet, std::move(channel));
        });
      });
  if (Status started = server->Start(); !started) {
    LogWarning("command packets are not received: " + started.cause());
    return;
  }
  packets_ = std::move(server);
}

// Worker thread: every value goes over by copy.

void PageDialog::OnProgress(const ProgressEvent& event) {
  if (poster_) poster_->Post([this, event] { OnProgressMessage(event); });
}

void PageDialog::OnUpdateDone(const RunResult& result) {
  if (poster_) poster_->Post([this, result] { OnUpdateDoneMessage(result); });
}

void PageDialog::ShowNotice(const std::string& text) {
  if (!poster_ || !notices_->Begin()) return;
  // Answered when the box was dismissed, and also when the post is dropped
  // because the window went away: the worker never waits for nothing.
  struct AnswerWhenGone {
    explicit AnswerWhenGone(std::shared_ptr<NoticeGate> g) : gate(std::move(g)) {}
    AnswerWhenGone(const AnswerWhenGone&) = delete;
    AnswerWhenGone& operator=(const AnswerWhenGone&) = delete;
    ~AnswerWhenGone() { gate->Answered(); }
    std::shared_ptr<NoticeGate> gate;
  };
  auto answer = std::make_shared<AnswerWhenGone>(notices_);
  poster_->Post([this, text, answer] {
    if (!answer->gate->closed()) platform_.MessageBox(window_.get(), {text, platform::BoxButtons::kOk});
  });
  answer.reset();
  notices_->Wait();
}

void PageDialog::OnUpdateDoneMessage(const RunResult& result) {
  host_.SetUpdateFinished();
  if (!result.succeeded) {
    updateFailed_ = true;
    failureReason_ = result.reason;
    CallScript(kFailedScriptFunction, {failureReason_});
  }
}

}  // namespace freshen
