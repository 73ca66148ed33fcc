// Module ftpsrv: an FTP server (active mode, passive mode on request). TFTPServer listens on a TCP
// port and keeps one TFTPConnection per client; FTP_Work, an idle procedure of
// the polling loop, gives every server one pass, and every pass gives every
// session one step: at most one block of a running transfer plus whatever
// command text has arrived on its control connection. All sockets are
// non-blocking: a session whose data connection is still being opened or
// cannot take a block skips the pass, and nobody else waits for it.
//
// The session's methods live in files by job: ftpcmd (the command table,
// dispatch and the commands that only answer), ftplogin (USER, PASS and its
// check), ftpfiles (directory and file commands), ftpdata (the data
// connection: PORT, EPRT, PASV, EPSV), ftpxfer (REST, RETR, STOR, APPE, ABOR
// and the transfer steps), ftplist (LIST, NLST, MLSD, MLST, STAT lines),
// ftpsess (the session's life and control connection), ftpsrv (the server).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netlib/ftpaccess.h"
#include "netlib/ftpcons.h"
#include "netlib/ftplog.h"
#include "netlib/ftplogin.h"
#include "netlib/ftppasv.h"
#include "netlib/ftpline.h"
#include "netlib/ftppath.h"
#include "netlib/ftpsock.h"
#include "netlib/ftpthrottle.h"
#include "netlib/network.h"
#include "netlib/socketsh.h"
#include "netlib/tunables.h"
#include "pc/dos.h"

constexpr uint8_t FTP_LIST_ATTRIBUTES = 0x35;  // read-only, system, directory, archive

enum TFTPConnectionFlags : uint8_t { ftpBinary = 0 };

// What a listing sends for each entry: LIST's line, NLST's name, MLSD's facts.
enum TFTPListFormat : uint8_t { lfLong = 0, lfNames = 1, lfFacts = 2 };

// The facts of a machine listing (MLST, MLSD), as bits; OPTS MLST chooses.
enum TFTPFact : uint8_t { factType = 1, factSize = 2, factModify = 4, factPerm = 8 };
constexpr uint8_t FTP_ALL_FACTS = factType | factSize | factModify | factPerm;

// Where the session's data connection and its transfer stand. Between
// transfers (state stWaitingCommand) it is tsIdle or tsPassiveOffered; while
// one runs, one of the others.
enum TFTPTransferState : uint8_t {
  tsIdle = 0,             // no transfer; the next one uses PORT's address (or the control connection)
  tsPassiveOffered = 1,   // PASV or EPSV answered: the next transfer takes the client's connection to it
  tsAwaitingPassive = 2,  // a transfer waits for the client's connection to the passive port
  tsConnecting = 3,       // a transfer waits for its connect to PORT's address
  tsMoving = 4,           // blocks move
  tsWindowShut = 5,       // the last step found no room: it waits for the peer's window
  tsDraining = 6,         // all sent: the final reply waits for the peer's acknowledgement
};

enum TFTPConnectionStatus : uint8_t {
  stBanner = 0,           // created, greeting not sent yet
  stWaitingUser = 1,      // greeting sent, waiting for USER
  stWaitingPassword = 2,  // USER accepted, waiting for PASS
  stWaitingCommand = 3,   // logged in, no transfer running
  stSendingDir = 4,       // a LIST listing is being sent
  stSendingList = 5,      // an NLST listing is being sent
  stReceivingFile = 6,    // a STOR upload is being received
  stSendingFile = 7,      // a RETR download is being sent
  stDone = 8,             // finished; the server destroys the session
};

class TFTPConnection;
class TFTPServer;
using TFTPCommandProc = void (TFTPConnection::*)(const std::string& Param);

