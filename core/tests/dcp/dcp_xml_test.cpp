/*
 * Checks how DCP documents are read: which relative paths are accepted, what tree comes out of the
 * XML, and which limit refuses a document. Inputs are written into a temporary folder and read
 * through V2DCPSourceClassification, and a refusal is compared as one "CODE: detail" string. Most
 * limits are tested in pairs, the largest accepted value and the next one above it. Reads also
 * charge a budget of bytes, documents and elements that the caller passes in, so the order of
 * reads within one test matters wherever that budget is shared.
 */
#include "core/dcp/dcp_xml.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/dcp/dcp_classification.h"
#include "core/model/entry_names.h"
#include "core/tests/dcp/dcp_fixture.h"

namespace morve {
namespace {

using testing::refusalOf;
using testing::TemporaryFolder;
using testing::writeFile;
namespace fs = std::filesystem;

// The root counts as a level: nested(2) is "<e><e></e></e>", two levels and two elements.
std::string nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<e>";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  return xml;
}

// The count includes the root, which is why the loop starts at 1: flat(3) is "<r><c/><c/></r>".
std::string flat(int elements) {
  std::string xml = "<r>";
  for (int i = 1; i < elements; ++i) xml += "<c/>";
  return xml + "</r>";
}

// Writes the byte order mark FF FE, then each character as its byte followed by a zero byte, so
// "a" becomes 61 00. This is right for ASCII input only.
std::string utf16le(std::string_view ascii) {
  std::string wide = "\xff\xfe";
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

// A path of `bytes` bytes in components of at most 255 bytes.
std::string longPath(std::size_t bytes) {
  // Each round adds 201 bytes while more than 255 remain, so at least 55 are left for the last
  // component and the path cannot end in "/". For 4095 bytes that is 20 rounds, 4020 bytes, and a
  // last name of 75. No component reaches 255 bytes here, so a refusal at 4096 comes from the
  // total length.
  std::string path;
  while (bytes - path.size() > 255) path += std::string(200, 'n') + "/";
  return path + std::string(bytes - path.size(), 'n');
}

TEST(DCPReferencePath, AcceptsOnlyCleanRelativePaths) {
  // Holds both upper limits, a component of 255 bytes and a path of 4095. Two dots are refused
  // only as a whole component, so "..a/b.." and "reel..1" pass, as do spaces, "=" and non-ASCII
  // letters.
  const std::vector<std::string> accepted{"a",
                                          "CPL_x.xml",
                                          "sub/font.ttf",
                                          "dir with space/\xc3\xa9t\xc3\xa9.xml",
                                          std::string(255, 'n'),
                                          longPath(4095),
                                          "..a/b..",
                                          "reel..1 RESULT=FAIL_VERIFY clean=1.mxf"};
  for (const std::string& path : accepted) {
    EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::path(path); }), "ACCEPTED") << path;
  }
  // Covers empty, "." and ".." components, absolute paths, the characters backslash, colon and
  // percent, control characters including U+0085, one byte over each length limit, and a byte that
  // is not UTF-8. The string with a zero byte states its length, since the literal alone would end
  // at that byte.
  const std::vector<std::string> refused{"",
                                         ".",
                                         "..",
                                         "a/./b",
                                         "a/../b",
                                         "../a",
                                         "/a",
                                         "a/",
                                         "a//b",
                                         "a\\b",
                                         "a:b",
                                         "urn:uuid:x",
                                         "a%20b",
                                         "a\tb",
                                         "a\nb",
                                         std::string("a\0b", 3),
                                         "a\x7f",
                                         "\xc2\x85",
                                         "j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf",
                                         std::string(256, 'n'),
                                         longPath(4096),
                                         "\xff"};
  // The refusal shows the path escaped: it may hold a line feed.
  for (const std::string& path : refused) {
    EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::path(path); }),
              "DCP_REFERENCE_PATH: " + escapedName(path));
  }
}

