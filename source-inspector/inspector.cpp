/*
 * Answers one JSON request per run with one line of canonical JSON. runInspector reads the request
 * and answerRequest picks its kind from the members it holds: a capacity question, a replay of
 * selection actions, or a listing of packages. Refusals of single packages or actions are recorded
 * inside the answer, so the rest still goes ahead. Other failures travel as exceptions to
 * runInspector, which turns them into an error line and a failure status.
 */
#include "source-inspector/inspector.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/capacity/capacity_assessment.h"
#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"
#include "source-inspector/package_access.h"
#include "source-inspector/source_failure.h"
#include "source-inspector/source_selection.h"

namespace morve {

namespace {

constexpr std::string_view kRecognition = "minimum safe package access; not full Validation";

std::string failureText(const std::exception& failure) { return failure.what(); }

// The capacity question, when the request holds a complete one.
std::optional<Json> capacityAnswer(const Json& request) {
  // Each lookup depends on the one before. Falling short at any step gives no answer rather than
  // an error, so that answerRequest can try the other kinds of request.
  const Json* capacity = jsonMember(request, "capacity");
  const Json* reference = capacity == nullptr ? nullptr : jsonMember(*capacity, "reference");
  const Json* included = reference == nullptr ? nullptr : jsonMember(*reference, "included");
  if (included == nullptr || !included->is_object()) return std::nullopt;
  const auto exactBytes = jsonUnsigned(*capacity, "exactBytes");
  const auto filesystem = jsonText(*capacity, "filesystem");
  const auto files = jsonSigned(*included, "file_count");
  const auto directories = jsonSigned(*included, "directory_count");
  if (!exactBytes || !filesystem || !files || !directories || (*filesystem != "EXT2" && *filesystem != "EXT3")) {
    return std::nullopt;
  }
  // The reference is written out again from its parsed value, so spacing in the request does not
  // affect the bytes that are assessed.
  const std::string canonical = reference->dump();
  // Only EXT2 and EXT3 get past the check above, so the second branch means EXT2.
  const std::string_view profile =
      *filesystem == "EXT3" ? kProfile7FeatureDigest : kProfileExt2SingleMediaDigest;
  const auto assessment = V2BrokerCapacityAssessment::assess(
      asBytes(canonical), profile, kPinnedPolicyDigest, *files, *directories, *exactBytes,
      V2BrokerCapacityAssessment::logicalSectorBytes);
  return assessment.toJson();
}

Json rowsJson(const SourceSelection& selection) {
  Json rows = Json::array();
  for (const auto& row : selection.displayRows()) rows.push_back(row);
  return rows;
}

// A position in the catalog: an integer inside it, else the action is refused.
const SourcePackage& catalogEntry(const std::vector<SourcePackage>& catalog, const Json& position) {
  const auto index = readStrictUnsigned(position);
  // With three packages, positions 0 to 2 are accepted and 3 is refused. The returned reference
  // points into the catalog, which must outlive its use.
  require(index.has_value() && *index < catalog.size(), "MODEL_ACTION");
  return catalog[*index];
}

void replay(SourceSelection& selection, const std::vector<SourcePackage>& catalog, const Json& action) {
  const std::optional<std::string> kind = jsonText(action, "action");
  require(kind.has_value(), "MODEL_ACTION");
  if (kind == "add") {
    // The contains test has to come first: operator[] on a const JSON object requires the key to
    // exist.
    require(action.contains("indexes") && action["indexes"].is_array(), "MODEL_ACTION");
    std::vector<SourcePackage> packages;
    // Every position is resolved before the selection is touched, so one bad index refuses the
    // action without adding the others.
    for (const auto& position : action["indexes"]) packages.push_back(catalogEntry(catalog, position));
    selection.add(packages);
  } else if (kind == "exclude") {
    require(action.contains("index"), "MODEL_ACTION");
    selection.exclude(catalogEntry(catalog, action["index"]).sourceId);
  } else if (kind == "admit") {
    const std::optional<std::string> target = jsonText(action, "target");
    std::map<std::string, std::string> live;
    if (action.contains("live") && action["live"].is_object()) {
      // The live map is taken whole or not at all: {"a": "1", "b": 2} leaves it empty, and admit
      // then runs with no live generations.
      bool allText = true;
      for (const auto& [identity, generation] : action["live"].items()) {
        if (!generation.is_string()) allText = false;
      }
      if (allText) {
        for (const auto& [identity, generation] : action["live"].items()) {
          live[identity] = generation.get<std::string>();
        }
      }
    }
    selection.admit(target, live);
  } else {
    require(false, "MODEL_ACTION");
  }
}

Json selectionAnswer(const Json& request) {
  if (!request["items"].is_array()) throw std::invalid_argument("\"items\" is not an array");
  std::vector<SourcePackage> catalog;
  // A malformed item fails the whole request. Skipping it would shift the positions that the
  // actions refer to.
  for (const auto& item : request["items"]) catalog.push_back(SourcePackage::fromJson(item));
  std::vector<Json> actions;
  // If "actions" is not an array, or one element is not an object, nothing is replayed and the
  // observations stay empty.
  if (request.contains("actions") && request["actions"].is_array() &&
      std::all_of(request["actions"].begin(), request["actions"].end(),
                  [](const Json& action) { return action.is_object(); })) {
    actions.assign(request["actions"].begin(), request["actions"].end());
  }
  SourceSelection selection;
  Json observations = Json::array();
  for (const auto& action : actions) {
    // A refused action is recorded and the replay goes on with the same selection, so there is one
    // observation per action, in order. Its rows show what the selection holds at that point.
    try {
      replay(selection, catalog, action);
      observations.push_back({{"accepted", true}, {"revision", selection.revision()}, {"rows", rowsJson(selection)}});
    } catch (const std::exception& refusal) {
      observations.push_back(
          {{"accepted", false}, {"diagnostic", failureText(refusal)}, {"rows", rowsJson(selection)}});
    }
  }
  return {{"observations", observations}, {"sourceWrites", 0}};
}

// "/media/FILM//" gives "FILM", a path without a slash is returned whole, and "/" gives an empty
// text.
std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Paths in code point order of their composed forms; a name that is not
// UTF-8 sorts by its own bytes.
std::string sortKey(const std::string& path) {
  try {
    // An accented letter stored as one code point or as letter plus combining mark gets the same
    // key. Only the key is composed; the path keeps its bytes, which are needed to open it.
    return toNfc(path);
  } catch (const std::exception&) {
    return path;
  }
}

std::vector<std::string> listingCandidates(const std::string& root) {
  DIR* folder = ::opendir(root.c_str());
  if (folder == nullptr) throw std::system_error(errno, std::generic_category(), "list " + root);
  std::vector<std::string> candidates;
  // Avoids a doubled slash: "/" gives "/FILM", and "/media" gives "/media/FILM".
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in between may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") candidates.push_back(prefix + name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int failure = errno;
  ::closedir(folder);
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "list " + root);
  // Stable, so names whose composed forms are equal keep the order in which they were read.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return sortKey(a) < sortKey(b); });
  return candidates;
}

Json listingAnswer(const Json& request) {
  const auto root = jsonText(request, "root");
  const auto provider = jsonText(request, "provider");
  if (!root || !provider) throw std::invalid_argument("a listing needs a text \"root\" and \"provider\"");
  // The provider is checked before the file system is touched, so an unknown one refuses the
  // request even if the root does not exist.
  require(*provider == "FolderSource" || *provider == "ExtMediaSource", "PROVIDER");
  const bool single = jsonFlagIs(request, "single", true);
  // With "single" the root itself is the one candidate; otherwise its direct entries are.
  const auto candidates = single ? std::vector<std::string>{*root} : listingCandidates(*root);
  Json items = Json::array();
  Json rejected = Json::array();
  for (const auto& candidate : candidates) {
    const std::string name = lastComponent(candidate);
    // These names appear in neither list. The test also covers a single root, so one whose name
    // starts with a dot gives two empty lists.
    if (name == "lost+found" || name.rfind('.', 0) == 0) continue;
    try {
      const SourcePackage package =
          *provider == "FolderSource"
              ? MinimumPackageAccess::folder(candidate)
              : MinimumPackageAccess::inspect(candidate, *provider, jsonText(request, "mediaIdentity"),
                                              jsonText(request, "generation"));
      Json item = package.toJson();
      // A text the package holds that cannot be written refuses this
      // package alone, not the whole listing.
      (void)canonicalJson(item, CanonicalForm::escapedSlash);
      items.push_back(std::move(item));
    } catch (const std::exception& refusal) {
      // A name that is not UTF-8 cannot stand in the reply as it is.
      rejected.push_back({{"name", isValidUtf8(name) ? name : escapedName(name)}, {"diagnostic", failureText(refusal)}});
    }
  }
  return {{"items", items}, {"recognition", kRecognition}, {"rejected", rejected}};
}

Json readRequest(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::system_error(errno, std::generic_category(), "read " + path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reading through the iterators ends alike at end of file and on an error; bad() tells a read
  // error apart. errno may be stale by then, so EIO is reported.
  if (file.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path);
  const auto request = parseJsonStrict(text);
  if (!request || !request->is_object()) throw std::invalid_argument("the request is not a JSON object");
  return *request;
}

}  // namespace

Json inspectorContract() {
  return {{"cloneMode", false},
          {"exclusionDeletesSource", false},
          {"fullDCPValidation", false},
          {"mixedList", true},
          {"operations", {"MORV", "APPEND", "SERIAL"}},
          {"physicalMediaLimit", 1},
          {"providers", {"FolderSource", "ExtMediaSource"}},
          {"runtimeComponent", "embedded native source provider; hosting Morve owns canonical VM assets"},
          {"sourceWRITE", false}};
}

Json answerRequest(const Json& request) {
  // The order decides mixed requests: a complete capacity question wins over "items", while an
  // incomplete one falls through to the selection.
  if (auto capacity = capacityAnswer(request)) return *capacity;
  if (request.contains("items")) return selectionAnswer(request);
  return listingAnswer(request);
}

namespace {


}  // namespace

int runInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error) {
  std::string reply;
  try {
    require(arguments.size() == 1, "ARGUMENTS");
    const Json answer = arguments[0] == "--contract" ? inspectorContract() : answerRequest(readRequest(arguments[0]));
    // The reply is built in full before anything is written, so a failure, even in serialising,
    // leaves the output stream empty.
    reply = canonicalJson(answer, CanonicalForm::escapedSlash);
  } catch (const std::exception& failure) {
    error << "OMBRIN_FAIL " << failure.what() << '\n' << std::flush;
    return kInspectorRequestFailed;
  }
  out << reply << '\n' << std::flush;
  // Tested after the flush, so a reply that could not be written, for example to a full disk, is
  // not reported as answered.
  return out ? kInspectorAnswered : kInspectorRequestFailed;
}

}  // namespace morve
