// Whole-file reads, as many at once as the storage allows: on storage that
// does not spin, a few files at a time; on a spinning disk only
// files already in memory, the others one after another on the caller's own
// thread, so that the disk never seeks between readers. Whatever runs where,
// a failure is reported as the first in the order the reads were asked for:
// a caller whose own work between the reads fails calls finish() before
// passing its own failure on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ordered_tasks.h"
#include "platform/unique_fd.h"

namespace morve {

class FileReads {
 public:
  // `paths`: where the files are (folders or files); any of them on a
  // spinning disk makes them all count as spinning.
  explicit FileReads(const std::vector<std::string>& paths);
  FileReads(const std::vector<std::string>& paths, unsigned threads);

  // Runs `read` over the open regular file, whose first `sizeBytes` bytes
  // it reads, now or beside the caller; the file is closed after it.
  void read(UniqueFd file, std::uint64_t sizeBytes, std::function<void(int fd)> read);
  void finish() { tasks_.finish(); }

 private:
  bool spinning_ = false;
  OrderedTasks tasks_;
};

}  // namespace morve
