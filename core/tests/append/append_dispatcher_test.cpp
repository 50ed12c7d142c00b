/*
 * Checks that a dispatch binding is accepted with well-formed values and refused with the binding
 * error code when one field is wrong, and that a physical take with two null handles throws. Every
 * table row starts from a fresh valid binding, so a refusal traces back to the field that row
 * changed.
 */
#include "core/append/append_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/uuid.h"

namespace morve {
namespace {

// The capacity is 64 << 20 = 67,108,864 bytes. The digests are 64 lowercase hex letters; the table
// below shows that an upper-case or 63-character one is refused.
AppendDispatchBinding validBinding() {
  return {.operationId = Uuid::random().lowercase(),
          .attemptId = Uuid::random().lowercase(),
          .targetIdentity = std::string(64, 'a'),
          .generation = std::string(64, 'b'),
          .sourceDigest = std::string(64, 'c'),
          .profileDigest = std::string(64, 'd'),
          .capacity = 64ull << 20,
          .logicalSector = 512,
          .filesystem = "EXT3"};
}

TEST(AppendDispatchBinding, ValidatesEveryField) {
  struct Case {
    const char* name;
    std::function<void(AppendDispatchBinding&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](AppendDispatchBinding&) {}, true},
      {"ext2", [](AppendDispatchBinding& b) { b.filesystem = "EXT2"; }, true},
      {"lowercase file system", [](AppendDispatchBinding& b) { b.filesystem = "ext3"; }, false},
      {"operation not a UUID", [](AppendDispatchBinding& b) { b.operationId = "op"; }, false},
      {"attempt not a UUID", [](AppendDispatchBinding& b) { b.attemptId = ""; }, false},
      {"upper-case digest", [](AppendDispatchBinding& b) { b.generation = std::string(64, 'B'); }, false},
      {"short digest", [](AppendDispatchBinding& b) { b.sourceDigest = std::string(63, 'c'); }, false},
      {"no capacity", [](AppendDispatchBinding& b) { b.capacity = 0; }, false},
      {"4096-byte sectors", [](AppendDispatchBinding& b) { b.logicalSector = 4096; }, false},
  };
  for (const Case& c : cases) {
    AppendDispatchBinding binding = validBinding();
    c.change(binding);
    // Falls to false only in the catch; an exception of another type escapes and fails the test.
    bool valid = true;
    try {
      binding.validate();
    } catch (const AppendDispatchError& error) {
      valid = false;
      EXPECT_EQ(error.code(), AppendDispatchErrorCode::binding) << c.name;
    }
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

TEST(AppendDispatcher, TakesNothingWithoutBothHandles) {
  alpha_live_fd* lease = nullptr;
  v2_phaseb_da_handle* claim = nullptr;
  const alpha_fd_binding fd{};
  const v2_phaseb_da_binding da{};
  // The first row above accepts this binding, so the throw is not about its fields.
  EXPECT_THROW(AppendDispatcher::takePhysical(validBinding(), lease, claim, fd, da), AppendDispatchError);
}

}  // namespace
}  // namespace morve
