// The hub link, for tests: in-process and synchronous. Start the PC with
// TMachineOptions::Link = "hub"; then
//   HUB_Inject(frame, len)   delivers a frame to the card as if it had come
//                            off the wire, on the calling thread, through the
//                            card's receive path (filter, both upcalls)
//   HUB_TakeSent()           every frame the card sent since the last call
//   HUB_SetPeer(fn, ctx)     fn sees each frame as the card sends it (on the
//                            sending thread) and may answer with HUB_Inject
//   HUB_FailSends(n)         the next n sends fail (the driver answers CANT_SEND)
// Any thread may inject: a test thread that injects in a loop plays the
// hardware interrupt of a busy wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

using THubFrame = std::vector<uint8_t>;
using THubPeer = void (*)(const uint8_t* frame, size_t len, void* context);

// False when no card is attached to a hub.
bool HUB_Inject(const void* frame, size_t len);
std::vector<THubFrame> HUB_TakeSent();
size_t HUB_SentCount();
void HUB_SetPeer(THubPeer peer, void* context);
void HUB_FailSends(int count);
