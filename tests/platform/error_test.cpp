/*
 * Tests for Error. wrapf builds a message from free text and keeps the wrapped error as a cause,
 * which is() finds through any depth; errorf builds text only. Error::joined combines several
 * errors, one message per line, with each part still findable. is() compares identity rather than
 * message text, and Result carries either a value or an Error made with fail.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ulmar {
namespace {

// Two errors with the same text; the tests rely on is() telling them apart.
const Error ErrSentinel{"sentinel"};
const Error ErrOther{"sentinel"};  // same text, another identity

TEST(Error, CauseSurvivesManyWraps) {
  Error e = ErrSentinel;
  // Each pass wraps the previous error and prints it into the new text. The message gains one
  // prefix per level, and the cause chain ends 51 errors deep.
  for (int i = 0; i < 50; ++i) e = wrapf(e, "level {}: {}", i, e);
  EXPECT_TRUE(e.is(ErrSentinel));
  EXPECT_TRUE(is(e, ErrSentinel));
  EXPECT_FALSE(e.is(ErrOther));
  EXPECT_TRUE(e.message().starts_with("level 49: level 48: "));
  EXPECT_TRUE(e.message().ends_with("level 0: sentinel"));
}

TEST(Error, WrappingTextIsFreeAndCauseKept) {
  Error e = wrapf(ErrSentinel, "dial {}: {}", "127.0.0.1:8081", ErrSentinel);
  EXPECT_EQ(e.message(), "dial 127.0.0.1:8081: sentinel");
  EXPECT_EQ(fmt::format("{}", e), "dial 127.0.0.1:8081: sentinel");
  EXPECT_TRUE(e.is(ErrSentinel));
  // Wrapping works one way: the sentinel does not contain its wrapper.
  EXPECT_FALSE(ErrSentinel.is(e));
}

TEST(Error, ErrorfHasNoCause) {
  Error e = errorf("frame {}: {}", 3, ErrSentinel);
  EXPECT_EQ(e.message(), "frame 3: sentinel");
  EXPECT_FALSE(e.is(ErrSentinel));
  // An error made by errorf still matches itself.
  EXPECT_TRUE(e.is(e));
}

TEST(Error, JoinedOneLinePerPartEachRecognisable) {
  Error a = wrapf(ErrSentinel, "frame {}: {}", 0, ErrSentinel);
  Error b = errorf("frame 2: bad size");
  Error c = wrapf(ErrOther, "frame {}: {}", 5, ErrOther);
  // Joined errors are searched part by part, so b, which has no cause, is found by its own
  // identity; wrapping the join keeps every part findable.
  Error j = Error::joined({a, b, c});
  EXPECT_EQ(j.message(), "frame 0: sentinel\nframe 2: bad size\nframe 5: sentinel");
  EXPECT_TRUE(j.is(ErrSentinel));
  EXPECT_TRUE(j.is(ErrOther));
  EXPECT_TRUE(j.is(b));
  Error w = wrapf(j, "decrypt: {}", j);
  EXPECT_TRUE(w.is(ErrOther));
  EXPECT_TRUE(w.is(b));
  // Joining a single error gives its message unchanged, with no added newline.
  EXPECT_EQ(Error::joined({a}).message(), a.message());
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail(wrapf(ErrSentinel, "step: {}", ErrSentinel));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSentinel));
  Result<> v = fail(ErrOther);
  EXPECT_FALSE(v.has_value());
}

// errnoText lower-cases the system message, except for the leading acronym in the EDOTDOT text.
TEST(Error, ErrnoTextLowerCasesAllButAnAcronym) {
  struct Case {
    int err;
    const char* text;
  };
  for (const Case& c : {Case{ENOENT, "no such file or directory"}, {ECONNREFUSED, "connection refused"},
                        {EIO, "input/output error"}, {EDOTDOT, "RFS specific error"}})
    EXPECT_EQ(errnoText(c.err), c.text) << c.err;
}

}  // namespace
}  // namespace ulmar
