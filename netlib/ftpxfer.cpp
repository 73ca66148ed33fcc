// The transfer steps: RETR and STOR block by block, the end of a transfer
// (completed, cut short, aborted) and its record in the log.
#include "netlib/ftpsrv.h"

#include <vector>

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/sockets.h"
#include "netlib/util.h"

namespace {
std::string BeyondTheEnd(int64_t Offset, const std::string& Path, int64_t Size) {
  return "554 Restart offset " + std::to_string(Offset) + " is beyond the end of " + UnixFileName(Path) + " (" +
         std::to_string(Size) + " bytes).";
}
}  // namespace

// "REST n" (RFC 3659's REST STREAM): the next RETR starts at byte n of the
// file, the next STOR writes from byte n on, keeping what is before. Offsets
// count the file as stored, in ASCII mode too (the server sends files as
// stored), so they agree with SIZE.
void TFTPConnection::Proc_REST(const std::string& Param) {
  int64_t offset = 0;
  bool good = !Param.empty() && Param.size() <= FTP_REST_DIGITS;
  for (char c : Param) {
    good = good && c >= '0' && c <= '9';
    if (good) offset = offset * 10 + (c - '0');
  }
  if (!good) {
    SendResponse("501 Bad REST parameter: a byte offset is needed.");
    return;
  }
  FRestOffset = offset;
  SendResponse("350 Restarting at " + std::to_string(offset) + ". Send STOR or RETR to start the transfer.");
}

void TFTPConnection::Proc_RETR(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  std::string path;
  if (!PathFor(Param, path)) return;
  FCurrentFileHandle = File_OpenRead(path);
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
    return;
  }
  if (FRestOffset > 0) {
    int64_t size = File_SeekEnd(FCurrentFileHandle);
    if (size < FRestOffset || !File_SeekTo(FCurrentFileHandle, FRestOffset)) {
      SendResponse(BeyondTheEnd(FRestOffset, path, size));
      File_Close(FCurrentFileHandle);
      FCurrentFileHandle = 0;
      return;
    }
  }
  if (OpenDataConnection()) {
    FStatus = stSendingFile;
    FCurrentFileName = path;
    StartTransferLog("RETR", UnixFileName(path));
  } else {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
}

void TFTPConnection::FinishFileTransfer() { EndTransfer(); }

// The transfer is over, whatever its outcome: file, search and data
// connection go (a data connection closes in the background).
void TFTPConnection::EndTransfer() {
  EndTransferLog(false);  // a transfer not logged as complete by now was cut short
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  FCurrentFileName.clear();
  CloseSearch();
  CloseDataConnection();
  FTransfer = tsIdle;
  FStatus = stWaitingCommand;
}

void TFTPConnection::TransferStep() {
  if (FTransfer == tsDraining) {
    FinishWhenDelivered();
    return;
  }
  switch (FStatus) {
    case stSendingDir: SendDirBlock(); break;
    case stSendingList: SendListBlock(); break;
    case stReceivingFile: ReceiveFileBlock(); break;
    case stSendingFile: SendFileBlock(); break;
    default: break;
  }
}

// Room for Bytes on the data connection now; data over the control
// connection also waits behind the replies not yet taken. A connection that
// can send no more (the client reset it) ends the transfer with 426.
bool TFTPConnection::DataRoomFor(int32_t Bytes) {
  int32_t room = FDataSocket == FCtrlSocket && !FReplies.Empty() ? 0 : FTP_SendRoom(FDataSocket);
  if (room < 0) {
    SendResponse(CONNECTION_CLOSED_ABORTED);
    EndTransfer();
    return false;
  }
  FTransfer = room < Bytes ? tsWindowShut : tsMoving;
  return FTransfer == tsMoving;
}

