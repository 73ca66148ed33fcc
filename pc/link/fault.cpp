/*
 * Wraps a link in one that loses, doubles or reorders frames at random in both directions. Send
 * and the receive callback each run a frame through their own TFaultPath, which returns the frames
 * to pass on, then add that frame's tallies to the global counts. Because the callback carries no
 * context, Start publishes the link in gActive and Stop withdraws it. The option text is parsed
 * into a TLinkFaults, which LINK_SetFaults stores for later LINK_ApplyFaults calls.
 */
#include "pc/link/fault.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

namespace {
constexpr uint64_t RECEIVE_STREAM = 0x9E3779B97F4A7C15ull;  // the other direction's generator
constexpr const char* FAULTS_USAGE = "--link-faults takes drop=P,dup=P,reorder=P,seed=N (P from 0 to 1)";

using TFrame = std::vector<uint8_t>;

// One direction: its own generator and the frame it holds back.
class TFaultPath {
 public:
  TFaultPath(const TLinkFaults& f, uint64_t seed) : FFaults(f), FRandom(seed) {}

  // The frames that go out for one frame offered, in order.
  std::vector<TFrame> Pass(const uint8_t* frame, size_t len, TLinkFaultCounts& counts) {
    std::lock_guard<std::mutex> lock(FMutex);
    std::vector<TFrame> out;
    ++counts.Frames;
    // The three draws come before any decision, so a dropped frame uses up as many random numbers
    // as one that passes and later choices do not shift.
    bool drop = Chance(FFaults.Drop);
    bool dup = Chance(FFaults.Duplicate);
    bool hold = Chance(FFaults.Reorder);
    if (drop) {
      ++counts.Dropped;
    } else if (hold && !FHeld) {
      ++counts.Reordered;
      FHeldFrame.assign(frame, frame + len);
      FHeld = true;
      // The copy goes out now and the held original later: A held with dup, then a plain B, gives
      // A, B, A.
      if (dup) ++counts.Duplicated, out.emplace_back(frame, frame + len);
      return out;
    } else {
      out.emplace_back(frame, frame + len);
      if (dup) ++counts.Duplicated, out.emplace_back(frame, frame + len);
    }
    // Reached for dropped frames too: with A held and B dropped, A goes out alone.
    if (FHeld) {
      out.push_back(std::move(FHeldFrame));
      FHeldFrame.clear();
      FHeld = false;
    }
    return out;
  }

 private:
  bool Chance(double p) {
    // A zero probability draws nothing, so switching another fault on changes the pattern even
    // under the same seed.
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(FRandom) < p;
  }

  TLinkFaults FFaults;
  std::mt19937_64 FRandom;
  std::mutex FMutex;
  bool FHeld = false;
  TFrame FHeldFrame;
};

class TFaultLink;
// The receive callback is a plain function: it reaches the one fault link
// that is started (the card has one link).
std::mutex gActiveMutex;
TFaultLink* gActive = nullptr;
TLinkFaults gFaults;
std::mutex gCountsMutex;
TLinkFaultCounts gCounts;

class TFaultLink : public TLink {
 public:
  TFaultLink(TLink* inner, const TLinkFaults& f)
      : FInner(inner), FSend(f, f.Seed), FRecv(f, f.Seed ^ RECEIVE_STREAM) {
    // The counts are global, so they outlive the link and start again from zero with the next one.
    std::lock_guard<std::mutex> lock(gCountsMutex);
    gCounts = TLinkFaultCounts{};
  }
  ~TFaultLink() override {
    Stop();
    delete FInner;
  }

  bool Start(TLinkReceive receive, std::string& error) override {
    {
      // Published before the inner link starts, since a frame may arrive during that call.
      std::lock_guard<std::mutex> lock(gActiveMutex);
      gActive = this;
      FReceive = receive;
    }
    return FInner->Start(Arrived, error);
  }

