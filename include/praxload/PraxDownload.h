// CPraxDownload: the downloader. It holds one service file and five host
// callbacks, and runs a complete firmware download over the host's line.
//
// Error handling: no operation throws or prints. Results are false or an
// empty text, and LastResult() says how the last probe or download ended
// as a code to branch on (praxload::Result; its display text:
// praxload::ResultText). A download also reports its failures through the
// callbacks, as it always has: ReportError(-1) when no download command
// was answered, ReportError(-2) when the erase was not acknowledged, and a
// failure text with the value 100.0 through ShowProgress when the transfer
// fails. Match codes, never the texts.
//
// File names: as CServiceFile takes them (on Windows UTF-8, or ANSI where
// a name is not valid UTF-8).
//
// Callbacks: only IsInBootMode() and ExecuteDownload() call them, always on
// the calling thread and synchronously. A pointer passed to a callback is
// valid only during that call. A callback that throws ends the operation
// at once: no further callback, false, and LastResult() the failure of the
// phase it threw in (BootloaderNotHeard, HandshakeFailed, EraseFailed, or
// NoAnswer in the transfer); the exception goes no further. The five plain
// callbacks carry no context; a host with several downloaders gives each
// its callbacks with a context (ContextCallbacks).
//
// The line, as the library reads it:
// - Each device answer must arrive whole within one ReceiveData call: each
//   call's bytes are searched on their own, never joined with the next.
//   A split answer is thus lost: a "No Program" or "NOW IN DOWNLOAD MODE"
//   split over two calls is not heard (the probe or handshake reads on or
//   moves to its next attempt); in the erase only a later call's ACK
//   counts; after a packet the one call is all there is, so a packet
//   answer whose ACK or NAK comes in a later call fails the transfer
//   (BadAnswer, or NoAnswer when the call brought nothing).
// - The device answers the erase and each packet with ACK (0x06) to take
//   it or NAK (0x15) to have the packet sent again, anywhere in the call's
//   bytes before the first NUL; an ACK beside a NAK counts as ACK.
// - In the erase the library calls ReceiveData back to back, with no pause,
//   for up to 300 s. With endChar CR, block for a while (until CR, or some
//   tens of milliseconds) rather than return 0 at once: a host that returns
//   at once spins a core for the whole erase.
// - A second ExecuteDownload() sends its first command at the line setting
//   in force, which the last one may have left at the download rate: put
//   the line back in boot mode (or call IsInBootMode()) first.
//
// Texts handed out: the header getters share one result buffer, valid
// while the downloader lives but overwritten by the next getter and by
// ExecuteDownload(). So printf("%s %s", GetComment(), GetDeviceType())
// prints the device type twice: copy a value before the next getter.
//
// Cancel: Cancel() may be called from any thread or a signal handler; a
// running IsInBootMode() or ExecuteDownload() returns false at its next
// step (within 20 ms of a pause, plus the ReceiveData call in progress)
// with LastResult() Result::Cancelled, and calls no callback after that.
//
// Thread safety: a downloader serves one thread at a time, except for
// Cancel() and the three progress getters CurrentPhase(),
// BytesAcknowledged() and BytesTotal(), which any thread may call while
// an operation runs (atomic reads: a count is never torn, also on 32-bit
// hosts). Downloaders in different threads are independent.
#ifndef PRAXLOAD_PRAXDOWNLOAD_H
#define PRAXLOAD_PRAXDOWNLOAD_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "praxload/Export.h"
#include "praxload/Result.h"
#include "praxload/praxload_c.h"

class CServiceFile;

/// Line setting that SetDriverMode asks for.
enum TyDriverMode {
  /// The boot-mode setting that GetBootModePara() names at the moment of the
  /// call: "9600,8,N,1", or "9600,7,E,1" for an old bootloader.
  DriverModeBoot = 1,
  /// The download baud rate (see SetDownloadBaudrate), 8N1.
  DriverModeDownload = 2
};

