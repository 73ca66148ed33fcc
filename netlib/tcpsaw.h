// Module tcpsaw: the stop-and-wait sender (tcpsend's interface). One piece
// of up to TCP_MSS bytes is on the wire at a time, sent twice back to back;
// the next goes when the peer acknowledged it in full. A piece not
// acknowledged goes again after TCP_ACK_WAIT_MS, the wait doubling with
// each attempt up to TCP_ACK_WAIT_MAX_MS; the connection is given up at the
// first time-out after TCP_SEND_GIVE_UP_MS without progress. A window too
// small for the piece is waited out for up to TCP_WINDOW_WAIT_MS.
#pragma once
#include "netlib/tcpsend.h"

extern const TTCPSender TCPSaw_Sender;
