// Edge cases of NetError, err and extend_err.
#include "fennimar_utils/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace fennimar_utils {
namespace {

// fail_here must stay on the very next line. Anything put between the two, even a comment, makes
// the line check below fail.
constexpr unsigned kFailLine = __LINE__ + 1;
Result<int> fail_here() { return err("boom"); }

TEST(ErrorTest, ErrRecordsTheCallSiteEveryTime) {
    const auto a = fail_here();
    const auto b = fail_here();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code, NetErrorCode::General);
    EXPECT_EQ(a.error().message, "boom");
    ASSERT_TRUE(a.error().file && a.error().line && a.error().column);
    EXPECT_NE(a.error().file->find("error_test.cpp"), std::string::npos);
    EXPECT_EQ(*a.error().line, kFailLine);
    // Both errors come from the same line inside fail_here, so the differing lines of the two
    // calls here must not show.
    EXPECT_EQ(a.error(), b.error());
}

TEST(ErrorTest, ConvertedIoErrorExtendsOutermostFirst) {
    const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
    const NetError io = NetError::from_io(ec);
    EXPECT_EQ(io.message, ec.message());
    EXPECT_EQ(io.code, NetErrorCode::General);
    // A converted system error has no call site to report, so all three location fields stay
    // empty.
    EXPECT_FALSE(io.file || io.line || io.column);
    const NetError twice = extend_err(extend_err(io, "first"), "second");
    // Each call adds its context at the front, so the last one added is read first.
    EXPECT_EQ(twice.message, "second || first || " + ec.message());
    EXPECT_FALSE(twice.file);
}

TEST(ErrorTest, ExtendKeepsCodeAndLocation) {
    const auto e = fail_here();
    const NetError x = extend_err(e.error(), "ctx");
    EXPECT_EQ(x.message, "ctx || boom");
    // The location still points to where the error arose, not to where context was added.
    EXPECT_EQ(x.file, e.error().file);
    EXPECT_EQ(x.line, e.error().line);
    EXPECT_EQ(x.column, e.error().column);
    EXPECT_EQ(x.code, NetErrorCode::General);
}

TEST(ErrorTest, ExtendWithoutMessageGivesTheContextAlone) {
    EXPECT_EQ(extend_err(NetError{}, "ctx").message, "ctx");
}

TEST(ErrorTest, EmptyMessageIsPresent) {
    const Result<void> e = err("");
    // An empty string is a message, unlike the absent one in the test above, so the separator
    // stays.
    ASSERT_TRUE(e.error().message);
    EXPECT_EQ(e.error().to_string(), "|| CODE: General || Message: `` ||");
    EXPECT_EQ(extend_err(e.error(), "ctx").message, "ctx || ");
}

TEST(ErrorTest, ExtendingSuccessPassesTheValue) {
    const Result<int> ok = 42;
    // This form takes a whole Result and adds context only if it holds an error.
    const Result<int> r = extend_err(ok, "ctx");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
}

TEST(ErrorTest, DisplayTexts) {
    EXPECT_EQ(NetError{}.to_string(), "|| CODE: General || Message: `<no message>` ||");
    EXPECT_EQ(NetError::from_text("a `b` || c").to_string(), "|| CODE: General || Message: `a `b` || c` ||");
    EXPECT_EQ(to_string(NetErrorCode::Critical), "Critical");
    EXPECT_EQ(to_string(NetErrorCode::ShouldRetry), "ShouldRetry");
    EXPECT_EQ(NetError::from_text("x").debug_string(),
              "NetError { code: General, message: Some(\"x\"), file: None, line: None, column: None }");
}

Result<int> try_chain(Result<int> in) {
    // FU_TRY leaves the function at once with the error, or else binds the value to v, so an input
    // of 1 gives 2.
    FU_TRY(int v, in);
    return v + 1;
}

TEST(ErrorTest, TryPropagatesTheErrorUnchanged) {
    EXPECT_EQ(*try_chain(1), 2);
    const auto e = try_chain(fail_here());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), fail_here().error());
}

}  // namespace
}  // namespace fennimar_utils
