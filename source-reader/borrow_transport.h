// The source reader's borrow socket: the writing carrier Falvane of the
// same user and login session, pinned by its installed file and the code
// manifest, sends one request line and receives the 368-byte binding record
// with one read-only duplicate of the source. Every other connection is
// closed without a byte sent.
//
// The socket lives in a private folder of its own, "<tmp>/morve-source-
// borrow-<name>/<socket>" (mode 0700, this user's), and is itself 0600 from
// the moment it is bound. A socket file left there by an earlier run that
// nobody listens on any more is replaced.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "source-reader/source_master.h"

namespace morve::hathel {

// Where the writing carrier a reader in the bundle `readerContents` (its
// "Contents" folder) lends to is installed: the runtime bundle's Falvane
// beside the reader's bundle in the application's helper folder.
std::filesystem::path installedWriterCarrier(const std::filesystem::path& readerContents);

class SourceBorrowTransport {
 public:
  // Validates "borrowSocket", makes its private folder, binds and listens,
  // and starts the accept loop; throws SessionFailure ("BORROW_SOCKET_SCOPE",
  // "BORROW_SOCKET", "BORROW_LISTEN").
  SourceBorrowTransport(SourceMaster& master, std::filesystem::path writerCarrier);
  ~SourceBorrowTransport();
  SourceBorrowTransport(const SourceBorrowTransport&) = delete;
  SourceBorrowTransport& operator=(const SourceBorrowTransport&) = delete;

  const std::string& path() const { return path_; }
  // Stops the accept loop (after the connection in hand, if any), closes
  // the socket and removes its path and folder. Any number of times.
  void close();

 private:
  void bindPrivately();
  void serve();
  void handle(int connection);

  SourceMaster& master_;
  std::filesystem::path writerCarrier_;
  std::string path_;
  std::string folder_;
  UniqueFd server_;
  std::atomic<bool> stopping_{false};
  // The serving thread's last failed accept's errno (0 after one that
  // worked), so that a failing accept is logged once; the accept that works
  // after a run of failures logs how many there were.
  int lastAcceptError_ = 0;
  std::thread loop_;
  bool closed_ = false;
};

}  // namespace morve::hathel
