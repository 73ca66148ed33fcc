// The transfer steps: RETR and STOR block by block, the end of a transfer
// (completed, cut short, aborted) and its record in the log.
#include "netlib/ftpsrv.h"

#include <vector>

#include "netlib/ftpdisk.h"
#include "netlib/ftptext.h"
#include "netlib/sockets.h"
#include "netlib/util.h"

void TFTPConnection::Proc_RETR(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  std::string path = Param;
  AdjustPath(path);
  FCurrentFileHandle = File_OpenRead(path);
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("550 Cannot open %s.", UnixFileName(path)));
    return;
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
// can send no more (the client reset it) ends the transfer with 446.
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

void TFTPConnection::Proc_STOR(const std::string& Param) {
  if (RefuseSecondTransfer()) return;
  std::string path = Param;
  AdjustPath(path);
  FCurrentFileHandle = File_Create(path);
  if (!FCurrentFileHandle) {
    SendResponse(Fmt("553 Cannot create %s.", UnixFileName(path)));
    return;
  }
  if (OpenDataConnection()) {
    FStatus = stReceivingFile;
    FCurrentFileName = path;
    StartTransferLog("STOR", UnixFileName(path));
  } else {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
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
      File_Close(FCurrentFileHandle);
      FCurrentFileHandle = 0;
      File_Delete(FCurrentFileName);
      FinishFileTransfer();
      return;
    }
  }
  char none = 0;
  if (Recv(FDataSocket, &none, 0, 0) < 0) {
    // A connection reset by the client ends the upload short: not complete,
    // and the part received is not kept.
    if (SocketError == WSAECONNRESET) {
      File_Close(FCurrentFileHandle);
      FCurrentFileHandle = 0;
      File_Delete(FCurrentFileName);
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
  if (FCurrentFileHandle) {
    File_Close(FCurrentFileHandle);
    FCurrentFileHandle = 0;
  }
  if (FStatus == stReceivingFile) File_Delete(FCurrentFileName);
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
  Log(FTPLog_Transfer(FTransferVerb, FLoginName, FTransferFile, FTransferVerb != "STOR", FTransferBytes,
                      TransferClock(FServer) - FTransferStart, Complete),
      llTransfers);
  FTransferVerb.clear();
  FTransferFile.clear();
}
