#!/usr/bin/env python3
"""Writes the product manifest (ProductComponents.json) and the C++ source
that builds it into Vindle and Gorrin, from the list of product files the
install step stages. Called at configure time; rewrites a file only when its
content changes, so an unchanged manifest rebuilds nothing."""
import argparse
import json
import os

PRODUCT_ROOT = "/opt/QEL DCP Morve v2"
MANAGEMENT_ROOT = "/var/lib/QEL DCP Morve v2/Management"
STAGING_PREFIX = "/var/lib/QEL DCP Morve v2/InstallPayload/"
APP = "QEL DCP Morve v2.app"
UNINSTALLER = "Uninstall QEL DCP Morve.app"
# The folder's icon entry, as Linux file managers look for it.
ICON = ".directory"

POLICY = {
    "normalComponents": ["morve", "uninstaller", "docs", "folder-icon", "remover", "manifest"],
    "completeAdditional": ["preferences", "cache", "saved-state"],
    "userScope": "invoking-console-user",
    "preferencesDomain": "com.brindlemoss.qel-dcp-morve.roro",
    "preservedPreferenceKeys": ["roroMorvReportDirectory"],
    "userTrees": [
        ".cache/com.brindlemoss.qel-dcp-morve.roro",
        ".local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages",
        ".local/state/com.brindlemoss.qel-dcp-morve.roro.savedState",
    ],
    "reportPreferenceKey": "roroMorvReportDirectory",
    "defaultReportRelative": "Documents/QEL DCP Morve/Reports",
}


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8", newline="") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as output:
        output.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--architecture", default="x86_64")
    parser.add_argument("--team", required=True)
    parser.add_argument("--files", required=True, help="product-relative file paths, one a line")
    parser.add_argument("--json", required=True)
    parser.add_argument("--cpp", required=True)
    arguments = parser.parse_args()

    with open(arguments.files, encoding="utf-8") as listing:
        files = {line.rstrip("\n") for line in listing if line.strip()}
    files.add(UNINSTALLER + "/Contents/Resources/ProductComponents.json")
    nodes = {}
    for path in files:
        nodes[path] = "file"
        parts = path.split("/")
        for depth in range(1, len(parts)):
            nodes["/".join(parts[:depth])] = "directory"
    node_list = [{"kind": kind, "path": path, "root": "product"} for path, kind in nodes.items()]
    node_list += [{"kind": "file", "path": name, "root": "management"} for name in ("ProductComponents.json", "Vindle")]
    node_list.sort(key=lambda node: (node["root"], node["path"]))

    def component(identifier, root, path, kind, remove):
        return {"id": identifier, "kind": kind, "path": path, "remove": remove, "root": root}

    manifest = {
        "schema": 1,
        "build": arguments.build,
        "architecture": arguments.architecture,
        "team": arguments.team,
        "productRoot": PRODUCT_ROOT,
        "managementRoot": MANAGEMENT_ROOT,
        "stagingRoot": STAGING_PREFIX + arguments.build + "/" + arguments.architecture,
        "ownerBundleID": "com.brindlemoss.qel-dcp-morve.roro",
        "serviceLabel": "Quenlow",
        "components": [
            component("morve", "product", APP, "bundle", "declared-nodes"),
            component("uninstaller", "product", UNINSTALLER, "bundle", "declared-nodes"),
            component("docs", "product", "Docs", "directory", "declared-nodes"),
            component("folder-icon", "product", ICON, "file", "declared-nodes"),
            component("remover", "management", "Vindle", "file", "last"),
            component("manifest", "management", "ProductComponents.json", "file", "last"),
        ],
        "nodes": node_list,
        "preserved": [
            {"path": "/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker",
             "policy": "native-physical-state-not-deployment-state"},
            {"path": "/var/lib/Brindlemoss/QEL DCP Morve v2/InstallerSessions", "policy": "legacy-evidence-not-admission"},
            {"path": "/var/lib/Brindlemoss/QEL DCP Morve v2/InstallerTransactions",
             "policy": "legacy-evidence-not-admission"},
            {"path": "/var/lib/Brindlemoss/QEL DCP Morve v2/Ownership", "policy": "legacy-evidence-not-admission"},
            {"scope": "user-data",
             "policy": "only the invoking console user's product caches, HTTP storage, saved state and settings; "
                       "DCP folders and report folders are never removed; a normal removal keeps every user's data"},
        ],
        "uninstallPolicy": POLICY,
    }
    text = json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n"
    write_if_changed(arguments.json, text)
    write_if_changed(arguments.cpp, (
        "// Generated by management/generate_manifest.py: the product manifest built into the tools.\n"
        "#include \"management/product_manifest.h\"\n\n"
        "namespace morve::management {\n\n"
        "std::string_view generatedManifestText() {\n"
        "  static constexpr std::string_view text = R\"morve_manifest(" + text + ")morve_manifest\";\n"
        "  return text;\n"
        "}\n\n"
        "}  // namespace morve::management\n"))


if __name__ == "__main__":
    main()
