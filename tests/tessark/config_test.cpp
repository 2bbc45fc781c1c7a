/*
 * Tests parseConfig on well-formed pipelines, on malformed shapes and repeated keys, and on
 * hostile documents. The hostile cases are self-holding aliases, alias blow-ups, alias nesting
 * deeper than 1000, and NUL bytes; each refusal must carry a message naming its cause. It also
 * tests the path helpers cleanPath, joinPath, dirOf and absPath on fixed inputs. laughs and
 * aliasChain generate alias-heavy YAML that is small as text but vast or deep once expanded.
 */
#include "tessark/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ulmar::tessark {
namespace {

TEST(ParseConfig, NodesInFileOrder) {
  // Unknown keys at both levels are ignored. The name 17 is read as text, a null binary becomes an
  // empty string, and null flags give no flags.
  auto c = parseConfig(R"(
nodes:
  - name: camera
    binary: hollin
    flags:
      camera-id: 0
      extra: [a, b]
  - name: motion
    binary: drumet
    other: ignored
  - name: 17
    binary: ~
    flags: ~
unknown: {x: 1}
)");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Nodes.size(), 3u);
  EXPECT_EQ(c->Nodes[0].Name, "camera");
  EXPECT_EQ(c->Nodes[0].Binary, "hollin");
  // buildArgs turns each flag into --key=value and joins a list's items with commas.
  EXPECT_EQ(buildArgs(c->Nodes[0].Flags), (std::vector<std::string>{"--camera-id=0", "--extra=a,b"}));
  EXPECT_EQ(c->Nodes[1].Binary, "drumet");
  EXPECT_TRUE(c->Nodes[1].Flags.empty());
  EXPECT_EQ(c->Nodes[2].Name, "17");
  EXPECT_EQ(c->Nodes[2].Binary, "");
}

TEST(ParseConfig, EmptyFilesHaveNoNodes) {
  // Empty text, a comment alone, a null or empty nodes, no nodes key, and a bare document marker
  // all give zero nodes.
  for (const char* text : {"", "# nothing\n", "nodes:\n", "nodes: []\n", "other: 1\n", "---\n"}) {
    auto c = parseConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(c->Nodes.empty()) << text;
  }
}

TEST(ParseConfig, RefusesBadShapesAndRepeatedKeys) {
  // flags must be a mapping, nodes a sequence of mappings, and name and binary plain scalars.
  // Repeated keys are refused at any depth, even under ignored keys such as "other". Complex keys,
  // unterminated flow text and bad indentation are refused too.
  const char* bad[] = {
      "nodes: [{name: a, binary: b, flags: [x, y]}]",
      "nodes: [{name: a, binary: b, flags: x}]",
      "nodes: {name: a}",
      "nodes: text",
      "nodes: [text]",
      "nodes: [{name: [a], binary: b}]",
      "nodes: [{name: a, binary: {x: 1}}]",
      "- a\n- b\n",
      "just text",
      "nodes: [{name: a, binary: b, flags: {x: 1, x: 2}}]",
      "nodes: [{name: a, name: b, binary: c}]",
      "nodes: []\nnodes: []\n",
      "nodes: [{name: a, binary: b, flags: {k: {y: 1, y: 2}}}]",
      "nodes: [{name: a, binary: b, flags: {k: [{z: 1, z: 1}]}}]",
      "other: {q: 1, q: 2}\nnodes: [{name: a, binary: b}]",
      "nodes: [{name: a, binary: b, flags: {~: 1, '': 2}}]",
      "nodes: [{name: a, binary: b, flags: {? [x] : 1}}]",
      "nodes: [{name: a, binary: b",
      "nodes:\n  - name: a\n   binary: b\n",
  };
  for (const char* text : bad) {
    auto c = parseConfig(text);
    EXPECT_FALSE(c) << text;
    // Every refusal must carry a non-empty message.
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
    }
  }
}

// Aliases that make a few hundred bytes stand for an endless or vast document.
std::string laughs(const std::string& leaf, int width, int levels, const std::string& use) {
  // Level 0 holds leaf, and each level i is a list of width aliases to level i-1. The text grows
  // linearly while the expansion is width^levels leaves: width 10 and 9 levels give 10^9 copies.
  std::string out = "l0: &l0 " + leaf + "\n";
  for (int i = 1; i <= levels; ++i) {
    out += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < width; ++j) {
      out += j ? ", *l" : "*l";
      out += std::to_string(i - 1);
    }
    out += "]\n";
  }
  out += use;
  out += '\n';
  return out;
}

