/*
 * Builds the guest's console lines and the probe's report as strings; printing is left to the
 * caller. The functions keep no state, so they impose no order of calls. Command names, labels and
 * probe entry names are turned into hex, while the other text arguments are copied as given and
 * must not contain spaces or line feeds. probeReport differs from the rest: it returns several
 * lines, each with its line feed, and fits the entry list under a byte cap.
 */
#include "guest/program/events.h"

#include "core/model/entry_names.h"

namespace morve::guest {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed, and a byte such as 0xC3 would then shift to a negative index. As
    // unsigned it gives digits 12 and 3, "c3".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string heartbeatLine(std::string_view step, std::uint64_t seconds,
                          std::uint64_t diskRequests, std::uint64_t cpuTicks) {
  return "MORVE_GUEST_HEARTBEAT step=" + std::string(step) + " seconds=" + number(seconds) +
         " disk_requests=" + number(diskRequests) + " cpu_ticks=" + number(cpuTicks);
}

// The command goes out as hex because a process name can hold spaces. An empty wait channel
// becomes "-", so the field keeps a value.
std::string idleProcessLine(std::string_view step, std::string_view pid, std::string_view command,
                            std::string_view state, std::string_view waitChannel) {
  return "MORVE_GUEST_IDLE step=" + std::string(step) + " pid=" + std::string(pid) +
         " comm_hex=" + hexOf(command) + " state=" + std::string(state) +
         " wchan=" + std::string(waitChannel.empty() ? "-" : waitChannel);
}

std::string boundLine(const Binding& binding) {
  return "ALPHA_EVENT TARGET_BOUND=" + binding.targetSerial +
         " OPERATION_UUID=" + binding.operation + " PROFILE=" + binding.profileID +
         " PROFILE_SHA256=" + binding.profileDigest +
         " MANIFEST_SHA256=" + binding.manifestDigest;
}

std::string failReasonLine(std::string_view value) {
  return "ALPHA_EVENT FAIL_REASON=" + std::string(value);
}

// Any role other than "write" is reported as a verify failure, so a misspelt role is not caught
// here.
std::string failResultLine(std::string_view role, bool clean) {
  return std::string("ALPHA_EVENT RESULT=FAIL_") + (role == "write" ? "WRITE" : "VERIFY") +
         " clean=" + (clean ? "1" : "0");
}

// TARGET_TOKEN carries the target's serial, the same kind of value boundLine prints as
// TARGET_BOUND.
std::string cancelAckLine(std::string_view operation, std::string_view targetSerial) {
  return "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" + std::string(operation) +
         " TARGET_TOKEN=" + std::string(targetSerial);
}

std::string copyFileLine(std::string_view path, std::uint64_t size, std::string_view sha256Hex) {
  return "ALPHA_EVENT COPY_FILE " + pathHexField(path) + " size=" + number(size) +
         " sha256=" + std::string(sha256Hex) + " method=COPY_STREAM_SHA256";
}

std::string copyProgressLine(std::uint64_t filesCompleted, std::uint64_t totalCopiedBytes) {
  return "ALPHA_EVENT COPY_PROGRESS files_completed=" + number(filesCompleted) +
         " total_copied_bytes=" + number(totalCopiedBytes);
}

// Takes the bytes first and the files second, the reverse of copyProgressLine. Both are plain
// 64-bit integers, so the compiler does not notice swapped arguments.
std::string copyDoneLine(std::uint64_t copiedBytes, std::uint64_t filesCompleted) {
  return "ALPHA_EVENT COPY_DONE copied_bytes=" + number(copiedBytes) +
         " files_completed=" + number(filesCompleted);
}

std::string networkDevicesLine(std::uint64_t count) {
  return "ALPHA_EVENT RUNTIME_NETWORK_DEVICES=" + number(count);
}

// Expects the label already in hex (see hexOf), unlike ProbeFilesystem::label, which holds raw
// bytes.
std::string volumeLabelLine(std::string_view superblockLabelHex) {
  return "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" + std::string(superblockLabelHex);
}

std::string aclAbsentLine(std::string_view path) {
  return "ALPHA_EVENT ACL_XATTR_ABSENT " + pathHexField(path);
}

// Owner and mode are fixed text, not measured values, so this line is true only if the caller has
// already checked the directory for 0:0 and 0755.
std::string verifyDirLine(std::string_view path) {
  return "ALPHA_EVENT VERIFY_DIR " + pathHexField(path) + " owner=0:0 mode=0755";
}

