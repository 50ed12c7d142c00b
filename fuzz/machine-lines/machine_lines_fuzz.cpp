// Marnock's machine-mode lines as the preparation runner reads them: its
// events on Marnock's standard output (and, the other way, the commands
// Marnock reads). Whatever a line holds, an event is taken only as one
// JSON object naming its event, every member the runner reads of it
// holding its type, the required ones present, down to each target of a
// batch; it reads back the same from its own text. A command is one of the
// three with its texts, and written back it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/machine_batch.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;
using morve::fuzz::require;
using MachineBatch::Member;
using MachineBatch::MemberType;

// Every member the reader vouched for can be taken as its type.
void takeMembers(const Json& object, std::span<const Member> members) {
  for (const Member& member : members) {
    const auto found = object.find(member.key);
    require(found != object.end() || !member.required);
    if (found == object.end()) continue;
    switch (member.type) {
      case MemberType::text: (void)found->get<std::string>(); break;
      case MemberType::unsigned_:
        require(found->is_number_unsigned() || found->get<std::int64_t>() >= 0);
        break;
      case MemberType::flag: (void)found->get<bool>(); break;
      case MemberType::object: require(found->is_object()); break;
      case MemberType::texts:
        for (const Json& each : *found) (void)each.get<std::string>();
        break;
      case MemberType::objects:
        for (const Json& each : *found) {
          require(each.is_object());
          takeMembers(each, member.each);
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    if (const std::optional<Json> event = MachineBatch::readEvent(line)) {
      const std::string name = MachineBatch::eventName(*event);
      require(!name.empty());
      takeMembers(*event, MachineBatch::eventMembers(name));
      if (const auto slot = event->find("slot"); slot != event->end()) (void)slot->get<std::uint64_t>();
      require(MachineBatch::readEvent(event->dump()) == event);
    }
    if (const std::optional<MachineBatch::Command> command = MachineBatch::readCommand(line)) {
      require(MachineBatch::readCommand(command->toJson().dump()) == command);
    }
  } catch (const Json::exception&) {
    // A member the reader vouched for that cannot be taken as its type.
    std::abort();
  }
  return 0;
}
