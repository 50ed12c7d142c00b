// A captured USB stick, as the broker holds one when an append takes it
// over: a loop device described as the stick sdb (its partitions left out,
// so that an unmount never reaches this machine's own disks), unmounted and
// claimed, with the broker's retained live descriptor accepted for one
// operation, target and generation. Whatever handle nobody took over is
// given back when the stick is destroyed. Header only; needs root.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/unique_fd.h"

namespace morve::testing {

class CapturedStick {
 public:
  // Null with `whyNot` set when no loop device can be made here; throws when
  // a step after that fails.
  static std::unique_ptr<CapturedStick> create(std::uint64_t bytes, std::string_view operation,
                                               std::string_view targetDigest, std::string_view generationDigest,
                                               std::string& whyNot) {
    std::unique_ptr<LoopDevice> loop = LoopDevice::create(bytes, 512, whyNot);
    if (!loop) return nullptr;
    auto stick = std::unique_ptr<CapturedStick>(new CapturedStick(std::move(loop)));
    stick->capture(operation, targetDigest, generationDigest);
    return stick;
  }

  ~CapturedStick() {
    if (live_ != nullptr && claim_ != nullptr) {
      alpha_fd_closed_proof* proof = nullptr;
      if (alpha_live_fd_close_before_handoff(&live_, &fdBinding_, &proof) == ALPHA_LIVE_FD_OK) {
        v2_phaseb_da_release_before_carrier(&claim_, &proof, &fdBinding_);
      }
    }
    alpha_live_fd_close(&live_);
    disk_.reset();
    loop_.reset();
  }
  CapturedStick(const CapturedStick&) = delete;
  CapturedStick& operator=(const CapturedStick&) = delete;

  // The handles a capture takes over (and empties).
  alpha_live_fd*& live() { return live_; }
  v2_phaseb_da_handle*& claim() { return claim_; }
  const alpha_fd_binding& fdBinding() const { return fdBinding_; }
  const v2_phaseb_da_binding& claimBinding() const { return claimBinding_; }
  const LoopDevice& loop() const { return *loop_; }
  // The stick is pulled out: the kernel no longer describes its disk.
  void pullOut() const { std::filesystem::remove(disk_->blockLink()); }

  // errno of someone else's exclusive open of the disk, 0 when it succeeds:
  // EBUSY exactly while the claim is held.
  int exclusiveOpenError() const {
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
  }

 private:
  explicit CapturedStick(std::unique_ptr<LoopDevice> loop)
      : loop_(std::move(loop)), disk_(std::make_unique<FakeUsbDisk>(*loop_)) {}

  template <std::size_t N>
  static void setText(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
  }

  static void require(bool holds, const char* step) {
    if (!holds) throw std::runtime_error(std::string("captured stick: ") + step + " failed");
  }

  void capture(std::string_view operation, std::string_view targetDigest, std::string_view generationDigest) {
    std::filesystem::remove_all(disk_->diskDirectory() / "sdb1");
    std::filesystem::remove_all(disk_->diskDirectory() / "sdb2");
    noSystemd_ = (disk_->nodePath().parent_path() / "no-systemd").string();
    roots_ = disk_->roots();
    options_ = {roots_, nullptr, nullptr, noSystemd_.c_str(), 0};
    v2_phaseb_target_observation observation{};
    require(v2_phaseb_observe_target_at(&roots_, "sdb", &observation) == V2_PHASEB_OK, "observation");
    setText(fdBinding_.operation_uuid, operation);
    setText(fdBinding_.target_digest, targetDigest);
    setText(fdBinding_.generation_digest, generationDigest);
    require(alpha_fd_rdev_encode(loop_->device(), &fdBinding_.expected_rdev), "device number");
    fdBinding_.exact_bytes = loop_->bytes();
    fdBinding_.logical_sector_bytes = 512;
    setText(claimBinding_.operation_uuid, operation);
    setText(claimBinding_.target_digest, targetDigest);
    setText(claimBinding_.generation_digest, generationDigest);
    setText(claimBinding_.whole_disk, "sdb");
    claimBinding_.expected_media_registry_id = observation.media_registry_id;
    claimBinding_.exact_bytes = loop_->bytes();
    claimBinding_.logical_sector_bytes = 512;
    require(v2_phaseb_da_open_at(&options_, &claimBinding_, &claim_) == V2_PHASEB_DA_OK, "disk session");
    require(v2_phaseb_da_unmount(claim_) == V2_PHASEB_DA_OK, "unmount");
    require(v2_phaseb_da_claim(claim_) == V2_PHASEB_DA_OK, "claim");
    const UniqueFd session(::open(disk_->nodePath().c_str(), O_RDWR | O_CLOEXEC));
    require(session.valid(), "open");
    require(alpha_live_fd_accept(session.get(), &fdBinding_, &live_) == ALPHA_LIVE_FD_OK, "live descriptor");
  }

  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  std::string noSystemd_;
  v2_phaseb_roots roots_{};
  v2_phaseb_da_options options_{};
  alpha_fd_binding fdBinding_{};
  v2_phaseb_da_binding claimBinding_{};
  alpha_live_fd* live_ = nullptr;
  v2_phaseb_da_handle* claim_ = nullptr;
};

}  // namespace morve::testing
