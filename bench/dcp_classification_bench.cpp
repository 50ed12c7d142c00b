// Classifying a package reads its asset map, packing list and composition
// and checks every chunk path; listing it walks the folder without following
// links. Both are measured on one SMPTE package of 1,000 files (asset map,
// volume index, packing list, composition and 996 track files) written once
// under TMPDIR, so the numbers are those of a warm page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/dcp/dcp_classification.h"
#include "core/tests/dcp/dcp_fixture.h"

namespace morve {
namespace {

using namespace morve::testing;

constexpr int kTrackFiles = 996;

std::string trackId(int index) {
  char id[64];
  std::snprintf(id, sizeof id, "urn:uuid:%08x-0000-4000-8000-%012x", 0x1000 + index, index);
  return id;
}

class ThousandFilePackage {
 public:
  ThousandFilePackage() {
    const DcpNamespaces ns = namespacesOf(DcpStandard::smpte);
    std::vector<DcpAsset> assets = {{kPackingListId, packingListPath(), "", true},
                                    {kCompositionId, compositionPath(), "text/xml", false}};
    PackageFiles files;
    for (int i = 0; i < kTrackFiles; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "reel_%04d.mxf", i);
      assets.push_back({trackId(i), path, "application/mxf", false});
      files[path] = "mxf";
    }
    files["ASSETMAP.xml"] = assetMapXml(ns.assetMap, assets);
    files["VOLINDEX.xml"] = volumeIndexXml(ns.volumeIndex);
    files[packingListPath()] = packingListXml(ns.packingList, assets);
    files[compositionPath()] = compositionXml(ns.composition);
    writePackage(root_, files);
    for (const auto& [path, bytes] : files) relativePaths_.insert(path);
  }

  std::string root() const { return root_.string(); }
  const std::set<std::string>& files() const { return relativePaths_; }

 private:
  TemporaryFolder folder_;
  fs::path root_ = folder_.path() / "PKG";
  std::set<std::string> relativePaths_;
};

const ThousandFilePackage& package() {
  static const ThousandFilePackage built;
  return built;
}

void BM_EssentialOfThousandFilePackage(benchmark::State& state) {
  const ThousandFilePackage& dcp = package();
  const std::set<std::string> metadata;
  for (auto _ : state) {
    std::set<std::string> essential =
        V2DCPSourceClassification::essential(dcp.root(), dcp.files(), metadata);
    if (essential.size() != 1000) state.SkipWithError("unexpected essential set");
    benchmark::DoNotOptimize(essential);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EssentialOfThousandFilePackage)->Unit(benchmark::kMillisecond);

void BM_InventoryOfThousandFilePackage(benchmark::State& state) {
  const ThousandFilePackage& dcp = package();
  for (auto _ : state) {
    std::vector<std::string> entries = V2DCPSourceClassification::entries(dcp.root());
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InventoryOfThousandFilePackage)->Unit(benchmark::kMillisecond);

// What a source inspection does per root: list, then classify what it listed.
void BM_InventoryAndEssentialOfThousandFilePackage(benchmark::State& state) {
  const ThousandFilePackage& dcp = package();
  const std::set<std::string> metadata;
  const std::size_t prefix = dcp.root().size() + 1;
  for (auto _ : state) {
    std::set<std::string> files;
    for (const std::string& entry : V2DCPSourceClassification::entries(dcp.root())) {
      files.insert(entry.substr(prefix));
    }
    std::set<std::string> essential =
        V2DCPSourceClassification::essential(dcp.root(), files, metadata);
    benchmark::DoNotOptimize(essential);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InventoryAndEssentialOfThousandFilePackage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morve
