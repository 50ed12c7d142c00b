// Payload shapes for the capacity model's tests: the manifest entries the
// model reads and, for the formatter tests, the same payload as real files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capacity/capacity_assessment.h"
#include "core/model/pinned_digests.h"
#include "platform/unique_fd.h"

namespace morve::testing {

namespace fs = std::filesystem;
using Model = V2BrokerCapacityAssessment;

inline constexpr std::uint64_t kGiB = 1ULL << 30;
inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kBlock = Model::blockBytes;

struct PayloadFile {
  std::string path;
  std::uint64_t bytes = 0;
};

struct Payload {
  std::vector<std::string> directories;  // parents before children
  std::vector<PayloadFile> files;

  Json entries() const {
    Json list = Json::array();
    for (const std::string& path : directories) {
      list.push_back({{"path", path}, {"type", "directory"}, {"size_bytes", 0}});
    }
    for (const PayloadFile& file : files) {
      list.push_back({{"path", file.path}, {"type", "regular_file"}, {"size_bytes", file.bytes}});
    }
    return list;
  }

  // The document text, written directly: large manifests are built often.
  std::string document() const {
    std::string text = R"({"included":{"entries":[)";
    const auto add = [&text](const std::string& path, const char* type, std::uint64_t bytes) {
      if (text.back() == '}') text += ',';
      text += R"({"path":)" + Json(path).dump() + R"(,"type":")" + type +
              R"(","size_bytes":)" + std::to_string(bytes) + "}";
    };
    for (const std::string& path : directories) add(path, "directory", 0);
    for (const PayloadFile& file : files) add(file.path, "regular_file", file.bytes);
    return text + "]}}";
  }

  std::int64_t fileCount() const { return static_cast<std::int64_t>(files.size()); }
  std::int64_t directoryCount() const { return static_cast<std::int64_t>(directories.size()); }
};

inline std::string profileFor(bool ext3) {
  return std::string(ext3 ? kProfile7FeatureDigest : kProfileExt2SingleMediaDigest);
}

inline Model assessPayload(const Payload& payload, std::uint64_t exactBytes, bool ext3) {
  return Model::assess(asBytes(payload.document()), profileFor(ext3), kPinnedPolicyDigest,
                       payload.fileCount(), payload.directoryCount(), exactBytes, 512);
}

inline std::string numbered(const char* stem, std::size_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%04zu", stem, n);
  return text;
}

// Top-level folders "dcp_NNNN" and `files` files spread over them round
// robin, every file empty.
inline Payload spread(std::size_t directories, std::size_t files) {
  Payload payload;
  for (std::size_t d = 0; d < directories; ++d) payload.directories.push_back(numbered("dcp_", d));
  for (std::size_t f = 0; f < files; ++f) {
    payload.files.push_back({payload.directories[f % directories] + "/" + numbered("reel_", f) + ".mxf", 0});
  }
  return payload;
}

// The same layout with file sizes chosen so that the model projects exactly
// `projected` blocks. Needs at least two files: the first absorbs the last
// few blocks the indirect-block steps leave over, the second takes the bulk.
inline Payload filledTo(std::size_t directories, std::size_t files, std::uint64_t projected) {
  Payload payload = spread(directories, files);
  const std::uint64_t overhead = Model::allocation(payload.entries()).blocks;
  if (files < 2 || projected < overhead) throw std::logic_error("payload cannot reach that size");
  std::uint64_t left = projected - overhead;
  const auto taken = [](std::uint64_t blocks) { return blocks + Model::indirect(blocks); };

  const std::uint64_t regular = left / files;
  for (std::size_t f = 2; f < files; ++f) {
    payload.files[f].bytes = regular * kBlock;
    left -= taken(regular);
  }
  // The most blocks whose indirect blocks still fit what is left.
  std::uint64_t bulk = 0;
  for (std::uint64_t low = 0, high = left; low <= high;) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (taken(middle) <= left) {
      bulk = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  payload.files[1].bytes = bulk * kBlock;
  const std::uint64_t rest = left - taken(bulk);
  if (rest > 12) throw std::logic_error("filler would need an indirect block");
  payload.files[0].bytes = rest * kBlock;
  return payload;
}

// Budget and reserve of the model for a target.
inline std::uint64_t admissibleBlocks(std::uint64_t exactBytes, bool ext3) {
  const std::uint64_t budget = Model::filesystemBudget(Model::partitionBlocks(exactBytes), ext3);
  return budget - Model::safetyBlocks(budget);
}

// Writes the payload below `root` with bytes that are never zero, so that no
// copier can store a block of it as a hole.
inline void materialize(const Payload& payload, const fs::path& root) {
  fs::create_directories(root);
  for (const std::string& directory : payload.directories) fs::create_directories(root / directory);
  std::vector<char> pattern(kMiB);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(0x41 + i % 23);
  for (const PayloadFile& file : payload.files) {
    const UniqueFd fd(::open((root / file.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("cannot create " + file.path);
    for (std::uint64_t written = 0; written < file.bytes;) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), file.bytes - written));
      const ssize_t n = ::write(fd.get(), pattern.data(), chunk);
      if (n <= 0) throw std::runtime_error("cannot write " + file.path);
      written += static_cast<std::uint64_t>(n);
    }
  }
}

}  // namespace morve::testing
