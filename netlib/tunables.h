// The kit's tunables: every size, limit and time-out a builder might change,
// in one place, each named with the prefix of the module that uses it and a
// line on why it has its value. Protocol constants (header sizes, field
// values, port numbers of the protocols) stay with their modules: they are
// not a choice. Times are milliseconds on the GetMSCounter clock unless the
// name says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- network: the polling loop ----------------------------------------------
// Polls in a row that do not give the time slice away once a frame arrived or
// an idle procedure has more to do: enough to drain a burst, few enough that a
// long wait inside the stack still sleeps.
constexpr int NET_AWAKE_POLLS = 64;
// Polls one pass (Net_Work) makes at most while frames keep arriving, before
// its idle procedures run: a burst is taken before the receive slots run over.
constexpr int NET_PASS_POLLS = 64;

// ---- pktdrv: the packet-driver adapter --------------------------------------
// Frames the receive callback can hold until the main flow takes them: what
// the connections of a busy server can have on the way to it at once. In the
// default TCP mode each connection sends one piece twice and is answered with
// two acknowledgements, and offers a window of two segments; a transfer is
// clocked by those answers, so whenever the main flow is held up for longer
// than a round trip, every session's two frames wait here together. 64 slots
// lost 1% of the frames of 50 downloads at once, and with them now and then
// a command of another session, answered only after its client's
// retransmission time-out (200 ms and more). A full server
// (FTP_DEFAULT_MAX_SESSIONS) with a transfer and a command in every session
// needs 150; the rest is room for handshakes and a late poll.
constexpr int PD_QUEUE_SLOTS = 256;
// Each conventional-memory buffer (sending, receiving): a whole frame fits.
constexpr uint16_t PD_DOS_BUFFER_SIZE = 2048;

// ---- ip: neighbour cache, routing, reassembly -------------------------------
// Neighbours remembered at once; a full cache replaces a random entry.
constexpr int IP_CACHE_SIZE = 100;
// A learned mapping lives 2 minutes after the last ARP packet that taught or
// confirmed it.
constexpr int64_t IP_CACHE_LIFE_MS = 120000;
// ARP requests for one neighbour, one a second at most (RFC 1122 2.3.2.1);
// after the last goes unanswered for as long, its queue is dropped.
constexpr int IP_ARP_REQUESTS = 3;
constexpr int64_t IP_ARP_REPEAT_MS = 1000;
// A neighbour that did not answer is held as unreachable this long: sends to
// it fail at once instead of queuing again.
constexpr int64_t IP_ARP_HOLD_MS = 3000;
// Neighbours resolved at once, and datagrams each keeps meanwhile (the
// latest are kept): a burst of one connection's segments, not a flood's.
constexpr int IP_ARP_RESOLUTIONS = 16;
constexpr int IP_ARP_QUEUE_LEN = 8;
// Datagrams sent to an address of this host and not yet delivered by the loop.
constexpr int IP_LOOPBACK_QUEUE = 128;
// Protocol processors IP can hand datagrams to: ICMP, UDP, TCP and room for more.
constexpr int IP_MAX_PROCESSORS = 10;
// Time to live of every datagram sent.
constexpr uint8_t IP_LIFETIME = 128;
// Datagrams reassembled at once, and pieces each may have.
constexpr int IP_MAX_DATAGRAMS = 10;
constexpr int IP_MAX_FRAGMENTS = 40;
// A datagram whose pieces do not all arrive within this is dropped.
constexpr int64_t IP_REASSEMBLY_TIMEOUT_MS = 2000;
// Heap that must stay free when a piece is stored: a flood of pieces cannot eat it all.
constexpr uint16_t IP_FRAGMENT_RESERVE = 1024;

// ---- dhcp: the lease state machine ------------------------------------------
// A discover or selecting request goes again 4 s after the first
// transmission, then after twice as long each time up to this cap (RFC 2131
// 4.1's own 64 s), each wait a second longer or shorter at random. Without
// an answer the client keeps trying at the cap, as long as it runs.
constexpr int64_t DHCP_FIRST_BACKOFF_MS = 4000;
constexpr int64_t DHCP_BACKOFF_CAP_MS = 64000;
constexpr int64_t DHCP_BACKOFF_JITTER_MS = 1000;
// Transmissions of a selecting request before the client starts over with a discover.
constexpr int DHCP_REQUEST_ATTEMPTS = 4;
// Renewing and rebinding repeat their request after half the time left to
// T2 (or to the expiry), but never sooner than this (RFC 2131 4.4.5).
constexpr int64_t DHCP_RENEW_MIN_RETRY_MS = 60000;
// The lease taken when a server's acknowledgement names none, in seconds.
constexpr uint32_t DHCP_DEFAULT_LEASE_S = 3600;
// How long client waits for its first lease before it gives up.
constexpr int64_t DHCP_CLIENT_WAIT_MS = 12000;

