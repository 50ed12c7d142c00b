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


# The model's reads of the runner's documents, its face and its units.
MODEL_TABLE = """platform:
app/model:  platform
app/window: app/model
app:        app/window app/model
"""

READER_CPP = r"""#include "app/model/reader.h"

namespace {

// A helper: a const JSON reference and a key, the key looked up.
std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? std::nullopt : std::optional<std::string>(found->dump());
}

// It hands the key on, so it reads by key too.
bool textIs(const nlohmann::json& object, std::string_view key, const std::string& word) {
  return text(object, key) == word;
}

// It writes: no reader, though it takes a JSON value and a key.
void put(nlohmann::json& object, std::string_view key, int value) { object[key] = value; }

}  // namespace

int Reader::read(const nlohmann::json& doc, nlohmann::json& out) {
  // doc["commented"] is no read.
  const auto phase = doc["phase"];
  out["written"] = 1;
  const bool same = doc["phase"] == out["phase"];
  const auto found = doc.find("items");
  const auto begins = doc.dump().find("word") != std::string::npos;
  const int count = doc.value("count", 0) + doc.at("total").get<int>();
  const bool has = doc.contains("owner") && textIs(doc, "result", "DONE") && text(doc, name_).has_value();
  put(out, "key", 2);
  const char* quoted = "x[\"inString\"]";
  return wholeDisk + bsdLocator + (phase.empty() ? 0 : 1) + same + found->size() + begins + count + has;
}
"""

READER_H = """#pragma once
#include <string>

// The wholeDisk of a comment is no name.
class Reader {
 public:
  int read(const nlohmann::json& doc, nlohmann::json& out);
  int wholeDisk = 0;
  int bsdLocator = 0;
  std::string name_ = "wholeDisk";
};
"""

VIEW_CPP = """#include "app/window/view.h"

int View::show(const nlohmann::json& item) { return item["bsd"].get<int>() + bsd; }
"""

VIEW_H = """#pragma once
#include "app/model/canonical_workspace.h"
class View {
 public:
  int show(const nlohmann::json& item);
  int bsd = 0;
};
"""

CANONICAL_WORKSPACE_H = """#pragma once
#include "app/model/workspace_snapshot.h"
#include "app/model/reader.h"

class CanonicalWorkspace {
 public:
  using Json = nlohmann::json;
  struct Options {
    Json storedMode;
  };
  Json publishedState() const;
  void start(const Json& selection);
  const nlohmann::json& media() const { return media_; }
  int count() const;

 private:
  Json hidden() const;
  Json media_;
};
"""

WORKSPACE_SNAPSHOT_H = """#pragma once
#include <string>

struct WorkspaceSnapshot {
  nlohmann::json items = nlohmann::json::array();
  std::string phase;
  nlohmann::json liveProgress, lastResult;
  bool append() const { return phase == "APPEND"; }
};
"""

# A knot of two units (a.cpp and b.h include each other's units, b.h by a
# name taken from its own folder), a header that includes a but is in no
# knot, and a program that reaches a, b, a's second .cpp (by its name
# alone) and what it includes, and the .cpp that implements b, but not c
# (only a test includes it) nor the .cpp that implements it, nor the dead
# unit and the header only it includes. A .cpp with a header of its own
# that no one includes is reached when it defines members of a class of a
# reached header it includes (Box::control), not of a class of the same name
# in a header of its own (the look-alike Box).
UNIT_FILES = {
    'app/main.cpp': '#include "app/model/a.h"\nint main(int argc, char** argv) { return run(argc, argv); }\n',
    'app/model/a.h': '#pragma once\nint run(int, char**);\n',
    'app/model/a.cpp': '#include "app/model/a.h"\n#include "app/model/b.h"\nint run(int, char**) { return b(); }\n',
    'app/model/a_more.cpp': '#include "app/model/more.h"\n',
    'app/model/more.h': '#pragma once\n',
    'app/model/b.h': '#pragma once\n#include "a.h"\nint b();\nstruct Box {\n  int control();\n};\n',
    'app/model/box_limits.h': '#pragma once\nconstexpr int boxLimit = 4;\n',
    'app/model/box_limits.cpp':
        '#include "app/model/box_limits.h"\n#include "app/model/b.h"\nint Box::control() { return boxLimit; }\n',
    'app/model/lookalike.h': '#pragma once\nstruct Box {\n  int control();\n};\n',
    'app/model/lookalike.cpp': '#include "app/model/lookalike.h"\nint Box::control() { return 0; }\n',
    'app/model/other_side.cpp': '#include "app/model/b.h"\n',
    'app/model/c.h': '#pragma once\n#include "app/model/a.h"\n#include "app/model/c_part.h"\n',
    'app/model/c_part.h': '#pragma once\n',
    'app/model/impl.cpp': '#include "app/model/c.h"\nint c() { return 0; }\n',
    'app/model/dead.h': '#pragma once\nint dead();\n',
    'app/model/dead.cpp': '#include "app/model/dead.h"\n#include "app/model/dead_too.h"\nint dead() { return 1; }\n',
    'app/model/dead_too.h': '#pragma once\n\n\n',
    'app/model/tests/dead_test.cpp':
        '#include "app/model/dead.h"\n#include "app/model/c.h"\nint main() { return dead(); }\n',
}


class ModelFiguresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tree = make_tree({
            'cmake/layers/layers.txt': MODEL_TABLE,
            'app/model/reader.cpp': READER_CPP,
            'app/model/reader.h': READER_H,
            'app/window/view.cpp': VIEW_CPP,
            'app/window/view.h': VIEW_H,
            'app/model/canonical_workspace.h': CANONICAL_WORKSPACE_H,
            'app/model/workspace_snapshot.h': WORKSPACE_SNAPSHOT_H,
            **UNIT_FILES,
        })
        with tree as root:
            cls.figures = figures_script.measure(root)

    def value(self, name):
        return self.figures.values[name]

    def places(self, name):
        return self.figures.places[name]

    def test_reads_by_literal_key_and_their_near_misses(self):
        # doc["phase"] twice, out["phase"], find, value, at, contains, and
        # the helper textIs with a literal key; not the write, the text
        # search, the comment, the string, put, nor text given a name.
        reads = self.places('reads by literal key in app/model/')
        self.assertEqual(self.value('reads by literal key in app/model/'), 8, reads)
        self.assertEqual(self.value('writes by literal key in app/model/'), 1)
        self.assertEqual(self.value('reads by literal key in app/window/'), 1)
        self.assertIn('app/model/reader.cpp:29 textIs(doc, "result")', reads)
        self.assertEqual(self.places('JSON helpers taking a key'), ['text', 'textIs'])

    def test_json_in_the_two_public_faces(self):
        # publishedState, start and media; not count, the private ones or
        # the nested Options' field.
        self.assertEqual(self.value('Json in the public face of CanonicalWorkspace'), '3 of 4 methods, 0 of 0 fields')
        self.assertEqual(self.value('Json in the public face of WorkspaceSnapshot'), '0 of 1 methods, 3 of 4 fields')

    def test_names_of_the_device_as_identifiers_and_apart(self):
        self.assertEqual(self.value('names of the device in shipped code'), 4)
        each = dict(reversed(row.split()) for row in self.value('names of the device, each'))
        self.assertEqual((each['wholeDisk'], each['bsd'], each['wholeBSD']), ('2', '2', '0'))
        self.assertEqual(self.value('identifiers holding a device name, each'), ['    2  bsdLocator'])
        self.assertEqual(self.value('device names as string literals, shipped'), 2)

    def test_include_cycle_groups_pair_a_cpp_with_its_header(self):
        self.assertEqual(self.value('include cycle groups'), ['2 units: app/model/a, app/model/b'])

    def test_units_no_program_reaches(self):
        rows = self.value('shipped units no program runs')
        self.assertEqual([row.split()[1] for row in rows],
                         ['app/model/c', 'app/model/c_part', 'app/model/canonical_workspace', 'app/model/dead',
                          'app/model/dead_too', 'app/model/impl', 'app/model/lookalike', 'app/model/reader',
                          'app/model/workspace_snapshot', 'app/window/view'])
        self.assertIn('    5  app/model/dead (dead.cpp, dead.h)', rows)
        self.assertEqual(self.value('shipped lines no program runs'), sum(int(row.split()[0]) for row in rows))
        self.assertEqual(self.places('programs (units holding main)'), ['app/main'])


# Stream line readers by hand: one that keeps a member buffer across the
# pieces it is fed and one that reads and keeps the rest itself; not one that
# splits a record it read once, nor a text held whole, nor platform/'s own.
FEED_CPP = r"""#include "app/feed.h"

void Feed::take(std::string_view piece) {
  pending_.append(piece);
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
    line(pending_.substr(0, end));
  }
}

void relay(int fd, Console& console) {
  std::string pending;
  char chunk[64];
  for (ssize_t count; (count = ::read(fd, chunk, sizeof chunk)) > 0;) {
    pending.append(chunk, static_cast<std::size_t>(count));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      console.line(pending.substr(0, end));
    }
  }
}

std::string firstRecordLine(int fd) {
  char record[64];
  const ssize_t count = ::read(fd, record, sizeof record);
  const std::string_view text(record, count > 0 ? static_cast<std::size_t>(count) : 0);
  return std::string(text.substr(0, text.find('\n')));
}

std::string firstLine(const std::string& text) {
  std::string line;
  line.append(text.substr(0, text.find('\n')));
  return line;
}
"""


class StreamReaderFiguresTest(unittest.TestCase):
    def test_stream_line_readers_by_hand_and_their_near_misses(self):
        tree = make_tree({
            'cmake/layers/layers.txt': TABLE,
            'app/feed.cpp': FEED_CPP,
            'platform/lines.cpp': FEED_CPP,
        })
        with tree as root:
            figures = figures_script.measure(root)
        self.assertEqual(figures.values['hand-written line splitters'], 4)
        self.assertEqual(figures.values['stream line readers by hand outside platform/'], 2)
        self.assertEqual(figures.places['stream line readers by hand outside platform/'],
                         ['app/feed.cpp:3 Feed::take', 'app/feed.cpp:10 relay'])


if __name__ == '__main__':
    unittest.main()
