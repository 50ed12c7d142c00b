"""The structure figures count what their help says, in a small tree of
known shape: shipped code apart from tests, access labels after Qt's macro,
the constructs each figure looks for, and none of their near misses."""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the test is left in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), 'structure-figures')
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), 'cmake', 'layers', 'tests'))

from check_layers_test import make_tree  # noqa: E402  (the layer check's own test trees)


def load_script():
    loader = importlib.machinery.SourceFileLoader('structure_figures', SCRIPT)
    spec = importlib.util.spec_from_loader('structure_figures', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


figures_script = load_script()

TABLE = """platform:
app:        platform
"""

WORKSPACE_H = """// A model.
#pragma once
#include <optional>
#include <string>

class Workspace : public QObject {
  Q_OBJECT
  Q_PROPERTY(int count READ count)

 public:
  using Text = std::string;
  Workspace();
  Workspace(const Workspace&) = delete;
  int count() const { return count_; }
  void start(int jobs, const std::function<void(int)>& done);
  bool operator==(const Workspace&) const = default;
  std::optional<int> limit;
  int first = 0, second{1};
  static constexpr int kMost = 4;

  struct Options {
    std::string folder;
  };

 signals:
  void changed();

 private:
  int count_ = 0;
  void hidden();
};
"""

RUN_CPP = r"""#include "app/workspace.h"

#include <thread>

namespace app {

namespace {

// Reads one member.
const std::string* textOf(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : found->get_ptr<const std::string*>();
}

}  // namespace

Workspace::Workspace() : limit{3}, first(1) {
  const char* braces = "{ not a block }";
  (void)braces;
}

void Workspace::start(int jobs, const std::function<void(int)>& done) {
  try {
    done(jobs);
  } catch (...) {
  }
  try {
    done(jobs);
  } catch (const std::exception&) {
    // Nothing to tell: the caller's callback owns its errors.
  }
  try {
    done(jobs);
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what());
  }
  while (jobs-- > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (;;) {
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void tee(int fd, Stream& stream) {
  for (;;) {
    stream.write("member, not a system call");
    ::write(fd, "x", 1);
  }
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    found.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return found;
}

void runChild() {
  const pid_t pid = ::fork();
  (void)pid;
  const auto clock = Clock::system();
}

// INSPECTOR WRITER VERIFIER COMMIT in a comment is no spelling.
const char* const kNames[] = {"INSPECTOR", "WRITER", "VERIFIER", "COMMIT", "FINAL_READ"};

bool readOnly(std::string_view phase) { return phase == "INSPECTOR" || phase == "VERIFIER" || phase == "FINAL_READ"; }

}  // namespace app
"""

ERRORS_H = """#pragma once
#include "platform/error.h"
enum class DiskErrorCode { busy };
using DiskError = FamilyError<DiskErrorCode>;
class ParseFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
"""

TEST_CPP = """void testOnly() {
  try {
    run();
  } catch (...) {
  }
  throw std::runtime_error("tests do not count");
}
"""


class StructureFiguresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tree = make_tree({
            'cmake/layers/layers.txt': TABLE,
            'platform/error.h': '#pragma once\n',
            'app/workspace.h': WORKSPACE_H,
            'app/run.cpp': RUN_CPP,
            'app/errors.h': ERRORS_H,
            'app/tests/run_test.cpp': TEST_CPP,
            'app/testing/helper.cpp': TEST_CPP,
        })
        with tree as root:
            cls.figures = figures_script.measure(root)

    def value(self, name):
        return self.figures.values[name]

    def test_tests_and_test_support_are_not_shipped(self):
        self.assertEqual(self.value('shipped C++ files'), 4)
        self.assertEqual(self.value('test and tool C++ files'), 2)
        self.assertEqual(self.value('test and tool C++ lines'), 2 * TEST_CPP.count('\n'))

    def test_a_public_face_counts_what_follows_the_public_label(self):
        faces = self.value('widest public faces')
        # Public methods: the constructor, count, start, operator== and the
        # signal; fields: limit, first and second.
        self.assertIn('8  Workspace (app/workspace.h:6): 5 methods, 3 fields, 1 optional', faces[0])
        self.assertTrue(any('Workspace::Options' in row and '0 methods, 1 fields' in row for row in faces), faces)

    def test_functions_are_measured_from_their_first_line_to_their_closing_brace(self):
        longest = self.value('longest shipped functions')
        self.assertIn('Workspace::start (app/run.cpp:', longest[0])
        start = RUN_CPP.splitlines().index('void Workspace::start(int jobs, const std::function<void(int)>& done) {')
        end = RUN_CPP.splitlines().index('void writeAll(int fd, std::string_view bytes) {') - 2
        self.assertEqual(longest[0].split()[0], str(end - start + 1))
        self.assertTrue(any(row.split()[1] == 'Workspace::Workspace' for row in longest), longest)
        self.assertTrue(any(row.split()[1] == 'Workspace::count' for row in longest), longest)

    def test_catch_blocks_empty_and_silent(self):
        cases = [
            ('catch blocks, shipped', 3),
            ('catch (...), shipped', 1),
            ('empty catch blocks, shipped', 2),
            ('silent empty catch blocks, shipped', 1),
            ('catch blocks, whole tree', 5),
            ('silent empty catch blocks, whole tree', 3),
        ]
        for name, expected in cases:
            self.assertEqual(self.value(name), expected, name)

    def test_error_families_and_untyped_throws(self):
        self.assertEqual(self.value('error families, shipped'), 2)
        self.assertEqual(self.figures.places['error families, shipped'], ['DiskErrorCode', 'ParseFailure'])
        self.assertEqual(self.value('throw std::runtime_error, shipped'), 1)

    def test_the_constructs_each_figure_looks_for(self):
        cases = [
            ('local JSON readers', 1),
            ('shared JSON readers', 0),
            ('hand-written line splitters', 1),
            ('write-all loops outside platform/', 1),
            ('sleep loops, shipped', 2),
            ('child-process start sites outside platform/', 1),
            ('places spelling the APPEND phase list', 1),
            ('places spelling the read-only-phase rule', 1),
            ('layer check faults (upward or unlisted includes)', 0),
            ('folder cycles in shipped includes', 0),
        ]
        for name, expected in cases:
            self.assertEqual(self.value(name), expected, name)


if __name__ == '__main__':
    unittest.main()