// Everything of a download or listing is sent: the reply says whether the
// peer took it all, once it has acknowledged the last byte or the
// connection was given up.
void TFTPConnection::FinishWhenDelivered() {
  FTransfer = tsDraining;
  TFTPDataState state = FTP_DataState(FDataSocket);
  if (state == dsOpening) return;
  EndTransferLog(state == dsReady);
  SendResponse(state == dsReady ? TRANSFER_COMPLETED : CONNECTION_CLOSED_ABORTED);
  EndTransfer();
}

namespace {
// The buffer of a transfer step larger than one block (the windowed mode),
// kept from one step to the next.
char* StepBuffer(int32_t Size) {
  static std::vector<char> buffer;
  if (buffer.size() < size_t(Size)) buffer.resize(size_t(Size));
  return buffer.data();
}
}  // namespace

// One step of a download: a block, or with the windowed mode as many whole
// blocks as the data connection takes (up to the window's worth), read and
// sent at once. A read shorter than asked ends the file.
void TFTPConnection::SendFileBlock() {
  if (!DataRoomFor(FTP_BLOCK_SIZE)) return;  // the peer's window is closed: the next pass
  Activity();
  int32_t blocks = FTP_SendRoom(FDataSocket) / FTP_BLOCK_SIZE;
  if (blocks > FTP_StepBlocks()) blocks = FTP_StepBlocks();
  const int32_t size = blocks * FTP_BLOCK_SIZE;
  char local[FTP_BLOCK_SIZE];
  char* block = size <= FTP_BLOCK_SIZE ? local : StepBuffer(size);
  int32_t got = File_Read(FCurrentFileHandle, block, size);
  if (got < 0) {
    EndTransferLog(false);
    SendResponse(Fmt("451 Error reading file %s. Transfer aborted.", UnixFileName(FCurrentFileName)));
    FinishFileTransfer();
    return;
  }
  if (got > 0) {
    int32_t sent = Send(FDataSocket, block, got, 0);
    if (sent > 0) FTransferBytes += sent;
    if (sent < got) {
      EndTransferLog(false);
      SendResponse(CONNECTION_CLOSED_ABORTED);
      FinishFileTransfer();
      return;
    }
  }
  if (got < size) FinishWhenDelivered();
}

void TFTPConnection::Proc_STOR(const std::string& Param) { StartUpload(Param, false); }
void TFTPConnection::Proc_APPE(const std::string& Param) { StartUpload(Param, true); }

void TFTPConnection::StartUpload(const std::string& Param, bool Append) {
  if (RefuseSecondTransfer()) return;
  std::string path;
  if (!PathFor(Param, path) || !OpenUploadFile(path, Append)) return;
  if (OpenDataConnection()) {
    FStatus = stReceivingFile;
    FCurrentFileName = path;
    StartTransferLog(Append ? "APPE" : "STOR", UnixFileName(path));
  } else {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
}

// The file an upload writes, at the place it writes from: a plain STOR
// creates it (or empties it); after REST n, STOR keeps the first n bytes of
// an existing file and cuts off the rest; APPE writes at the end, creating
// the file if need be (a REST before APPE must name that end). A file the
// upload did not create is never removed when the upload fails.
bool TFTPConnection::OpenUploadFile(const std::string& Path, bool Append) {
  FUploadCreated = false;
  FCurrentFileHandle = (Append || FRestOffset > 0) ? File_OpenReadWrite(Path) : 0;
  if (!FCurrentFileHandle && (FRestOffset == 0 || !File_Exists(Path))) {
    if (FRestOffset > 0) {
      SendResponse(BeyondTheEnd(FRestOffset, Path, 0));
      return false;
    }
    FCurrentFileHandle = File_Create(Path);
    FUploadCreated = FCurrentFileHandle != 0;
  }
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("550 Cannot create %s.", UnixFileName(Path)));
    return false;
  }
  if (FUploadCreated) return true;
  int64_t size = File_SeekEnd(FCurrentFileHandle);
  bool fits = Append ? (FRestOffset == 0 || FRestOffset == size) : FRestOffset <= size;
  if (fits && !Append) fits = File_SeekTo(FCurrentFileHandle, FRestOffset) && File_Truncate(FCurrentFileHandle);
  if (fits) return true;
  if (Append) SendResponse("554 Restart offset " + std::to_string(FRestOffset) + " is not the end of " +
                           UnixFileName(Path) + " (" + std::to_string(size) + " bytes): APPE appends.");
  else SendResponse(BeyondTheEnd(FRestOffset, Path, size));
  File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  return false;
}

