#include "tessark/config.h"

#include <gtest/gtest.h>

namespace ulmar::tessark {
namespace {

TEST(ParseConfig, NodesInFileOrder) {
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
  EXPECT_EQ(buildArgs(c->Nodes[0].Flags), (std::vector<std::string>{"--camera-id=0", "--extra=a,b"}));
  EXPECT_EQ(c->Nodes[1].Binary, "drumet");
  EXPECT_TRUE(c->Nodes[1].Flags.empty());
  EXPECT_EQ(c->Nodes[2].Name, "17");
  EXPECT_EQ(c->Nodes[2].Binary, "");
}

TEST(ParseConfig, EmptyFilesHaveNoNodes) {
  for (const char* text : {"", "# nothing\n", "nodes:\n", "nodes: []\n", "other: 1\n", "---\n"}) {
    auto c = parseConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(c->Nodes.empty()) << text;
  }
}

TEST(ParseConfig, RefusesBadShapesAndRepeatedKeys) {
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
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
    }
  }
}

TEST(ParseConfig, RepeatedKeyNamesItsLine) {
  auto c = parseConfig("nodes:\n  - name: a\n    binary: b\n    flags:\n      x: 1\n      x: 2\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "line 6: mapping key \"x\" already defined");
}

TEST(ParseConfig, SameNamesAndBinariesAcrossEntriesPass) {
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
  EXPECT_EQ(joinPath("/srv/pipe", "/abs"), "/srv/pipe/abs");
  EXPECT_EQ(joinPath("/srv/pipe", "tools/x"), "/srv/pipe/tools/x");
  EXPECT_EQ(joinPath("/srv/pipe", "../up"), "/srv/up");
  EXPECT_EQ(joinPath("/srv/pipe", ""), "/srv/pipe");
}

TEST(Paths, DirAndAbs) {
  EXPECT_EQ(dirOf("/srv/pipe/pipeline.yaml"), "/srv/pipe");
  EXPECT_EQ(dirOf("/pipeline.yaml"), "/");
  EXPECT_EQ(dirOf("pipeline.yaml"), ".");
  auto a = absPath("/x/../y/./p.yaml");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "/y/p.yaml");
  auto r = absPath("sub/../p.yaml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), '/');
  EXPECT_TRUE(r->ends_with("/p.yaml"));
  EXPECT_EQ(r->find("/sub"), std::string::npos);
}

}  // namespace
}  // namespace ulmar::tessark
