/*
 * Turns the manifest's JSON text into a ProductManifest and holds it against constants fixed in
 * the code. Decoding settles only the shape; validate then judges identity, components and node
 * lists, so a decoded manifest says nothing reliable until it has passed both. The current and
 * legacy node lists are joined by allRemovalNodes, and validate checks that same union, so what a
 * removal walks over has been checked node by node. Nothing here reads or changes the disk.
 */
#include "management/product_manifest.h"

#include <climits>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "management/management_error.h"
#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/json_fields.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

// Every fault in the manifest's shape is the one refusal.
JsonFields fieldsOf(const Json& object) {
  return JsonFields(object, [](std::string_view) { throw ManagementError("MANAGEMENT_OPERATION_FAILED"); });
}

// Keeps the document's order and judges nothing but shape: an unknown root or kind gets through
// here and is refused by validate.
std::vector<PayloadNode> decodeNodes(const Json& list) {
  if (!list.is_array()) throw ManagementError("MANAGEMENT_OPERATION_FAILED");
  std::vector<PayloadNode> nodes;
  nodes.reserve(list.size());
  for (const Json& entry : list) {
    const JsonFields fields = fieldsOf(entry);
    PayloadNode node{fields.text("root"), fields.text("path"), fields.text("kind"), {}};
    // Absent, the target stays nullopt rather than an empty text; validate uses that difference to
    // refuse a symlink without a target.
    if (entry.contains("linkTarget")) node.linkTarget = fields.text("linkTarget");
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Designated initialisers must follow the order in which UninstallPolicy declares its members, and
// a member left out here would silently keep its default.
UninstallPolicy decodePolicy(const Json& object) {
  const JsonFields fields = fieldsOf(object);
  return UninstallPolicy{
      .normalComponents = fields.texts("normalComponents"),
      .completeAdditional = fields.texts("completeAdditional"),
      .userScope = fields.text("userScope"),
      .preferencesDomain = fields.text("preferencesDomain"),
      .preservedPreferenceKeys = fields.texts("preservedPreferenceKeys"),
      .userTrees = fields.texts("userTrees"),
      .reportPreferenceKey = fields.text("reportPreferenceKey"),
      .defaultReportRelative = fields.text("defaultReportRelative"),
  };
}

// The added slash keeps neighbours apart: for the component "Docs", "Docs/a" is inside and "Docs2"
// is not.
bool insideComponent(const PayloadNode& node, const std::vector<Component>& components) {
  for (const Component& component : components) {
    if (component.root != node.root) continue;
    if (node.path == component.path || node.path.starts_with(component.path + "/")) return true;
  }
  return false;
}

}  // namespace

ProductManifest ProductManifest::decode(std::string_view document) {
  try {
    const Json object = Json::parse(document);
    ProductManifest manifest;
    const JsonFields fields = fieldsOf(object);
    // The bounds are those of int, so the cast cannot cut a larger number down to a valid schema.
    manifest.schema = static_cast<int>(fields.signedInteger("schema", INT_MIN, INT_MAX));
    manifest.build = fields.text("build");
    manifest.architecture = fields.text("architecture");
    manifest.team = fields.text("team");
    manifest.productRoot = fields.text("productRoot");
    manifest.managementRoot = fields.text("managementRoot");
    manifest.stagingRoot = fields.text("stagingRoot");
    manifest.ownerBundleID = fields.text("ownerBundleID");
    manifest.serviceLabel = fields.text("serviceLabel");
    for (const Json& entry : object.at("components")) {
      const JsonFields component = fieldsOf(entry);
      manifest.components.push_back(Component{component.text("id"), component.text("root"), component.text("path"),
                                              component.text("kind"), component.text("remove")});
    }
    manifest.nodes = decodeNodes(object.at("nodes"));
    // Without this key the legacy list is empty, and the legacy checks in validate have nothing to
    // refuse.
    if (object.contains("legacyNodes")) manifest.legacyNodes = decodeNodes(object.at("legacyNodes"));
    manifest.uninstallPolicy = decodePolicy(object.at("uninstallPolicy"));
    return manifest;
  } catch (const ManagementError&) {
    // Refusals from the helpers already carry their code and pass unchanged; what the JSON library
    // throws, such as a parse error, becomes that same code below.
    throw;
  } catch (const std::exception&) {
    throw ManagementError("MANAGEMENT_OPERATION_FAILED");
  }
}

// These paths are joined to a root, so a ".." piece could lead out of it: "a/../b" is refused. A
// path of 4095 bytes passes the length test, one of 4096 does not.
void validateRelative(std::string_view path) {
  bool valid = !path.empty() && path.size() < 4096 && path.find('\0') == std::string_view::npos;
  if (valid) {
    for (const std::string& piece : splitPath(path)) {
      if (piece.empty() || piece == "." || piece == "..") valid = false;
    }
  }
  require(valid, "RELATIVE_PATH");
}

void ProductManifest::validate() const {
  require(uninstallPolicy == UninstallPolicy::current(), "UNINSTALL_POLICY_SCOPE");
  require(schema == 1, "MANIFEST_IDENTITY");
  require(team == kTeamIdentifier, "MANIFEST_IDENTITY");
  require(productRoot == product, "MANIFEST_IDENTITY");
  require(managementRoot == management, "MANIFEST_IDENTITY");
  require(ownerBundleID == "com.brindlemoss.qel-dcp-morve.roro", "MANIFEST_IDENTITY");
  require(serviceLabel == "Quenlow", "MANIFEST_IDENTITY");
  // Ten digits, an "r" and a number without a leading zero: "1234567890r12" passes, "1234567890r0"
  // does not.
  require(std::regex_search(build, std::regex("^[0-9]{10}r[1-9][0-9]*$")), "MANIFEST_RELEASE");
  require(architecture == "arm64" || architecture == "x86_64", "MANIFEST_RELEASE");
  // For that build on arm64 the stage must end in "InstallPayload/1234567890r12/arm64". The stage
  // cleanup counts on these last two levels when it climbs to the parent folders.
  require(stagingRoot == std::string(stagingPrefix) + build + "/" + architecture, "MANIFEST_STAGE");

  static const std::map<std::string, std::string> scope{
      {"morve", "product/QEL DCP Morve v2.app"}, {"uninstaller", "product/Uninstall QEL DCP Morve.app"},
      {"docs", "product/Docs"},                  {"folder-icon", "product/.directory"},
      {"remover", "management/Vindle"},          {"manifest", "management/ProductComponents.json"},
  };
  std::set<std::string> ids;
  for (const Component& component : components) ids.insert(component.id);
  // Six components with one id twice make a set of five and fail. With the lookup below, each
  // entry of the scope is therefore present exactly once.
  require(components.size() == scope.size() && ids.size() == scope.size(), "MANIFEST_COMPONENTS");
  for (const Component& component : components) {
    const auto entry = scope.find(component.id);
    require(entry != scope.end() && entry->second == component.root + "/" + component.path,
            "MANIFEST_COMPONENT_SCOPE");
  }

  // Duplicate keys are refused among the current nodes only; a legacy node may repeat a current
  // one, and the union then drops it.
  require(!nodes.empty() && nodes.size() <= 29999, "MANIFEST_NODES");
  std::unordered_set<std::string> keys;
  for (const PayloadNode& node : nodes) require(keys.insert(node.key()).second, "MANIFEST_NODES");

  for (const PayloadNode& node : allRemovalNodes()) {
    validateRelative(node.path);
    require(node.kind == "file" || node.kind == "directory" || node.kind == "symlink", "MANIFEST_NODE_TYPE");
    require(insideComponent(node, components), "MANIFEST_NODE_SCOPE");
    require(node.kind != "symlink" || node.linkTarget.has_value(), "MANIFEST_LINK");
  }

  // Holds pointers into nodes, which stays unchanged while they are used.
  std::unordered_map<std::string, const PayloadNode*> current;
  for (const PayloadNode& node : nodes) current.emplace(node.key(), &node);
  const std::string uninstallerFolder = std::string(uninstaller);
  for (const PayloadNode& node : legacyNodes) {
    require(node.root == "product" &&
                (node.path == uninstallerFolder || node.path.starts_with(uninstallerFolder + "/") ||
                 node.path == "Docs" || node.path.starts_with("Docs/")),
            "LEGACY_COMPONENT_SCOPE");
    // The union keeps the current node of a shared key, so a legacy node of another kind would be
    // lost without notice; it is refused instead.
    const auto same = current.find(node.key());
    require(same == current.end() || same->second->kind == node.kind, "LEGACY_COMPONENT_TYPE_CONFLICT");
  }
  require(legacyNodes.size() < 30000, "LEGACY_COMPONENT_BOUND");
}

// Current nodes go in first and so win over legacy ones with the same key. The order of first
// appearance is kept, and the nodes are copies.
std::vector<PayloadNode> ProductManifest::allRemovalNodes() const {
  std::vector<PayloadNode> all;
  std::unordered_set<std::string> keys;
  for (const PayloadNode& node : nodes) {
    if (keys.insert(node.key()).second) all.push_back(node);
  }
  for (const PayloadNode& node : legacyNodes) {
    if (keys.insert(node.key()).second) all.push_back(node);
  }
  return all;
}

const std::string& ProductManifest::root(std::string_view name) const {
  if (name == "product") return productRoot;
  if (name == "management") return managementRoot;
  throw ManagementError("MANIFEST_ROOT");
}

}  // namespace morve::management