// The server side of one client connection.
class TFTPConnection {
 public:
  uint8_t FFlags = 0;  // bit ftpBinary after TYPE I
  std::string FLastComm;
  int32_t FCtrlSocket = 0;
  int32_t FDataSocket = 0;  // 0: none; may equal FCtrlSocket
  int64_t FCloseTimeout = 0;
  std::string FUserName;
  std::string FLoginName;  // the name USER gave, as the client typed it (for the log)
  std::string FRootPath;
  TDosSearchRec FSearchRec;  // the search of a listing in progress
  std::string FCurrentPath;
  TInetSockAddr FDataPort{};
  TInetSockAddr FRemotePeer{};
  int32_t FCurrentFileHandle = 0;
  std::string FCurrentFileName;  // the file being transferred
  std::string FRenameFrom;       // the source named by the last accepted RNFR
  std::string FListPrefix;       // put before each NLST name: the directory the client named
  bool FNothingToList = false;   // the listing running has no entry (an empty directory)
  TFTPListFormat FListFormat = lfLong;  // of the listing running
  uint8_t FFacts = FTP_ALL_FACTS;       // what MLST and MLSD show
  // REST: where the next RETR or STOR starts; any other command clears it.
  int64_t FRestOffset = 0;
  bool FUploadCreated = false;  // the running upload made its file: a failed one removes it
  TFTPConnectionStatus FStatus = stBanner;
  const TFTPLoginChecker* FChecker = nullptr;  // the server's; null or empty: nobody logs in
  TFTPServer* FServer = nullptr;  // the server that made the session: passive ports, the log
  uint32_t FSessionNumber = 0;
  std::string FTag;  // "N address:port", in front of the session's console and log lines
  TFTPEndCause FEndCause = ecReset;
  // Passive mode: the next transfer uses a connection the client makes to
  // FPassive (or made already: FDataSocket).
  TFTPPassive FPassive;
  uint16_t FPassiveDataPort = 0;  // local port of a passive data connection while it is open
  bool FEpsvAll = false;          // after EPSV ALL only EPSV sets up data connections
  // What the login granted: confined to FRootPath (the account's root), and
  // no change to anything there when read-only.
  bool FReadOnly = false;
  bool FWasLoggedIn = false;  // logged in at some time (its end is logged whatever its address did)
  // Admission: no login by this time after the greeting ends the session.
  int64_t FLoginDeadline = 0;
  // A PASS waits for its turn (one attempt at a time per address, and the
  // waits after failures of the address and the account) before its check.
  bool FLoginWaiting = false;
  std::string FWaitingPassword;
  bool FAddressClaimed = false;
  // Login throttling: a reply held back until FHoldUntil (0: none).
  int FLoginFailures = 0;
  int64_t FHoldUntil = 0;
  std::string FHeldReply;
  bool FCloseAfterHeld = false;
  // The transfer running, for the log.
  std::string FTransferVerb;  // "" while none runs
  std::string FTransferFile;
  int64_t FTransferBytes = 0;
  int64_t FTransferStart = 0;  // microseconds on the server's clock (TFTPServer::NowMicros)
  TFTPLineCutter FLines;  // the control connection's bytes, cut into command lines
  TFTPReplyQueue FReplies;  // replies the control connection has not taken yet
  TFTPTransferState FTransfer = tsIdle;
  // The check of a PASS under way (see ftplogin.h); the session reads no
  // further command until it has decided.
  std::unique_ptr<TFTPLoginCheck> FLoginCheck;

  TFTPConnection(int32_t Socket, const TInetSockAddr& RemotePeer, const std::string& RootPath,
                 const TFTPLoginChecker* Checker);
  // Says goodbye unless the session is done, releases its sockets, its file
  // and its search, and frees the object.
  virtual void Destroy();

  void Work();
  void SendBanner();
  void CheckControlSocket();
  // Echoes, splits and dispatches one command line (without its line end).
  void ProcessControlLine(const std::string& Line);
  void SendResponse(const std::string& Response);
  void Activity();
  bool LoggedIn() const { return FStatus >= stWaitingCommand && FStatus != stDone; }
  // One event of this session to the server's log, if it keeps one and
  // its level reaches the event's.
  void Log(const std::string& Event, TFTPLogLevel Level = llSessions);
  bool TransferRunning() const;
  // The running transfer waits for its peer (its connection, window or
  // acknowledgement): the peer's segment wakes the loop, not the session.
  bool WaitingForPeer() const;
  bool PasswordPending() const { return FLoginCheck != nullptr; }
  // A PASS waiting for its turn or being checked: the session reads no further command.
  bool LoginInProgress() const { return FLoginWaiting || FLoginCheck != nullptr; }
  // The key of the session's client address in the server's tables.
  std::string AddressKey() const;
  // A write command of a read-only session: 550, and true.
  bool RefuseWrite(const std::string& Verb, const std::string& Param);

  // Paths: the client's Unix-style path to a DOS path under the root.
  void AdjustPath(std::string& Path) const;
  // The client's view of a DOS path of this session: below its root, which
  // is "/". It hides the plain UnixFileName (ftppath.h) in every method, so
  // that no reply of a rooted session shows what lies above its root.
  std::string UnixFileName(const std::string& Path) const { return FTP_ClientPath(FRootPath, Path); }

