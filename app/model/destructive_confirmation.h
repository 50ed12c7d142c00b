// The runner's request that the user agree before a job touches a drive,
// validated: it carries its binding twice (the object and the exact bytes
// the runner canonicalised, with their SHA-256), and the answer echoes the
// digest, the bytes and the binding unchanged, never re-serialised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/operation_projection.h"
#include "core/protocol/destructive_confirmation.h"
#include "core/protocol/runner_messages.h"

namespace morve::app {

// The process a MORV job's helper will be when it asks for the foreground,
// as the runner's record names it.
using CanonicalActivationRequester = RunnerMessages::ActivationRequester;
// Throws BindingRefusal "AUTHORIZATION_ACTIVATION_BINDING" for a value that
// is no requester record ("morve_cooperative_activation_v1").
CanonicalActivationRequester activationRequesterOf(const nlohmann::json& record);

struct CanonicalDestructiveConfirmation {
  struct Target {
    std::int64_t slot = 0;
    std::string operation;
    std::string identity;
    std::string generation;
    std::string label;
    std::string model;
    std::uint64_t bytes = 0;
    std::string wholeDisk;
    std::string filesystem;

    bool operator==(const Target&) const = default;
  };

  std::string id;
  std::string batch;
  std::string digest;
  std::string requestDigest;
  std::string filesystem;
  std::vector<std::string> sourceNames;
  std::uint64_t sourceBytes = 0;
  std::vector<Target> targets;
  std::string operation;
  std::optional<std::uint64_t> availableBytes;
  std::vector<std::string> excludedFiles;
  std::optional<CanonicalActivationRequester> activationRequester;
  nlohmann::json binding;
  std::string canonical;

  // The runner's request as its record reads it: throws BindingRefusal
  // "CONTROL_BINDING" for every refused rule, the requester's refusal for a
  // bad "activationRequester", and the JSON reader's error when the
  // canonical bytes are no JSON. A JSON true is never the integer 1.
  static CanonicalDestructiveConfirmation fromJson(const nlohmann::json& request);

  std::size_t excludedCount() const { return excludedFiles.size(); }
  // The helper a MORV activation request ("morve_morv_activation_request_v1")
  // names, once the request repeats this accepted confirmation exactly and
  // names the process its "activationRequester" named; throws BindingRefusal
  // "AUTHORIZATION_ACTIVATION_BINDING" otherwise.
  CanonicalActivationRequester morvActivationRequester(const nlohmann::json& request) const;
  // The same for an APPEND activation request, bound to this confirmation's
  // single target.
  CanonicalActivationRequester appendActivationRequester(const nlohmann::json& request) const;
  // The six-key answer ("morve_destructive_confirmation_decision_v1"),
  // as the runner's request carries it and as its JSON.
  RunnerMessages::ConfirmationReply answer(bool confirm) const;
  nlohmann::json decision(bool confirm) const;

  bool operator==(const CanonicalDestructiveConfirmation&) const = default;
};

}  // namespace morve::app