std::string aliasChain(int links) {
  // Each c_i is a one-item list aliasing c_(i-1), so 1100 links nest 1100 deep on expansion while
  // the text nests only one level.
  std::string out = "c0: &c0 x\n";
  for (int i = 1; i <= links; ++i)
    out += fmt::format("c{}: &c{} [*c{}]\n", i, i, i - 1);
  out += "nodes: [{name: a, binary: a}]\n";
  return out;
}

// what names the case in failure output; error is a piece that the refusal's message must contain.
struct Hostile {
  const char* what;
  std::string text;
  std::string error;
};

std::vector<Hostile> hostileFiles() {
  const std::string node = "nodes: [{name: a, binary: a}]";
  // Long texts: 4^6 = 4096 copies of a 4002-byte leaf, about 16 MB. Mappings: 8^8, about 16.8
  // million of them. The raw-NUL cases build the string with an explicit length so the NUL byte
  // and the text after it are kept.
  return {
      {"sequence holding itself", "junk: &a [*a]\n" + node, "line 1: an alias refers to a node that contains it"},
      {"mapping holding itself", "nodes: [{name: a, binary: a, flags: &f {k: *f}}]",
       "line 1: an alias refers to a node that contains it"},
      {"cycle through two nodes", "junk: &a [{k: &b [*a, *b]}]\n" + node,
       "line 1: an alias refers to a node that contains it"},
      {"cycle as a key's value far down", "junk: &a {x: [[[{y: *a}]]]}\n" + node,
       "line 1: an alias refers to a node that contains it"},
      {"billion laughs", laughs("[x, x, x, x, x, x, x, x, x, x]", 10, 9, node),
       "line 1: aliases expand the document beyond"},
      {"billion laughs in flags", laughs("lol", 10, 9, "nodes: [{name: a, binary: a, flags: {k: *l9}}]"),
       "line 1: aliases expand the document beyond"},
      {"laughs of long texts", laughs('"' + std::string(4000, 'x') + '"', 4, 6, node),
       "line 1: aliases expand the document beyond"},
      {"laughs of mappings", laughs("{a: 1, b: 2, c: 3}", 8, 8, node), "line 1: aliases expand the document beyond"},
      {"alias chain deeper than text nests", aliasChain(1100), "nested deeper than 1000 levels"},
      {"NUL in a flags value", "nodes: [{name: a, binary: a, flags: {pass: \"secret\\0tail\"}}]",
       "line 1: a flags value holds a NUL byte"},
      {"NUL in a list element", "nodes: [{name: a, binary: a, flags: {l: [x, \"y\\0\"]}}]",
       "line 1: a flags value holds a NUL byte"},
      {"NUL in a nested flags key", "nodes:\n  - name: a\n    binary: a\n    flags: {m: {\"k\\0\": 1}}\n",
       "line 4: a flags key holds a NUL byte"},
      {"NUL in a flags key", "nodes: [{name: a, binary: a, flags: {\"pa\\0ss\": x}}]",
       "line 1: a flags key holds a NUL byte"},
      {"NUL in the binary", "nodes: [{name: a, binary: \"a\\0/../b\"}]", "line 1: binary holds a NUL byte"},
      {"NUL in the name", "nodes: [{name: \"a\\0b\", binary: a}]", "line 1: name holds a NUL byte"},
      {"raw NUL byte in the file", std::string("nodes: [{name: a, binary: a, flags: {pass: secret\0tail}}]", 56),
       "line 1: NUL byte in the file"},
      {"raw NUL byte on a later line", std::string("# x\n\0", 5) + node, "line 2: NUL byte in the file"},
  };
}

TEST(ParseConfig, RefusesHostileDocuments) {
  for (const auto& h : hostileFiles()) {
    auto c = parseConfig(h.text);
    // ASSERT stops the case here, so error() is read only on a refused document.
    ASSERT_FALSE(c) << h.what;
    // The message is matched as a substring, so the number after "beyond" is not fixed by the
    // test.
    EXPECT_NE(c.error().message().find(h.error), std::string::npos) << h.what << ": " << c.error().message();
  }
}

