// Quenlow, the broker daemon: the program entry. Started by the system
// service manager as root with the single argument "--xpc-service", it
// starts the four slots (daemon_body.h) and hosts the authorization-form
// service beside the slots' services. It reads no environment and prints
// nothing of its own but the refusal of "--help" and "--version" (main.cpp).
#pragma once

#include <string>
#include <vector>

namespace morve::QuenlowMain {

// The one option of the command line.
inline constexpr const char* serviceOption = "--xpc-service";

// Exit statuses: a command line other than the program path followed by
// "--xpc-service", and a start-up of the provider that failed.
inline constexpr int wrongCommandLine = 2;
inline constexpr int startupFailed = 3;

// True only for exactly two entries: any program path, then "--xpc-service".
bool acceptsCommandLine(const std::vector<std::string>& arguments);

// The whole life of the daemon; returns only a failure's exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace morve::QuenlowMain