// ---- udp --------------------------------------------------------------------
// Datagrams queued on one socket until the program takes them; more are dropped.
constexpr int UDP_MAXBUFFERS = 10;
// Local ports chosen for sockets that do not bind one.
constexpr uint16_t UDP_FIRST_FREE_PORT = 1024;
constexpr uint16_t UDP_LAST_FREE_PORT = 8192;

// ---- tcp --------------------------------------------------------------------
// Largest data payload of one segment: what every IPv4 host must accept.
constexpr int32_t TCP_MSS = 536;
// Receive window advertised to peers: two segments.
constexpr int32_t TCP_MAX_WINDOW = 1072;
// Connection requests a listening socket keeps: handshakes under way and
// connections not yet accepted. Room for a burst of real clients; when it is
// full of half-open requests, the oldest gives way to a new one.
constexpr int32_t TCP_MAX_PENDING = 16;
// Hard bound of a connection's receive buffer; data past it is not taken.
constexpr int32_t TCP_MAX_BUFFER = 65536;
// Connect time-out of a new socket (SOCKOPT_CONNTIMEOUT changes it per socket).
constexpr uint32_t TCP_DEFAULT_CONN_TIMEOUT = 5000;
// What Send takes ahead of the peer's acknowledgements, per connection: four
// FTP blocks, so a transfer never waits for the program between pieces.
constexpr int32_t TCP_SEND_QUEUE = 8192;
// The stop-and-wait sender: the first acknowledgement wait of a piece (also
// the repeat of a SYN+ACK and of a FIN), doubled with each attempt up to its
// ceiling; a piece is given up after TCP_SEND_GIVE_UP_MS without progress
// (RFC 1122 asks for 100 s at least); the wait for a window wide enough for
// a piece; how long a FIN is repeated. The ceiling keeps a connection whose
// path came back (a flood that ended) within 16 s of its next attempt.
constexpr int64_t TCP_ACK_WAIT_MS = 1000;
constexpr int64_t TCP_ACK_WAIT_MAX_MS = 16000;
constexpr int64_t TCP_SEND_GIVE_UP_MS = 100000;
constexpr int64_t TCP_WINDOW_WAIT_MS = 20000;
constexpr int64_t TCP_FIN_WAIT_MS = 5000;
// TIME-WAIT, for the side that closed first: long enough to answer the
// peer's repeats of its FIN (as long as we repeat ours) and to let the last
// segments of the connection drain from a local network; a new SYN with a
// higher number may end it early (RFC 6191), so a busy server's ports and
// records are not held for minutes.
constexpr int64_t TCP_TIME_WAIT_MS = 5000;

// ---- tcp's windowed mode (tcprto, tcpwin, tcpwsend) -------------------------
// The retransmission time-out before the first round-trip sample, its floor
// and its ceiling. Below the floor a delayed acknowledgement (up to 200 ms
// with common peers, 40 ms with most) or a scheduling pause of the peer would
// pass for a loss; a floor of a whole second would make every loss that
// duplicate ACKs cannot report (the last segments of a transfer, a lost
// retransmission) cost a second on a link whose round trip is under a tick.
constexpr int64_t TCPRTO_INITIAL_MS = 1000;
constexpr int64_t TCPRTO_MIN_MS = 200;
constexpr int64_t TCPRTO_MAX_MS = 60000;
// In-order data is acknowledged at once when this many full segments arrived
// since the last acknowledgement, else after this delay.
constexpr uint32_t TCPWIN_SEGMENTS_PER_ACK = 2;
constexpr int64_t TCPWIN_ACK_DELAY_MS = 40;
// Segments the kit lets its peers have in flight toward it on all windowed
// connections together, shared among those that receive (two at least
// each): the packet driver's receive queue holds PD_QUEUE_SLOTS frames until
// the main flow takes them, and what comes beyond that is lost. A connection
// alone gets its whole window. It counts as receiving for TCPWIN_RECEIVING_MS
// after data last arrived.
constexpr uint32_t TCPWIN_RECEIVE_BUDGET = 48;
constexpr int64_t TCPWIN_RECEIVING_MS = 1000;
// Segments the kit keeps in flight on all its windowed connections together,
// shared evenly among those that send, and TCPWSEND_MIN_SHARE at least each.
// The acknowledgements come back into the receive queue, one for every
// second segment from common peers, while the main flow takes them out;
// far beyond this budget (measured: 768 and more with 50 downloads) that
// queue overflows and the connections lose fairness. Far below it (96, two
// segments each for 50 downloads) each connection has too little in flight
// to cover the time its peer takes to read and acknowledge, and 50 clients
// together went slower than one alone. Below four segments a peer whose
// application reads late holds its acknowledgement back (40 ms and more).
constexpr uint32_t TCPWSEND_FLIGHT_BUDGET = 512;
constexpr uint32_t TCPWSEND_MIN_SHARE = 4;
// Retransmission time-outs in a row (or zero-window probes left without any
// answer) after which a connection is given up: with the floor of the
// time-out and its doubling, at least 100 s without a sign of the peer.
constexpr uint32_t TCPWSEND_MAX_TIMEOUTS = 8;
// The shortest wait before a tail-loss probe (twice the smoothed round trip
// when that is longer): two clock ticks, so that a probe never goes within
// the tick in which the last data went, before its ACK could have come.
constexpr int64_t TCPWSEND_PROBE_MIN_MS = 110;
// A windowed connection sends its SYN (or SYN+ACK) again when no answer
// came within this long, then after twice as long each time, within the
// connect or handshake time-out: the other mode's fixed 500 ms and 1 s made
// one lost handshake segment cost more than a whole lossy transfer.
constexpr int64_t TCPWIN_FIRST_SYN_REPEAT_MS = 250;