/// Writes count bytes (any value, 0 included) to the line. The result is
/// not examined: a failed send shows up as a missing answer.
typedef bool (*TySendData)(const uint8_t* data, uint32_t count);
/// Places at most maxCount received bytes at the start of buffer and
/// returns how many; 0 or less means nothing arrived. endChar (0 for none,
/// CR in the erase and transfer) may be taken as the end of an answer.
/// An answer must arrive whole within one call. During the handshake the
/// library polls, so return promptly when nothing has arrived; in the erase
/// it calls back to back for up to 300 s, so wait a while there; after a
/// packet it calls once and needs the device's answer.
typedef int32_t (*TyReceiveData)(uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
/// Shows a status text and a progress value: 0.0 starts a phase, -1.0 is
/// the erase, 100.0 comes with a failure text, and "Downloading" carries
/// the share sent so far, which passes 100.0 when packets are sent again.
typedef void (*TyShowProgress)(const char* text, double progress);
/// Reports -1 (no download command answered) or -2 (erase not acknowledged).
typedef void (*TyReportError)(int32_t code);
/// Switches the line; the new setting must be in force when it returns.
typedef void (*TySetDriverMode)(TyDriverMode mode);

namespace praxload {
/// What a downloader is doing; the values are those of praxload_phase in
/// praxload_c.h.
enum class Phase : int32_t { Idle = 0, Probe = 1, Handshake = 2, Erase = 3, Transfer = 4 };
}  // namespace praxload

class PRAXLOAD_API CPraxDownload {
 public:
  /// Stores the five callbacks; calls none of them. All five are required.
  CPraxDownload(TySendData sendData, TyReceiveData receiveData, TyShowProgress showProgress,
                TyReportError reportError, TySetDriverMode setDriverMode);

  /// The five callbacks with a context: each gets context as its first
  /// argument and otherwise the arguments, result and contract of the
  /// plain callback of the same name (TySendData and so on). Every member
  /// is required. A host object passes itself as context, so that several
  /// downloaders, in one thread or in several, each reach their own host
  /// without any global or thread-local state:
  ///
  ///   struct Host {
  ///     static Host& Of(void* c) { return *static_cast<Host*>(c); }
  ///     bool Send(const uint8_t* data, uint32_t count);
  ///     // ... the other four
  ///   };
  ///   CPraxDownload::ContextCallbacks callbacks{};
  ///   callbacks.context = &host;
  ///   callbacks.sendData = [](void* c, const uint8_t* d, uint32_t n) { return Host::Of(c).Send(d, n); };
  ///   // ... receiveData, showProgress, reportError, setDriverMode
  ///   CPraxDownload downloader(callbacks);
  struct ContextCallbacks {
    void* context;
    bool (*sendData)(void* context, const uint8_t* data, uint32_t count);
    int32_t (*receiveData)(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
    void (*showProgress)(void* context, const char* text, double progress);
    void (*reportError)(void* context, int32_t code);
    void (*setDriverMode)(void* context, TyDriverMode mode);
  };
  /// Stores a copy of callbacks; calls none of them. Otherwise as the
  /// five-callback constructor; copies of the downloader call the same
  /// callbacks with the same context.
  explicit CPraxDownload(const ContextCallbacks& callbacks);
  /// Copies share the service file; it is released when the last holder
  /// lets it go. A copy starts with no cancel pending and is busy while
  /// the original runs (IsBusy()).
  CPraxDownload(const CPraxDownload& other);
  CPraxDownload& operator=(const CPraxDownload& other);
  ~CPraxDownload();

  /// Lets go of the held service file and opens name. Returns whether it is
  /// a valid service file; in raw-image mode always true (ask IsFileOpen()).
  /// A null name only lets go of the held file and returns false.
  /// Refused while running (see below): false, and the held file stays.
  bool OpenDownloadFile(const char* name, bool rawImage);
  /// Lets go of the held service file; harmless when none is held. Does
  /// nothing while running.
  void CloseDownloadFile();
  /// True when a service file is held and valid.
  bool IsFileOpen();
  /// Saves the held service file under name (see CServiceFile::Save).
  /// False with no file held or a null name. Refused while running: false,
  /// nothing written, LastSaveFailure() SaveFailure::Busy with error
  /// number 0.
  ///
  /// Running: from the start to the end of IsInBootMode() or
  /// ExecuteDownload(), that is inside their callbacks (CurrentPhase() is
  /// not Idle). A save or an open there would move the file under the
  /// transfer, so these three leave the file to the running operation,
  /// which goes on unharmed. A probe or download started from inside a
  /// callback of the same downloader is refused too: it returns false at
  /// once and changes nothing. All of this holds for every copy that
  /// shares the file as well (see IsBusy()), and IsFileOpen() there gives
  /// its last answer without reading the file again.
  bool SaveDownloadFile(const char* name);
  /// True while a probe or download runs on this downloader or on any
  /// other that shares its service file (a copy, or the one it was copied
  /// from): the open, close, save, probe and download of this downloader
  /// are then refused as above.
  bool IsBusy() const;

  /// Header getters return an empty text when no file is held. GetFilename()
  /// lives in the service file; the others in the one result buffer, cut to
  /// 999 characters and replaced by the next getter. Setters do nothing when
  /// no file is held; null is "". IsFileOpen() reads the header again and
  /// so drops values set since the last save: set, then save.
  const char* GetFilename();
  void SetFilename(const char* name);
  const char* GetDownloadCommand();
  void SetDownloadCommand(const char* value);
  const char* GetDeviceType();
  void SetDeviceType(const char* value);
  const char* GetSWRevision();
  void SetSWRevision(const char* value);
  const char* GetOrderNumber();
  void SetOrderNumber(const char* value);
  const char* GetComment();
  void SetComment(const char* value);
  const char* GetSpecials();
  void SetSpecials(const char* value);
  const char* GetAddressRange();
  void SetAddressRange(const char* value);
  /// The prefix character carried in Specials, or an empty text.
  const char* GetPrefix();

  /// "9600,7,E,1" for an old bootloader, else "9600,8,N,1"; a constant text.
  const char* GetBootModePara() const;
  bool GetOldBootloaderMode() const;
  void SetOldBootloaderMode(bool oldBootloader);
  /// The baud rate the device is told to use in download mode ("57600" at
  /// first), sent as it stands. A text longer than
  /// PRAXLOAD_BAUDRATE_MAX_LENGTH (9) characters, or null, is refused and
  /// the previous text stays.
  void SetDownloadBaudrate(const char* baudrate);

  /// Listens for the bootloader's "No Program"; true when heard. Hearing it
  /// in even-parity form marks the bootloader as old. Sends nothing.
  /// Calls SetDriverMode and ReceiveData. LastResult(): Ok,
  /// BootloaderNotHeard or Cancelled.
  bool IsInBootMode();
  /// Runs the whole download: switch to download mode, erase, transfer.
  /// True when the device acknowledged the final segment. Blocks; the erase
  /// wait alone may take five minutes. LastResult() tells each failure
  /// apart; with no file held it is NoFile (the callbacks still get the
  /// failed handshake). With GetOldBootloaderMode() set the line has seven
  /// data bits: a data area with a byte above 0x7F among those it would
  /// send is refused before anything is sent, with no callback, and
  /// LastResult() DataNeeds8Bits (see CServiceFile::IsSevenBitClean()).
  bool ExecuteDownload();
  /// Sets bit 7 of each byte of the NUL-terminated text that has an odd
  /// number of 1-bits. Null does nothing. It serves 7-bit text: a byte
  /// below 0x80 gets its even-parity bit, which is how a 7E1 character
  /// looks on an 8N1 line; a byte with bit 7 set stays as it is.
  static void ConvertNonParityToEvenParity(char* text);

  /// The phase of the running IsInBootMode() or ExecuteDownload(); Idle
  /// outside them. Callable from inside a callback and from any other
  /// thread (as are the two counts below): Probe in the whole
  /// probe; in a download Handshake from its start (ReportError(-1)
  /// included), Erase from the erase text (ReportError(-2) included), and
  /// Transfer from the "Block transfer" text to the end.
  praxload::Phase CurrentPhase() const;
  /// Bytes of the data area (packet heads and chunks) the device
  /// acknowledged in the running (or last) download, each packet counted
  /// once however often it was sent. 0 from the start of a download until
  /// its first acknowledged packet; a probe leaves it alone.
  uint64_t BytesAcknowledged() const;
  /// Bytes of the data area through its final segment, what a complete
  /// download sends once; 0 before the transfer has walked it (it is known
  /// at the "Block transfer" text), and 0 for a data area without a
  /// complete final segment, which no download can complete. A complete
  /// download ends with BytesAcknowledged() equal to it.
  uint64_t BytesTotal() const;
  /// The download baud rate text, "57600" at first; valid until the next
  /// SetDownloadBaudrate().
  const char* GetDownloadBaudrate() const;

  /// What the last IsInBootMode() or ExecuteDownload() ended with; Ok
  /// before the first.
  praxload::Result LastResult() const;
  /// Makes a running IsInBootMode() or ExecuteDownload() return false at
  /// its next step, with LastResult() Result::Cancelled and no callback
  /// after it: within 20 ms of a pause (the library sleeps in slices of at
  /// most 20 ms, also on a clock set with SetClock) plus the ReceiveData
  /// call in progress. Safe from any thread and from a signal handler: it
  /// only sets a lock-free flag, which the next IsInBootMode() or
  /// ExecuteDownload() clears when it starts; a cancel with no operation
  /// running is thus forgotten, and one that comes during the callback
  /// that ends an operation leaves its result: complete (true, Ok) after
  /// the last progress call of a complete download, the failure after the
  /// callback that reports it.
  void Cancel();
  /// As Cancel(), but the operation ends with reason rather than
  /// Cancelled: for a host whose line has failed (Result::PortFailed). Ok
  /// is taken as Cancelled. The first cancel of an operation decides its
  /// reason.
  void CancelBecause(praxload::Result reason);
  /// True while a cancel waits for the running operation to end, so that
  /// a host's own waits can end early. Safe from any thread.
  bool CancelPending() const;
  /// Why the last SaveDownloadFile() failed (SaveFailure::None after a
  /// successful one; NoFile when no file was held or the name was null;
  /// Busy when it was refused while running), and the system error number
  /// behind it (0 where none applies).
  praxload::SaveFailure LastSaveFailure() const;
  int LastSaveErrorNumber() const;

 protected:
  static std::string RemoveBrackets(std::string text);
  static std::string ExtractCommand(std::string list, int index);
  /// True when the device answered a download command (Handshake() Ok).
  bool SwitchToDownloadMode();
  /// True when the device acknowledged the erase (Erase() Ok).
  bool EraseFlash();
  /// The steps with their outcome: Ok, the step's failure
  /// (HandshakeFailed, EraseFailed) or Cancelled when a cancel stopped
  /// them; a cancel is the result whatever the step does next. Called on
  /// their own they run in phase Idle, and a callback that throws passes
  /// through.
  praxload::Result Handshake();
  praxload::Result Erase();

  /// The held service file, or null; it lives while this downloader (or a
  /// copy) holds it.
  CServiceFile* HeldFile() const { return m_serviceFile.get(); }

 private:
  // Inside IsInBootMode() or ExecuteDownload(), their callbacks included.
  bool Running() const { return m_phase != praxload::Phase::Idle; }
  // Copies value into the result buffer, cut to 999 characters.
  const char* HandOut(const std::string& value);
  // The operations' bodies, run by Run.
  praxload::Result Probe();
  praxload::Result Download();
  // Erase(), which also counts, within the pause after the erase command,
  // the bytes a complete transfer sends into *bytesTotal (unless null).
  praxload::Result EraseCounting(uint64_t* bytesTotal);
  // The segment walk that follows an acknowledged erase.
  praxload::Result TransferDataArea();
  // Clears the cancel flag, runs operation in phase and records its
  // result; the phase is Idle again when it returns. A callback that
  // throws ends the operation with the failure of the phase it threw in.
  bool Run(praxload::Phase phase, praxload::Result (CPraxDownload::*operation)());

  // The one way to the callbacks and the clock. Each first looks at the
  // cancel flag: once it is set, it calls nothing and returns false, and
  // the step ends with Result::Cancelled.
  [[nodiscard]] bool HostSend(const uint8_t* data, uint32_t count);
  [[nodiscard]] bool HostReceive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar, int32_t& count);
  [[nodiscard]] bool HostShowProgress(const char* text, double progress);
  [[nodiscard]] bool HostReportError(int32_t code);
  [[nodiscard]] bool HostSetDriverMode(TyDriverMode mode);
  [[nodiscard]] bool HostPause(uint32_t milliseconds);

  std::shared_ptr<CServiceFile> m_serviceFile;
  TySendData m_sendData;
  TyReceiveData m_receiveData;
  TyShowProgress m_showProgress;
  TyReportError m_reportError;
  TySetDriverMode m_setDriverMode;
  char m_result[1000];
  char m_downloadBaudrate[PRAXLOAD_BAUDRATE_MAX_LENGTH + 1];
  bool m_oldBootloader;
  // Set when the callbacks take a context; the five above are then null.
  ContextCallbacks m_context;
  praxload::Result m_lastResult;
  // Why the last SaveDownloadFile() never reached the file (no file, no
  // name, running); None when it did.
  praxload::SaveFailure m_saveRefusal;
  // What the running operation does; not copied: a copy runs nothing.
  // These three may be read from any thread while it runs.
  std::atomic<praxload::Phase> m_phase;
  std::atomic<uint64_t> m_bytesAcknowledged;
  std::atomic<uint64_t> m_bytesTotal;
  // The pending cancel's result (0: none). Not copied: a copy starts
  // uncancelled.
  std::atomic<int32_t> m_cancel;
};

#endif