// A failed upload: the file it created goes; one it resumed or appended to
// keeps what was written (the client can resume from there).
void TFTPConnection::RemoveFailedUpload() {
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  if (FUploadCreated) File_Delete(FCurrentFileName);
  FUploadCreated = false;
}

void TFTPConnection::ReceiveFileBlock() {
  uint32_t waiting = 0;
  if (IOCtlSocket(FDataSocket, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting > 0) {
    Activity();
    // One read of everything the step takes: the connection's buffer then
    // moves what is left once, not once per block.
    const int32_t most = FTP_StepBlocks() * FTP_BLOCK_SIZE;
    int32_t want = waiting > uint32_t(most) ? most : int32_t(waiting);
    char local[FTP_BLOCK_SIZE];
    char* block = want <= FTP_BLOCK_SIZE ? local : StepBuffer(want);
    int32_t got = Recv(FDataSocket, block, want, 0);
    if (got > 0) FTransferBytes += got;
    if (got > 0 && File_Write(FCurrentFileHandle, block, got) < got) {
      EndTransferLog(false);
      SendResponse(Fmt("552 Error writing file %s. Transfer aborted.", UnixFileName(FCurrentFileName)));
      RemoveFailedUpload();
      FinishFileTransfer();
      return;
    }
  }
  char none = 0;
  if (Recv(FDataSocket, &none, 0, 0) < 0) {
    // A connection reset by the client ends the upload short: not complete,
    // and the part received is not kept in a file the upload created.
    if (SocketError == WSAECONNRESET) {
      RemoveFailedUpload();
      EndTransferLog(false);
      SendResponse(CONNECTION_CLOSED_ABORTED);
    } else {
      EndTransferLog(true);
      SendResponse(TRANSFER_COMPLETED);
    }
    FinishFileTransfer();
  }
}

void TFTPConnection::Proc_ABOR(const std::string&) {
  EndTransferLog(false);
  SendResponse("226 Operation aborted.");
  ClosePassive();
  CloseDataConnection();
  FDataSocket = 0;
  if (FStatus == stReceivingFile) RemoveFailedUpload();
  if (FCurrentFileHandle) File_Close(FCurrentFileHandle);
  FCurrentFileHandle = 0;
  FCurrentFileName.clear();
  CloseSearch();
  FTransfer = tsIdle;
  if (LoggedIn()) FStatus = stWaitingCommand;
}

namespace {
// The time for a transfer's record: the server's clock (the host's, when the
// program gives it), else the kit's counter.
int64_t TransferClock(const TFTPServer* Server) {
  constexpr int64_t MICROS_PER_MS = 1000;
  return Server ? Server->NowMicros() : GetMSCounter() * MICROS_PER_MS;
}
}  // namespace

void TFTPConnection::StartTransferLog(const std::string& Verb, const std::string& File) {
  FTransferVerb = Verb;
  FTransferFile = File;
  FTransferBytes = 0;
  FTransferStart = TransferClock(FServer);
}

void TFTPConnection::EndTransferLog(bool Complete) {
  if (FTransferVerb.empty()) return;
  Log(FTPLog_Transfer(FTransferVerb, FLoginName, FTransferFile, FTransferVerb != "STOR" && FTransferVerb != "APPE",
                      FTransferBytes, TransferClock(FServer) - FTransferStart, Complete),
      llTransfers);
  FTransferVerb.clear();
  FTransferFile.clear();
}