TEST(ParseConfig, AliasesWithinBoundsAreRead) {
  // Shared flags and a document that aliases expand to many times its text, within the bound.
  std::string text = laughs("x", 10, 4, "") +
                     "base: &base {listen: \":9000\", verbose: true}\n"
                     "nodes:\n"
                     "  - {name: a, binary: a, flags: *base}\n"
                     "  - {name: b, binary: b, flags: {list: *l1, deep: [[*l0]]}}\n";
  auto c = parseConfig(text);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Nodes.size(), 2u);
  // verbose: true becomes the bare --verbose.
  EXPECT_EQ(buildArgs(c->Nodes[0].Flags), (std::vector<std::string>{"--listen=:9000", "--verbose"}));
  // [[*l0]] expands to [[x]]: the outer list is joined with commas and the inner one is shown in
  // brackets.
  EXPECT_EQ(buildArgs(c->Nodes[1].Flags),
            (std::vector<std::string>{"--list=x,x,x,x,x,x,x,x,x,x", "--deep=[x]"}));
}

TEST(ParseConfig, DeepTextWithoutAliasesIsRead) {
  // As deep as the YAML reader nests text: within the walk's depth.
  const int depth = 400;
  // 400 nested empty lists, with no aliases.
  std::string text = "junk: " + std::string(depth, '[') + std::string(depth, ']') + "\nnodes: [{name: a, binary: a}]\n";
  auto c = parseConfig(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Nodes.size(), 1u);
}

TEST(ParseConfig, LargeDocumentWithoutAliasesIsRead) {
  // More than the aliases' allowance: text without aliases is never refused.
  std::string text = "junk: [";
  // 600000 items, about 1.2 MB of text, pass because no alias is used.
  for (int i = 0; i < 600000; ++i) text += i ? ",1" : "1";
  text += "]\nnodes: [{name: a, binary: a}]\n";
  auto c = parseConfig(text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Nodes.size(), 1u);
}

TEST(ParseConfig, RepeatedKeyNamesItsLine) {
  auto c = parseConfig("nodes:\n  - name: a\n    binary: b\n    flags:\n      x: 1\n      x: 2\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "line 6: mapping key \"x\" already defined");
}

TEST(ParseConfig, SameNamesAndBinariesAcrossEntriesPass) {
  // Repeated names and binaries, and an empty entry, all pass parsing.
  auto c = parseConfig("nodes: [{name: a, binary: b}, {name: a, binary: b}, {}]");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Nodes.size(), 3u);
}

TEST(Paths, Clean) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"a/../b", "b"},     {"../a", "../a"},    {"/../a", "/a"},
      {"a/b/../..", "."}, {"a/../../b", "../b"}, {"/srv/pipe/./x/..", "/srv/pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, JoinTakesLaterPartsAsRelative) {
  EXPECT_EQ(joinPath("/srv/pipe", "camera"), "/srv/pipe/camera");
  EXPECT_EQ(joinPath("/srv/pipe/camera", "camera"), "/srv/pipe/camera/camera");
  // A later absolute part is joined under the first; the result is cleaned, so "../up" climbs out
  // of pipe.
  EXPECT_EQ(joinPath("/srv/pipe", "/abs"), "/srv/pipe/abs");
  EXPECT_EQ(joinPath("/srv/pipe", "tools/x"), "/srv/pipe/tools/x");
  EXPECT_EQ(joinPath("/srv/pipe", "../up"), "/srv/up");
  EXPECT_EQ(joinPath("/srv/pipe", ""), "/srv/pipe");
}

TEST(Paths, DirAndAbs) {
  EXPECT_EQ(dirOf("/srv/pipe/pipeline.yaml"), "/srv/pipe");
  // A file at the root gives "/", and a name with no slash gives ".".
  EXPECT_EQ(dirOf("/pipeline.yaml"), "/");
  EXPECT_EQ(dirOf("pipeline.yaml"), ".");
  auto a = absPath("/x/../y/./p.yaml");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "/y/p.yaml");
  // A relative path resolves against the current folder, so only the result's shape is checked.
  auto r = absPath("sub/../p.yaml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), '/');
  EXPECT_TRUE(r->ends_with("/p.yaml"));
  EXPECT_EQ(r->find("/sub"), std::string::npos);
}

}  // namespace
}  // namespace ulmar::tessark
