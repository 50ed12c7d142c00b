/*
 * Writes scheduler actions and return answers as JSON and reads them back; the two directions meet
 * only in the field names, so a name changed on one side must change on the other.
 */
#include "core/batch/scheduler_action.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json SchedulerAction::toJson() const {
  return Json{
      {"type", type},
      {"key", key.toJson()},
      {"handleId", handleId},
  };
}

SchedulerAction SchedulerAction::fromJson(const Json& value) {
  const FieldReader read(value);
  SchedulerAction action;
  action.type = read.text("type");
  action.key = read.record<CallbackKey>("key");
  action.handleId = read.text("handleId");
  return action;
}

// The array keeps the order of `actions`, so a cancelGolden issued ahead of its releaseCapture is
// also written ahead of it.
Json ReturnDisposition::toJson() const {
  Json encoded = Json::array();
  for (const SchedulerAction& action : actions) encoded.push_back(action.toJson());
  return Json{{"accepted", accepted}, {"actions", std::move(encoded)}};
}

ReturnDisposition ReturnDisposition::fromJson(const Json& value) {
  const FieldReader read(value);
  ReturnDisposition disposition;
  disposition.accepted = read.flag("accepted");
  disposition.actions = read.records<SchedulerAction>("actions");
  return disposition;
}

}  // namespace morve
