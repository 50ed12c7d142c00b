// The disks a MORV starts on: the workspace's choice as it hands it to the
// target start snapshot (this record itself, in the one process), and the
// snapshot's targets as Tarrow takes each one's disk and operation from the
// start's "targetSnapshot". `wholeDisk` is the Linux kernel name of the
// whole disk ("sdb"); the snapshot spells it "wholeBSD", as does the
// choice's JSON form, and only this codec reads or writes that key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

// One disk the user chose, in the order of choice: "wholeBSD",
// "serialSHA256", "mediaRegistryID", "usbRegistryID", "exactBytes" and
// "logicalSectorBytes".
struct TargetChoice {
  std::string wholeDisk;
  std::string serialSHA256;
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::uint64_t exactBytes = 0;
  std::uint64_t logicalSectorBytes = 0;

  Json toJson() const;
  // Nothing for a value that is no object or a member above that is
  // missing or of another type.
  static std::optional<TargetChoice> read(const Json& value);
  bool operator==(const TargetChoice&) const = default;
};

using TargetSelection = std::vector<TargetChoice>;

Json toJson(const TargetSelection& selection);
// Nothing for a value that is no list of choices.
std::optional<TargetSelection> readTargetSelection(const Json& value);

// One target of an accepted snapshot: its disk's "wholeBSD",
// "serialSHA256", "mediaRegistryID" and "exactBytes" under "identity", its
// "operationUUID" and the "label" the drive is shown by. A text that is
// missing reads as empty, a number as none: whether it may be is the
// reader's to judge.
struct SnapshotTarget {
  std::string wholeDisk;
  std::string serialSHA256;
  std::optional<std::uint64_t> mediaRegistryID;
  std::optional<std::uint64_t> exactBytes;
  std::string operationUUID;
  std::string label;
  bool operator==(const SnapshotTarget&) const = default;
};

// The accepted snapshot's "targets" that name a disk by its serial digest
// (an "identity" object with a text "serialSHA256"); the others are left
// out, as no selected disk can be theirs. The snapshot crosses to Tarrow
// as the snapshot service wrote it: the document is kept whole beside
// what is read of it, and written back as it came.
struct TargetSnapshot {
  std::vector<SnapshotTarget> targets;
  // False for a value that is no object or "targets" that are no list
  // (read leniently; its targets are then none).
  bool wellFormed = true;
  Json document = Json::object();

  // Nothing for a value that is no object or "targets" that are no list.
  static std::optional<TargetSnapshot> read(const Json& value);
  // Any value: one out of that form is kept, not well formed.
  static TargetSnapshot readLenient(const Json& value);
  const Json& toJson() const { return document; }
  // The first target of `serialSHA256`; null when none is.
  const SnapshotTarget* targetOf(const std::string& serialSHA256) const;
  bool operator==(const TargetSnapshot&) const = default;
};

}  // namespace morve::RunnerMessages
