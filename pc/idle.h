// The idle call (DOS's "release time slice"): the main flow waits until a
// frame is delivered, a key comes or the next tick, whichever is first.
//
// Frames reach the program in two ways. While the main flow is busy, a link's
// receive thread delivers them, as the card's hardware interrupt would, and
// wakes the idle call if it waits by then (PC_WakeIdle). While the main flow
// waits in the idle call, a link that watches its device here has the idle
// call itself take what arrives (one thread woken, not two): the device is
// in the idle call's epoll set with EPOLLEXCLUSIVE, added before the link's
// receive thread adds it to its own, so the kernel wakes the idle call while
// it waits and the receive thread otherwise.
#pragma once

// Wakes an idle call (a frame was queued). Safe from any thread.
void PC_WakeIdle();

// Called by the idle call when the watched device has something to read:
// reads and delivers it on the calling thread.
using TIdleTake = void (*)(void* context);
// Watches `fd` (the main flow's call, before the link's receive thread waits
// on it); false when the idle call cannot watch it (the link then delivers
// everything from its receive thread). `exclusive`: wake only the idle call
// while it waits.
bool PC_IdleWatch(int fd, TIdleTake take, void* context, bool exclusive);
void PC_IdleUnwatch(int fd);

// The console's descriptor `fd` is about to close: the idle call no longer
// waits on it (a new console may get the same number).
void PC_IdleForgetConsole(int fd);

// The wait itself, on the host clock: returns after a frame was delivered
// (or taken here), a key, the next tick, or at once when a frame was
// delivered since the last return.
void PC_IdleWait();