  void Proc_HELP(const std::string& Param);
  void Proc_USER(const std::string& Param);
  void Proc_PASS(const std::string& Param);
  void Proc_QUIT(const std::string& Param);
  void Proc_SYST(const std::string& Param);
  void Proc_NOOP(const std::string& Param);
  void Proc_CDUP(const std::string& Param);
  void Proc_PWD(const std::string& Param);
  void Proc_CWD(const std::string& Param);
  void Proc_MKD(const std::string& Param);
  void Proc_RMD(const std::string& Param);
  void Proc_RNFR(const std::string& Param);
  void Proc_RNTO(const std::string& Param);
  void Proc_DELE(const std::string& Param);
  void Proc_SITE(const std::string& Param);
  void Proc_SIZE(const std::string& Param);
  void Proc_PORT(const std::string& Param);
  void Proc_TYPE(const std::string& Param);
  void Proc_LIST(const std::string& Param);
  void Proc_NLST(const std::string& Param);
  void Proc_STOR(const std::string& Param);
  void Proc_RETR(const std::string& Param);
  void Proc_ABOR(const std::string& Param);
  void Proc_PASV(const std::string& Param);
  void Proc_EPSV(const std::string& Param);
  void Proc_FEAT(const std::string& Param);
  void Proc_APPE(const std::string& Param);
  void Proc_REST(const std::string& Param);
  void Proc_MDTM(const std::string& Param);
  void Proc_MFMT(const std::string& Param);
  void Proc_MLST(const std::string& Param);
  void Proc_MLSD(const std::string& Param);
  void Proc_EPRT(const std::string& Param);
  void Proc_OPTS(const std::string& Param);
  void Proc_STAT(const std::string& Param);

  bool OpenDataConnection();
  void SendDirBlock();
  void SendListBlock();
  void SendFileBlock();
  void ReceiveFileBlock();

 protected:
  virtual ~TFTPConnection() = default;

 private:
  void SendResponseShown(const std::string& Response, const std::string& Shown);
  bool RefuseSecondTransfer();
  bool RefuseDataSetup(const char* Verb);
  // The DOS path of a command's name; a name DOS does not allow gets 553
  // and false (Pattern: its last name may hold wildcards).
  bool PathFor(const std::string& Param, std::string& Path, bool Pattern = false);
  void StartListing(const std::string& Param, TFTPConnectionStatus State, TFTPListFormat Format);
  void NextListingEntry();
  std::string ListingEntry(const TDosSearchRec& Entry) const;
  void ReplyStatus();
  void ReplyPathStatus(const std::string& Param);
  void StartUpload(const std::string& Param, bool Append);
  bool OpenUploadFile(const std::string& Path, bool Append);
  void RemoveFailedUpload();
  bool TakeDataAddress(uint32_t Address, uint16_t Port);
  int ZoneMinutes() const;
  void FinishListing();
  void CloseSearch();
  void CloseDataConnection();
  void FinishFileTransfer();
  void EndTransfer();
  bool DataOpen();
  void TransferStep();
  bool DataRoomFor(int32_t Bytes);
  void FinishWhenDelivered();
  void ReplyCurrentDirectory();
  void EndSession(TFTPEndCause Cause);
  void HoldReply(const std::string& Reply, bool CloseAfter);
  bool ReleaseHeldReply();
  bool OpenPassive();
  bool OpenPassiveData();
  void TakePassiveConnection();
  void WaitForPassiveData();
  void ClosePassive();
  void StartTransferLog(const std::string& Verb, const std::string& File);
  void EndTransferLog(bool Complete);
  bool ReadControlBytes();  // true when it took bytes
  bool PasswordChecked();   // false while the check runs
  void LoginAnswer(const TFTPGrant& Grant);
  bool StartPasswordCheck();  // false while the attempt waits for its turn
  void ReleaseAddress();
  void CountAbortedLogin();
  bool EnterRoot(const TFTPGrant& Grant);
  void CheckLoginDeadline();
  void HandleControlLines();
};

