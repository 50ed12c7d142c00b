// Transcripts in the guest's documented format, built line by line so that a
// test can change exactly one line. Shared by the parser tests and the
// replay of the fuzz corpus.
#pragma once

#include <string>
#include <vector>

#include "core/rendezvous/guest_transcript.h"
#include "platform/bytes.h"
#include "platform/uuid.h"

namespace morve::transcript_fixture {

// The UUID is built on the first call and lives until the program ends, so the returned reference
// stays valid and callers need not care about the order of static initialisation. The literal must
// parse, as the result is dereferenced unchecked.
inline const Uuid& operation() {
  static const Uuid uuid = *Uuid::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
  return uuid;
}
// Derived by the function under test, so the fixtures follow it; guest_transcript_test.cpp pins
// the value itself as ALPHA_0a1b2c3d4e5f.
inline std::string serial() { return v2TargetSerial(operation()); }
inline const std::string profileDigest =
    "6a0d2719344750e011fdde90d27538b74c99fb013c21f0757d900f2dd1d3eefa";
// A test makes a wrong digest by changing the last digit to 2, so this must not end in 2.
inline const std::string manifestDigest =
    "1111111111111111111111111111111111111111111111111111111111111111";

// The manifest digest must stay the last field, because a test edits it through the end of the
// line. The profile is inserted unchecked, which lets tests build lines with an empty profile or
// one of two words.
inline std::string boundLine(const std::string& profile = "PROFILE_7_FEATURE") {
  return "ALPHA_EVENT TARGET_BOUND=" + serial() + " OPERATION_UUID=" + operation().lowercase() +
         " PROFILE=" + profile + " PROFILE_SHA256=" + profileDigest +
         " MANIFEST_SHA256=" + manifestDigest;
}

// This line comes from the carrier, not the guest, and closes each transcript here. The role in it
// must fit the run, or the parser refuses the transcript.
inline std::string terminal(const std::string& role) {
  return "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + role;
}

// Lines joined with line feeds, the last one included.
inline std::string join(const std::vector<std::string>& lines) {
  // The line feed after the last line is needed: the parsers refuse a terminal line without one.
  // An empty element gives a blank line.
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The event lines stand in the order the writer's parser demands, with console noise around them.
// COPY_DONE repeats the sum of the COPY_FILE lines, here one file of 3 bytes, so the two have to
// be changed together.
inline std::vector<std::string> writerLines() {
  return {"[    0.000000] Linux version 6.1.0 (console noise)",
          boundLine(),
          "ALPHA_EVENT PARTITION_READY",
          "mke2fs 1.47.0 (5-Feb-2023)",
          "ALPHA_EVENT FORMAT_READY",
          "ALPHA_EVENT COPY_FILE path_hex=612f62 size=3 sha256=" + std::string(64, 'a') +
              " method=COPY_STREAM_SHA256",
          "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=3",
          "ALPHA_EVENT COPY_DONE copied_bytes=3 files_completed=1",
          "ALPHA_EVENT AFTER_COPY_INSPECTION",
          "ALPHA_EVENT FSCK_PASS",
          "ALPHA_EVENT RESULT=PASS_WRITE",
          "reboot: Power down",
          terminal("write")};
}

// Tests take the acknowledgement by its position, index 2, so a line added above it would shift
// them.
inline std::vector<std::string> cancelledWriterLines() {
  return {boundLine(),
          "ALPHA_EVENT PARTITION_READY",
          "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" + operation().lowercase() +
              " TARGET_TOKEN=" + serial(),
          "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=1",
          terminal("write")};
}

// Index 2 is the inventory line, which a test picks by position.
inline std::vector<std::string> verifierLines() {
  return {boundLine(), "ALPHA_EVENT FSCK_PASS",
          "ALPHA_EVENT INVENTORY_PASS files=1 directories=1 verified_bytes=3",
          "ALPHA_EVENT RESULT=PASS_VERIFY", terminal("verify")};
}

// The value is inserted as given, so a test can pass an empty one or two words. A role other than
// "write" gets the VERIFY result, while the terminal line repeats the role unchanged.
inline std::vector<std::string> failureLines(const std::string& role, const std::string& value) {
  return {boundLine(), "ALPHA_EVENT PARTITION_READY", "ALPHA_EVENT FAIL_REASON=" + value,
          std::string("ALPHA_EVENT RESULT=FAIL_") + (role == "write" ? "WRITE" : "VERIFY") +
              " clean=1",
          "[   12.000000] sd 0:0:0:0: console noise after the result", terminal(role)};
}

// Has the 64 lower-case digits the parsers ask for, and equals the hash writerLines gives the same
// file.
inline const std::string fileHash = std::string(64, 'a');

// The detailed read-back of a target holding the folder "a" and the
// three-byte file "a/b", by a verifier of the ext3 profile.
inline std::vector<std::string> detailedVerifierLines() {
  // Each entry has its ACL line before its own line, and the file is followed by a progress line
  // with the running count. Tests find these lines by their full text, so the runs of blanks and
  // the tab are part of what they match.
  return {"[    0.000000] Linux version 6.1.0",
          boundLine(),
          "ALPHA_EVENT SOURCE_SHARES_MOUNTED=payload_ro,control_ro",
          "ALPHA_EVENT RUNTIME_NETWORK_DEVICES=0",
          "Pass 1: Checking inodes, blocks, and sizes",
          "Pass 2: Checking directory structure",
          "Pass 3: Checking directory connectivity",
          "Pass 4: Checking reference counts",
          "Pass 5: Checking group summary information",
          "ALPHA_EVENT FSCK_PASS",
          "Filesystem volume name:   <none>",
          "Filesystem UUID:          5E1F0C7A-1B2C-4D3E-8F90-A1B2C3D4E5F6",
          "Filesystem magic number:  0xEF53",
          "Filesystem features:      has_journal ext_attr resize_inode dir_index filetype "
          "sparse_super large_file",
          "Filesystem state:         clean",
          "Reserved block count:     0",
          "Block size:               4096",
          "Inode size:\t          128",
          "Journal start:            0",
          "ALPHA_EVENT ACL_XATTR_ABSENT path_hex=61",
          "ALPHA_EVENT VERIFY_DIR path_hex=61 owner=0:0 mode=0755",
          "ALPHA_EVENT ACL_XATTR_ABSENT path_hex=612f62",
          "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3 sha256=" + fileHash + " owner=0:0 mode=0644",
          "ALPHA_EVENT VERIFY_PROGRESS current=1 verified_bytes=3",
          "ALPHA_EVENT INVENTORY_PASS files=1 directories=1 verified_bytes=3",
          "ALPHA_EVENT RESULT=PASS_VERIFY",
          terminal("verify")};
}

// The frozen manifest of that target: schema 3 carries the file's hash,
// schema 4 leaves it to the writer's copy hashes.
inline std::string frozenManifest(int schema = 3) {
  // The quotes belong to the value here, so that schema 4 yields a JSON null and not the text
  // "null". A schema other than 4 gets the hash and the FROZEN state.
  const std::string hash = schema == 4 ? "null" : "\"" + fileHash + "\"";
  return std::string("{\"included\":{\"directory_count\":1,\"entries\":[") +
         "{\"path\":\"a\",\"type\":\"directory\"}," +
         "{\"path\":\"a/b\",\"sha256\":" + hash +
         ",\"size_bytes\":3,\"type\":\"regular_file\"}]," +
         "\"file_count\":1,\"total_payload_bytes\":3}," +
         "\"manifest_sha256\":\"" + manifestDigest + "\",\"operation_uuid\":\"" +
         operation().lowercase() + "\",\"schema_version\":" + std::to_string(schema) +
         ",\"state\":\"" + (schema == 4 ? "METADATA_READY" : "FROZEN") + "\"}";
}

inline Bytes bytes(const std::string& text) { return toBytes(text); }

}  // namespace morve::transcript_fixture
