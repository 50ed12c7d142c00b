// morve-authopen, the system's authorized-open tool: opens one disk device
// for a user-session program that holds an authorization form granting
// exactly that open, and hands the descriptor back over its standard output.
//
//   morve-authopen -stdoutpipe -extauth -o <flags> /dev/<name>
//
// The 32-byte form arrives on standard input. The flags are the open flags
// in decimal: O_RDONLY or O_RDWR, optionally with O_NONBLOCK, nothing else.
// The form must grant "sys.openfile.readwrite./dev/<name>" (O_RDWR) or
// "sys.openfile.readonly./dev/<name>" (O_RDONLY) to the user who ran the
// tool, which the broker's authorization service decides. The node is opened
// without following links and must be a block device; the tool then takes
// the exclusive lock (flock LOCK_EX) on the open file, which every duplicate
// and every copy passed on shares. A partition is not opened while its whole
// disk is locked. Standard output must be a local stream socket: the reply is
// one message of two bytes, 0 and the errno of a refusal (0 on success; 16,
// EBUSY, when the disk is locked by another open), with the descriptor
// attached on success. Exit status 0 after success, 1 after a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morve::authopen {

inline constexpr int kExitOpened = 0;
inline constexpr int kExitRefused = 1;

struct Request {
  int openFlags = 0;
  std::string devicePath;
};

// The request of a command line (program name first), or nothing when it is
// not exactly the form above.
std::optional<Request> parseArguments(std::span<const char* const> arguments);

// The system root the tool works below: a test root holding the tool at
// <root>/usr/libexec/morve-authopen, derived from the tool's own running
// file, or the real system ("") for a set-id run, which never trusts where
// it was started from. Nothing when a tool that is not set-id runs from
// anywhere else.
std::optional<std::string> toolSystemRoot();

// The whole exchange: reads the form from `input`, asks the authorization
// service below `root`, opens and locks the device, and replies on
// `output`. The errno of a refusal (also sent in the reply), or 0.
int runAuthorizedOpen(const std::optional<Request>& request, int input, int output,
                      const std::optional<std::string>& root);

// The whole program: clears the environment first (nothing of the caller's
// environment may steer a tool that opens disks), runs the exchange on
// standard input and output below toolSystemRoot() and returns the exit
// status.
int runProgram(std::span<const char* const> arguments);

}  // namespace morve::authopen