  void Stop() override {
    FInner->Stop();  // no delivery runs once this returns
    std::lock_guard<std::mutex> lock(gActiveMutex);
    // A link started later may have taken the slot, which must then stay.
    if (gActive == this) gActive = nullptr;
  }

  bool Send(const uint8_t* frame, size_t len) override {
    TLinkFaultCounts delta;
    // Pass has released its lock on return, so an inner link that answers on this thread may lead
    // back into Send.
    std::vector<TFrame> out = FSend.Pass(frame, len, delta);
    Count(delta);
    // A frame the wire loses was still sent, as far as the card can tell.
    bool ok = true;
    // Send stands before ok so that a refused frame does not keep the following ones back.
    for (const TFrame& f : out) ok = FInner->Send(f.data(), f.size()) && ok;
    return ok;
  }

  // A frame held back to be reordered stays held: it follows the next one.
  void Flush() override { FInner->Flush(); }
  void SetDrained(TLinkDrained drained) override { FInner->SetDrained(drained); }

 private:
  static void Arrived(const uint8_t* frame, size_t len) {
    TFaultLink* self;
    {
      std::lock_guard<std::mutex> lock(gActiveMutex);
      self = gActive;
    }
    if (!self || !self->FReceive) return;
    TLinkFaultCounts delta;
    std::vector<TFrame> in = self->FRecv.Pass(frame, len, delta);
    Count(delta);
    for (const TFrame& f : in) self->FReceive(f.data(), f.size());
  }

  static void Count(const TLinkFaultCounts& d) {
    std::lock_guard<std::mutex> lock(gCountsMutex);
    gCounts.Frames += d.Frames;
    gCounts.Dropped += d.Dropped;
    gCounts.Duplicated += d.Duplicated;
    gCounts.Reordered += d.Reordered;
  }

  TLink* FInner;
  TLinkReceive FReceive = nullptr;
  TFaultPath FSend;
  TFaultPath FRecv;
};

bool ParseProbability(const std::string& text, double& p) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Written even when the range check fails; NaN fails both comparisons and is refused.
  p = std::strtod(text.c_str(), &end);
  return *end == '\0' && p >= 0 && p <= 1;
}

bool ParseSeed(const std::string& text, uint64_t& seed) {
  // strtoull would accept a minus sign and wrap the value around. Base 0 also reads 0x10 as 16 and
  // 010 as 8.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  seed = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}
}  // namespace

bool LINK_ParseFaults(const std::string& text, TLinkFaults& faults, std::string& error) {
  // Parsed into a local, so a bad part leaves the caller's faults untouched.
  TLinkFaults f;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // For "drop=0.1,seed=7" the comma is at 8 and the next part starts at 9. A trailing comma ends
    // the loop, but an empty part before a comma is an error.
    pos = comma == std::string::npos ? text.size() : comma + 1;
    size_t eq = part.find('=');
    std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
    bool ok = eq != std::string::npos;
    if (ok && key == "drop") ok = ParseProbability(value, f.Drop);
    else if (ok && key == "dup") ok = ParseProbability(value, f.Duplicate);
    else if (ok && key == "reorder") ok = ParseProbability(value, f.Reorder);
    else if (ok && key == "seed") ok = ParseSeed(value, f.Seed);
    else ok = false;
    if (!ok) {
      error = std::string(FAULTS_USAGE) + ", not '" + text + "'";
      return false;
    }
  }
  faults = f;
  return true;
}

void LINK_SetFaults(const TLinkFaults& faults) { gFaults = faults; }

TLink* LINK_WrapFaults(TLink* inner, const TLinkFaults& faults) {
  // A null from a failed open passes through unchanged.
  if (!inner || !faults.Any()) return inner;
  return new TFaultLink(inner, faults);
}

TLink* LINK_ApplyFaults(TLink* link) { return LINK_WrapFaults(link, gFaults); }

TLinkFaultCounts LINK_FaultCounts() {
  std::lock_guard<std::mutex> lock(gCountsMutex);
  return gCounts;
}