// Listens on one port and drives its sessions one step per pass.
class TFTPServer {
 public:
  int32_t FSocket = 0;
  std::string FRootPath;
  TCollection<TFTPConnection*>* FConnections = nullptr;
  TFTPLoginChecker FChecker;  // empty until one is set: nobody logs in
  bool FPassive = false;  // PASV, EPSV and FEAT are answered
  uint16_t FPassiveFirst = FTP_PASSIVE_FIRST_PORT;  // host order
  uint16_t FPassiveLast = FTP_PASSIVE_LAST_PORT;
  uint16_t FPassiveNext = FTP_PASSIVE_FIRST_PORT;  // where the search for a free port starts
  TFTPLogSink FLog = nullptr;
  TFTPLogLevel FLogLevel = FTP_DEFAULT_LOG_LEVEL;  // the events up to this level reach FLog
  // The clock that times transfers for the log, in microseconds; null: the
  // kit's millisecond counter. A program may give the host's.
  int64_t (*FClockMicros)() = nullptr;
  // Sessions accepted so far; numbers them from FSessionCount + 1 (a program
  // that appends to an earlier log starts after that log's last number).
  uint32_t FSessionCount = 0;
  // Sessions served at once; a client beyond them gets a 421 reply and is closed.
  int32_t FMaxSessions = FTP_DEFAULT_MAX_SESSIONS;
  // Sessions one client address may hold at once; beyond them the same.
  int32_t FMaxSessionsPerAddress = FTP_DEFAULT_MAX_SESSIONS_PER_ADDRESS;
  // Failed logins across sessions, by client address and by account name.
  TFTPThrottle FAddressFailures{FTP_ADDRESS_RULE, FTP_THROTTLE_ENTRIES};
  TFTPThrottle FAccountFailures{FTP_ACCOUNT_RULE, FTP_THROTTLE_ENTRIES};
  int64_t FNextSummaries = 0;  // when the log's summaries are looked for next
  // How far the DOS clock (local time) is ahead of UTC, in minutes: the
  // program knows; machine listings give times in UTC.
  int FZoneMinutes = 0;

  TFTPServer();
  virtual void Destroy();

  void SetLoginChecker(TFTPLoginChecker Checker);
  // A checker that answers at once (FTP_CheckAtOnce).
  void SetVerifier(TFTPVerifier Verifier);
  // Port in network byte order.
  bool Start(uint32_t Address, uint16_t Port, const std::string& RootPath);
  void AddConnection(int32_t Socket, const TInetSockAddr& Addr);
  void Work();
  // Passive mode with data ports First to Last (host order).
  void SetPassive(uint16_t First, uint16_t Last);
  // The next port of the range that no session holds; 0 when all are held.
  uint16_t TakePassivePort();
  // True when some session has work for the next pass: a transfer that is
  // not waiting for its peer, or a password check whose answer may come.
  bool Busy() const;
  // A line to the log when it reaches Level: "SESSION ADDRESS:PORT EVENT".
  void Log(const std::string& Line, TFTPLogLevel Level) const;
  int64_t NowMicros() const;
  // Sessions of the client address Addr (network order) open now.
  int SessionsFrom(uint32_t Addr) const;

 private:
  void AcceptNewSessions();
  void Refuse(int32_t Socket, const TInetSockAddr& Peer, const char* Reply, const std::string& Reason);
  void LogSummaries();

 protected:
  virtual ~TFTPServer() = default;
};

extern TCollection<TFTPServer*>* ServerList;

void FTP_Startup();
void FTP_Shutdown();
void FTP_Work();
// Blocks one step of a file transfer moves: one, or with TCP's windowed
// mode as many as fill its window (what a peer may have sent in one go).
int32_t FTP_StepBlocks();

// A path inside a 257 reply: quoted, each quote in it doubled.
std::string FTP_QuotedPath(const std::string& Path);
// The listing parameter without its leading options (words starting with "-").
std::string FTP_ListingPath(const std::string& Param);
// The data address of a PORT parameter: exactly six decimal numbers from 0
// to 255, separated by commas, blanks allowed around each. Address and port
// in host byte order; false for anything else.
bool FTP_ParsePort(const std::string& Param, uint32_t& Address, uint16_t& Port);
// An EPRT parameter: "<d>1<d>address<d>port<d>" with any delimiter d from
// 33 to 126, a dotted address of four decimal numbers and a decimal port.
enum TFTPEprtForm : uint8_t { eprtGood, eprtBad, eprtFamily /* not 1 (IPv4) */ };
TFTPEprtForm FTP_ParseEPRT(const std::string& Param, uint32_t& Address, uint16_t& Port);

// The facts of an entry, "type=file;size=5;modify=20240229235930;perm=adfrw;"
// (those in Facts, in this order); a read-only entry has no perm that writes.
std::string FTP_Facts(const TDosSearchRec& Entry, uint8_t Facts, int ZoneMinutes);
// OPTS MLST's list "type;size;" (case and unknown names ignored).
uint8_t FTP_ParseFactList(const std::string& List);
// The list of the chosen facts, "type;size;", or FEAT's "type*;size*;modify;perm;"
// (every fact, the chosen with a star).
std::string FTP_FactList(uint8_t Facts, bool AllWithStars);
// One line of a LIST listing (with its CR LF) for a directory entry.
std::string FTP_ListLine(const TDosSearchRec& Entry);
// The three-letter month of a listing line; months outside 1 to 12 give "Jan".
const char* FTP_MonthName(int Month);