// ---- dns --------------------------------------------------------------------
// Names remembered, and for how long: a program resolves few names, often again.
constexpr int DNS_CACHE_SIZE = 20;
constexpr int64_t DNS_CACHE_LIFE_MS = 40000;
// Name servers the resolver tries, in order.
constexpr int DNS_MAX_SERVERS = 20;
// Transmissions of one query, and the wait for an answer after each.
constexpr int DNS_ATTEMPTS = 2;
constexpr int64_t DNS_REPLY_WAIT_MS = 5000;
// A query's source port is drawn at random from the dynamic ports, this many
// tries for one that no socket holds.
constexpr uint16_t DNS_FIRST_SOURCE_PORT = 49152;
constexpr uint16_t DNS_LAST_SOURCE_PORT = 65535;
constexpr int DNS_PORT_TRIES = 16;
// Restarts of a search after a canonical name: a longer chain (or a loop) ends it.
constexpr int DNS_MAX_RESTARTS = 8;
// Compression pointers followed in one name: a loop of them ends the decoding.
constexpr int DNS_MAX_POINTERS = 32;

// ---- dossock ----------------------------------------------------------------
// Registrations the socket dispatch table holds (each transport takes one or two).
constexpr int32_t DOSSOCK_MAX_PROTOCOLS = 100;

// ---- ftpsrv -----------------------------------------------------------------
// A session silent this long is closed without a reply (5 minutes).
constexpr int64_t FTP_CLOSE_TIMEOUT = 300000;
// One download block, and the most one upload step takes: one step per pass
// keeps every session moving.
constexpr int32_t FTP_BLOCK_SIZE = 2048;
// Connections the listening socket of a server holds until its pass accepts them.
constexpr int32_t FTP_SERVER_LISTEN_BACKLOG = 10;
// A failed PASS is answered this long after it came, and the session reads
// nothing meanwhile: guessing goes at one try a second, not at line speed.
constexpr int64_t FTP_LOGIN_FAILURE_DELAY = 1000;
// Failed logins a session may have; the last is answered 421 and ends it.
constexpr int FTP_MAX_LOGIN_FAILURES = 3;
// Ports of passive data connections unless the program gives others: 100
// sessions can each wait for one.
constexpr uint16_t FTP_PASSIVE_FIRST_PORT = 50000;
constexpr uint16_t FTP_PASSIVE_LAST_PORT = 50099;
// A passive data port nobody connects to is given up after this (the
// transfer that waits for it fails with 425).
constexpr int64_t FTP_PASSIVE_TIMEOUT = 30000;
// Sessions served at once unless --max-sessions says otherwise; a client
// beyond them is told so and closed.
constexpr int32_t FTP_DEFAULT_MAX_SESSIONS = 50;
// Sessions one client address may hold at once unless
// --max-sessions-per-address says otherwise: enough for a client that opens
// a few connections in parallel, or a few users behind one NAT address, and
// well below the whole server's limit, so that one address cannot fill it.
constexpr int32_t FTP_DEFAULT_MAX_SESSIONS_PER_ADDRESS = 8;
// Time from the greeting to a successful login; then 421 and the close.
constexpr int64_t FTP_LOGIN_DEADLINE = 30000;
// Connections one pass accepts at most; the rest wait for the next pass.
constexpr int FTP_ACCEPTS_PER_PASS = 16;
// How long the kit's stop lets the connections being closed (a server's
// goodbyes among them) run before it takes the stack down.
constexpr int64_t KIT_CLOSE_WAIT_MS = 6000;
// Replies a session keeps for a client that does not read them; more ends it.
constexpr size_t FTP_MAX_UNSENT = 65536;
// STAT with a path lists inside its reply up to about this many bytes, well
// within what the reply queue holds.
constexpr size_t FTP_STAT_LISTING_MAX = 32768;
// A REST offset has at most this many digits (it fits a 64-bit count).
constexpr size_t FTP_REST_DIGITS = 18;

// The receive queue holds what every session of a full server can have on
// the way in the default TCP mode: two frames of its transfer and a command.
static_assert(PD_QUEUE_SLOTS >= 3 * FTP_DEFAULT_MAX_SESSIONS);
