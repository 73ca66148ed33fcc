// The hub link: frames the card sends are kept for the test (and shown to an
// optional peer routine); frames the test injects reach the card at once, on
// the injecting thread. Delivery runs under the PC's interrupt lock, so once
// Stop() has taken the lock and cleared the receiver, no delivery is running.
#include "pc/link/hub.h"

#include <mutex>

#include "pc/link/link.h"
#include "pc/realmode.h"

namespace {
std::mutex gSentMutex;
std::vector<THubFrame> gSent;
int gFailSends = 0;
THubPeer gPeer = nullptr;
void* gPeerContext = nullptr;

TLinkReceive gReceive = nullptr;  // guarded by the interrupt lock
bool gOpen = false;

class THubLink : public TLink {
 public:
  THubLink() {
    std::lock_guard<std::mutex> lock(gSentMutex);
    gSent.clear();
    gFailSends = 0;
    gPeer = nullptr;
    gPeerContext = nullptr;
    gOpen = true;
  }
  ~THubLink() override {
    Stop();
    gOpen = false;
  }

  bool Start(TLinkReceive receive, std::string&) override {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    gReceive = receive;
    return true;
  }

  void Stop() override {
    std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
    gReceive = nullptr;
  }

  bool Send(const uint8_t* frame, size_t len) override {
    THubPeer peer;
    void* context;
    {
      std::lock_guard<std::mutex> lock(gSentMutex);
      if (gFailSends > 0) {
        --gFailSends;
        return false;
      }
      gSent.emplace_back(frame, frame + len);
      peer = gPeer;
      context = gPeerContext;
    }
    if (peer) peer(frame, len, context);
    return true;
  }
};
}  // namespace

TLink* LINK_OpenHub(std::string& error) {
  if (gOpen) {
    error = "the hub is already in use";
    return nullptr;
  }
  return new THubLink();
}

bool HUB_Inject(const void* frame, size_t len) {
  std::lock_guard<TInterruptLock> lock(PC_InterruptLock());
  if (!gReceive) return false;
  gReceive(static_cast<const uint8_t*>(frame), len);
  return true;
}

std::vector<THubFrame> HUB_TakeSent() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  std::vector<THubFrame> out;
  out.swap(gSent);
  return out;
}

size_t HUB_SentCount() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  return gSent.size();
}

void HUB_SetPeer(THubPeer peer, void* context) {
  std::lock_guard<std::mutex> lock(gSentMutex);
  gPeer = peer;
  gPeerContext = context;
}

void HUB_FailSends(int count) {
  std::lock_guard<std::mutex> lock(gSentMutex);
  gFailSends = count;
}
