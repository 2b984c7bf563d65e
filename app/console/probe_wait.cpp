#include "app/console/probe_wait.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "platform/message_dialog.h"

namespace app::console {
namespace {

// The texts shown since the wait under way began; null while none is.
std::set<std::string>* gShownWhileWaiting = nullptr;

// Messages of the tries: each distinct text is shown once, through the
// dialog that was in place, and its answer given again for every repeat.
class OnceEachDialog final : public platform::MessageDialog {
 public:
  explicit OnceEachDialog(platform::MessageDialog& shown) : shown_(shown) {}

  std::uint16_t Show(const std::string& text, platform::DialogKind kind,
                     platform::DialogButtons buttons, std::int32_t helpContext) override {
    const auto known = answers_.find(text);
    if (known != answers_.end()) {
      return known->second;
    }
    const std::uint16_t answer = shown_.Show(text, kind, buttons, helpContext);
    answers_.emplace(text, answer);
    return answer;
  }

 private:
  platform::MessageDialog& shown_;
  std::map<std::string, std::uint16_t> answers_;
};

}  // namespace

bool StatusToShow(const char* text) {
  return gShownWhileWaiting == nullptr || gShownWhileWaiting->insert(text).second;
}

EventLoop::End OpenOnceTheProbeIsThere(EventLoop& loop, WindowCommands& commands) {
  std::set<std::string> shown;
  gShownWhileWaiting = &shown;
  OnceEachDialog dialog(platform::MessageDialogSeam().Get());
  const platform::ScopedOverride<platform::MessageDialog> once(platform::MessageDialogSeam(),
                                                               dialog);
  const auto tryOpen = [&commands] {
    commands.OpenClicked();
    return commands.TheBridge().ProbeChannelOpened;
  };
  EventLoop::End end = EventLoop::End::kTickStopped;
  if (!tryOpen()) {
    std::fputs("Waiting for the probe...\n", stderr);
    end = loop.Run(kProbeRetryInterval, [&tryOpen] { return !tryOpen(); });
  }
  gShownWhileWaiting = nullptr;
  return end;
}

}  // namespace app::console