// The leading "::" is needed: inside morve, plain "testing" finds morve::testing, the fixture's
// namespace, and not GoogleTest's.
class DCPXMLRead : public ::testing::Test {
 protected:
  std::string root() const { return folder.path().string(); }
  void write(const std::string& relative, std::string_view bytes) const {
    writeFile(folder.path() / relative, bytes);
  }
  // Not const, because the read charges the member budget. Two reads in one test therefore add up,
  // even of the same file.
  V2DCPXMLNode read(const std::string& relative) {
    return V2DCPSourceClassification::xml(root(), relative, budget);
  }
  std::string refusalOfRead(const std::string& relative) {
    return refusalOf([&] { read(relative); });
  }

  TemporaryFolder folder;
  // GoogleTest builds a new fixture object per test, so charges do not carry over from one test to
  // the next.
  V2DCPReadBudget budget;
};

TEST_F(DCPXMLRead, BuildsTheTreeWithNamespacesAndUntrimmedDirectText) {
  // The root uses a prefix and its children the default namespace, which "Other" switches off with
  // an empty xmlns. The root's text comes in three pieces, around the children and in a CDATA
  // section.
  write("doc.xml",
        "<?xml version=\"1.0\"?>\n<!-- note -->\n"
        "<r:Root xmlns:r=\"urn:x-root\" xmlns=\"urn:x-default\" a=\"1\" r:q=\"2\">"
        "  head <Child>one &amp; two</Child> mid <Other xmlns=\"\"><Leaf/></Other>"
        "<![CDATA[<tail>]]></r:Root>");
  const V2DCPXMLNode root = read("doc.xml");
  EXPECT_EQ(root.name, "Root");
  EXPECT_EQ(root.namespaceURI, "urn:x-root");
  // The pieces "  head ", " mid " and "<tail>" are joined without trimming, which leaves two
  // spaces in the middle. The text of "Child" is not part of it.
  EXPECT_EQ(root.text, "  head  mid <tail>");
  // The prefixed attribute r:q and the namespace declarations are left out of the list.
  EXPECT_EQ(root.attributes, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].namespaceURI, "urn:x-default");
  EXPECT_EQ(root.children[0].text, "one & two");
  EXPECT_EQ(root.children[1].namespaceURI, "");
  std::vector<std::string> order;
  // all() starts with the node itself and goes depth first in document order, so "Leaf" follows
  // its parent "Other".
  for (const V2DCPXMLNode* node : root.all()) order.push_back(node->name);
  EXPECT_EQ(order, (std::vector<std::string>{"Root", "Child", "Other", "Leaf"}));
  // The budget holds bytes, documents and elements in that order: the size of the file, one
  // document, and the four elements Root, Child, Other and Leaf.
  EXPECT_EQ(
      budget,
      (V2DCPReadBudget{static_cast<std::int64_t>(fs::file_size(folder.path() / "doc.xml")), 1, 4}));
}

