// What the writer and the verifier share: the control share's documents,
// the bound target and the failure and result lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "guest/program/events.h"
#include "guest/program/manifest.h"
#include "guest/program/runtime.h"

namespace morve::guest {

// The operation's target serial: "ALPHA_" and the first 12 hexadecimal
// digits of the operation, lowercase.
std::string targetSerialOf(std::string_view operation);

class Session {
 public:
  Session(Console& console, const BootParameters& parameters, std::string role);

  // Mounts the shares, reads the manifest and finds the target disk; prints
  // the bound line on success. On failure it prints the unbound failure.
  bool bind();

  // Prints the failure and result lines; returns the exit status.
  int fail(std::string_view value, bool clean);

  const GuestManifest& manifest() const { return *manifest_; }
  const BootParameters& parameters() const { return parameters_; }
  const std::string& disk() const { return disk_; }  // "/dev/vda"
  std::string partition() const { return disk_ + "1"; }
  Console& console() { return console_; }
  // The label the profile asks for, as bytes; nothing when the control
  // share names one that is not lowercase hex of at most 16 bytes.
  std::optional<std::string> volumeLabel() const;
  bool cancelled() const;
  // The writer's digests from the control share filled into the manifest's
  // files that have none; false when the control share holds none that
  // this operation can use (the broker still compares what was read back).
  bool readWriterDigests();

 private:
  Console& console_;
  BootParameters parameters_;
  std::string role_;
  std::optional<GuestManifest> manifest_;
  std::string disk_;
};

// The expected feature names of the profile, sorted.
std::string expectedFeatures(bool ext3);

}  // namespace morve::guest