// As with directories, the caller must have confirmed owner 0:0 and mode 0644 first.
std::string verifyFileLine(std::string_view path, std::uint64_t size, std::string_view sha256Hex) {
  return "ALPHA_EVENT VERIFY_FILE " + pathHexField(path) + " size=" + number(size) +
         " sha256=" + std::string(sha256Hex) + " owner=0:0 mode=0644";
}

std::string verifyProgressLine(std::uint64_t current, std::uint64_t verifiedBytes) {
  return "ALPHA_EVENT VERIFY_PROGRESS current=" + number(current) +
         " verified_bytes=" + number(verifiedBytes);
}

std::string verifyReadProgressLine(std::uint64_t readBytes) {
  return "ALPHA_EVENT VERIFY_READ_PROGRESS read_bytes=" + number(readBytes);
}

std::string inventoryLine(std::uint64_t files, std::uint64_t directories,
                          std::uint64_t verifiedBytes) {
  return "ALPHA_EVENT INVENTORY_PASS files=" + number(files) + " directories=" +
         number(directories) + " verified_bytes=" + number(verifiedBytes);
}

// A non-null filesystem selects the passing report, and status and errorClass are then ignored.
// The device size is printed in either case.
std::string probeReport(std::uint64_t deviceBytes, const ProbeFilesystem* filesystem,
                        std::string_view status, std::string_view errorClass,
                        std::size_t maxBytes) {
  const std::string prefix(probePrefix);
  std::string head = prefix + "DEVICE_BYTES=" + number(deviceBytes) + "\n";
  std::string tail;
  if (filesystem != nullptr) {
    const std::uint64_t b = filesystem->blockBytes;
    // Guards the unsigned subtraction: 4000 free and 500 reserved blocks give 3500, while 30 free
    // and 50 reserved give 0 instead of a huge wrapped number.
    const std::uint64_t available =
        filesystem->freeBlocks > filesystem->reservedBlocks
            ? filesystem->freeBlocks - filesystem->reservedBlocks
            : 0;
    head += prefix + "FS_BLOCKS=" + number(filesystem->blocks) +
            " FREE_BLOCKS=" + number(filesystem->freeBlocks) +
            " RESERVED_BLOCKS=" + number(filesystem->reservedBlocks) +
            " BLOCK_SIZE=" + number(b) + "\n";
    // Reserved blocks that are free count as free, not used. With 10000 blocks of 4096 bytes, 4000
    // free and 500 reserved, USED is 24576000, FREE 16384000 and AVAILABLE 14336000.
    head += prefix + "FILESYSTEM=" + (filesystem->ext3 ? "EXT3" : "EXT2") +
            " TOTAL_BYTES=" + number(filesystem->blocks * b) +
            " USED_BYTES=" + number((filesystem->blocks - filesystem->freeBlocks) * b) +
            " FREE_BYTES=" + number(filesystem->freeBlocks * b) +
            " AVAILABLE_BYTES=" + number(available * b) + "\n";
    if (!filesystem->label.empty()) {
      head += prefix + "LABEL_HEX=" + hexOf(filesystem->label) + "\n";
    }
    // Built before the entries so that its length can be counted against the cap while they are
    // added.
    tail = prefix + "STATUS=PASS ERROR=NONE\n";
  } else {
    tail = prefix + "STATUS=" + std::string(status) + " ERROR=" + std::string(errorClass) + "\n";
  }

  std::string report = head;
  if (filesystem != nullptr) {
    std::size_t count = 0;
    for (const ProbeEntry& entry : filesystem->entries) {
      // A 255-byte name takes 510 hex digits and makes a line of 557 bytes as a FILE, so 256 such
      // entries need 142592 bytes.
      if (count == 256) break;
      const char* kind = entry.kind == ProbeEntry::Kind::dir    ? "DIR"
                         : entry.kind == ProbeEntry::Kind::link ? "LINK"
                                                                : "FILE";
      const std::string line = prefix + "ENTRY_HEX=" + hexOf(entry.name) + " KIND=" + kind +
                               " DCP_LIKE=" + (entry.dcpLike ? "1" : "0") + "\n";
      // Stops at the first entry that does not fit instead of trying shorter ones, so the listing
      // is an unbroken run from the start of the entries. The cap governs entries only: maxBytes
      // must leave room for head and tail.
      if (report.size() + line.size() + tail.size() > maxBytes) break;
      report += line;
      ++count;
    }
  }
  return report + tail;
}

}  // namespace morve::guest