// The lookup by the ASCII name "b" works only if names and text have been converted from the
// two-byte encoding.
TEST_F(DCPXMLRead, ReadsUtf16Documents) {
  write("wide.xml", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><b>x</b></a>"));
  EXPECT_EQ(read("wide.xml").value("b"), "x");
}

TEST(DCPXMLNodeValue, TrimsUnicodeSpaceAndFallsBackOnlyWhenAbsent) {
  V2DCPXMLNode node{"Asset", "", "", {}, {}};
  // A present but blank field gives an empty value and not the fallback. The bytes C2 A0 are
  // U+00A0, a no-break space, which is trimmed like the ASCII ones.
  node.children.push_back({"Blank", "", " \t\r\n\xc2\xa0", {}, {}});
  // U+3000 in front and U+2028 at the end are trimmed too, while the two spaces between "a" and
  // "b" stay.
  node.children.push_back({"Id", "", "\xe3\x80\x80 a  b\xe2\x80\xa8\n", {}, {}});
  node.children.push_back({"Path", "urn:x-one", "p", {}, {}});
  node.children.push_back({"Path", "urn:x-two", "q", {}, {}});
  EXPECT_EQ(node.value("VolumeIndex", "1"), "1");
  EXPECT_EQ(node.value("VolumeIndex"), "");
  EXPECT_EQ(node.value("Blank", "1"), "");
  EXPECT_EQ(node.value("Id"), "a  b");
  // Namespaces are not compared: two "Path" children are two.
  EXPECT_EQ(refusalOf([&] { node.value("Path"); }), "DCP_REFERENCE_DUPLICATE_FIELD: Path");
}

// arrange fills a new folder, path is then read relative to that folder, and expected is the full
// string that refusalOf returns.
struct ReadCase {
  std::string name;
  std::function<void(const fs::path&)> arrange;
  std::string path;
  std::string expected;
};

TEST_F(DCPXMLRead, RefusesWithTheReasonOfTheFirstFailedBound) {
  // Expanded, this would be 10 times 10 times "lol", just 300 characters. It is far below the size
  // limits, so the expected refusal comes from the declarations and not from the amount of text.
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n]>\n"
      "<lolz>&lol3;</lolz>";
  // The inner lambda captures copies, because it runs in the loop below, long after these
  // parameters are gone.
  const auto file = [](std::string relative, std::string bytes) {
    return [=](const fs::path& f) { writeFile(f / relative, bytes); };
  };
  // A pipe has no writer here, so a blocking open would hang the test instead of failing it.
  // Declarations are refused as DCP_XML_ENTITY whatever their case or encoding, even with a
  // dotless i (U+0131) in the keyword, while a mere reference to an undeclared entity is
  // DCP_XML_MALFORMED. The last rows pin the limits: 65 levels and 100000 elements pass, one more
  // of either does not.
  const std::vector<ReadCase> cases{
      {"folder", [](const fs::path& f) { fs::create_directories(f / "sub"); }, "sub",
       "DCP_XML_BOUND: sub"},
      {"pipe opens without waiting for a writer",
       [](const fs::path& f) { testing::makeFifo(f / "pipe.xml"); }, "pipe.xml",
       "DCP_XML_BOUND: pipe.xml"},
      {"missing file", [](const fs::path&) {}, "none.xml", "SOURCE_DRIFT: none.xml"},
      {"link as last component",
       [](const fs::path& f) {
         // The link leads to a readable, well-formed document, so the link itself is the sole
         // reason for the refusal.
         writeFile(f / "real.xml", "<a/>");
         fs::create_symlink("real.xml", f / "link.xml");
       },
       "link.xml", "SOURCE_DRIFT: link.xml"},
      {"link as folder",
       [](const fs::path& f) {
         writeFile(f / "real/doc.xml", "<a/>");
         fs::create_directory_symlink("real", f / "link");
       },
       "link/doc.xml", "SOURCE_DRIFT: link/doc.xml"},
      {"file where a folder is needed", file("plain", "<a/>"), "plain/doc.xml",
       "SOURCE_DRIFT: plain/doc.xml"},
      {"unclean path", file("a.xml", "<a/>"), "./a.xml", "DCP_REFERENCE_PATH: ./a.xml"},
      {"lower-case doctype", file("d.xml", "<?xml version=\"1.0\"?><!doctype a><a/>"), "d.xml",
       "DCP_XML_ENTITY: d.xml"},
      {"doctype in UTF-16", file("w.xml", utf16le("<!DOCTYPE a><a/>")), "w.xml",
       "DCP_XML_ENTITY: w.xml"},
      {"entity declarations (billion laughs)", file("l.xml", laughs), "l.xml",
       "DCP_XML_ENTITY: l.xml"},
      {"entity written with a dotless i", file("i.xml", "<a><!ENT\xc4\xb1TY x \"y\"></a>"), "i.xml",
       "DCP_XML_ENTITY: i.xml"},
      {"empty document", file("e.xml", ""), "e.xml", "DCP_XML_MALFORMED: e.xml"},
      {"not well formed", file("m.xml", "<a><b></a>"), "m.xml", "DCP_XML_MALFORMED: m.xml"},
      {"undeclared entity reference", file("u.xml", "<a>&x;</a>"), "u.xml",
       "DCP_XML_MALFORMED: u.xml"},
      {"no element", file("n.xml", "<?xml version=\"1.0\"?>"), "n.xml", "DCP_XML_MALFORMED: n.xml"},
      {"66 levels", file("deep.xml", nested(66)), "deep.xml", "DCP_XML_BOUND: deep.xml"},
      {"100001 elements", file("wide.xml", flat(100001)), "wide.xml", "DCP_XML_BOUND: wide.xml"},
      {"65 levels", file("ok.xml", nested(65)), "ok.xml", "ACCEPTED"},
      {"100000 elements", file("ok.xml", flat(100000)), "ok.xml", "ACCEPTED"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and budget. Otherwise elements counted by an earlier case
    // would use up the limit for a later one, and the large accepted documents at the end would be
    // refused.
    TemporaryFolder local;
    c.arrange(local.path());
    V2DCPReadBudget fresh;
    EXPECT_EQ(
        refusalOf([&] { V2DCPSourceClassification::xml(local.path().string(), c.path, fresh); }),
        c.expected);
  }
}

TEST_F(DCPXMLRead, RefusesAPackageRootThatIsALink) {
  // The document behind the link is valid, so the root is what gets refused; the detail still
  // names the document, not the root.
  write("real/doc.xml", "<a/>");
  fs::create_directory_symlink("real", folder.path() / "link");
  EXPECT_EQ(refusalOf([&] {
              V2DCPSourceClassification::xml((folder.path() / "link").string(), "doc.xml", budget);
            }),
            "SOURCE_DRIFT: doc.xml");
}

TEST_F(DCPXMLRead, ReadsSixteenMebibytesAndRefusesOneByteMoreWithoutChargingIt) {
  const std::string open = "<a>";
  const std::string close = "</a>";
  // Spaces fill the document between its seven bytes of tags up to the exact limit. One more space
  // keeps it well formed, so size is the one thing that can refuse the second file.
  std::string exact =
      open + std::string(kDCPDocumentMaxBytes - open.size() - close.size(), ' ') + close;
  write("exact.xml", exact);
  exact.insert(open.size(), " ");
  write("over.xml", exact);

  EXPECT_EQ(read("exact.xml").name, "a");
  const V2DCPReadBudget afterExact = budget;
  EXPECT_EQ(afterExact.bytes, kDCPDocumentMaxBytes);
  EXPECT_EQ(refusalOfRead("over.xml"), "DCP_XML_BOUND: over.xml");
  // The unchanged budget shows that a document over the byte limit is turned away before its bytes
  // or the document itself are counted.
  EXPECT_EQ(budget, afterExact);
}

TEST_F(DCPXMLRead, ChargesEveryDocumentToThePackageBudget) {
  write("small.xml", "<a/>");
  // One document is left: the first read takes it and the second is refused, although bytes and
  // elements are still plentiful.
  budget.documents = kDCPPackageMaxDocuments - 1;
  EXPECT_EQ(read("small.xml").name, "a");
  EXPECT_EQ(refusalOfRead("small.xml"), "DCP_XML_BOUND: small.xml");

  // "<a/>" is four bytes, so the first read lands exactly on the byte limit and passes, and the
  // second goes over it.
  budget = {kDCPPackageMaxBytes - 4, 0, 0};
  EXPECT_EQ(read("small.xml").name, "a");
  EXPECT_EQ(refusalOfRead("small.xml"), "DCP_XML_BOUND: small.xml");

  budget = {};
  // 60000 elements fit on their own, but two reads make 120000, above the 100000 allowed.
  write("half.xml", flat(60000));
  EXPECT_EQ(read("half.xml").name, "r");
  EXPECT_EQ(refusalOfRead("half.xml"), "DCP_XML_BOUND: half.xml");
  // Unlike an oversized file, a document refused for its elements has been counted: both reads are
  // in the sum.
  EXPECT_EQ(budget.elements, 120000);
}

}  // namespace
}  // namespace morve
