// Error value: full text, code lookup through wrapping, stacks.
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace itemgate {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.FullText(), "");
  EXPECT_EQ(e.GetCode().number, -1);
}

TEST(Error, FullTextAndCodeThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    std::string full;
    int code;
  };
  const Error db =
      Error::WithCode(codes::kDbOperationError, "SELECT 1: mssql: boom");
  const Case cases[] = {
      {"plain", Error::New("Productid is 0"), "Productid is 0", -1},
      {"code message when text empty", Error::WithCode(codes::kNotFound, ""),
       "Not Found", 65},
      {"wrapped keeps inner code", Error::Wrap(db, "outer"),
       "outer: SELECT 1: mssql: boom", 52},
      {"own code wins",
       Error::WrapCode(db, codes::kInternalPanic, "exception recovered"),
       "exception recovered: SELECT 1: mssql: boom", 68},
      {"two levels", Error::Wrap(Error::Wrap(Error::New("c"), "b"), "a"),
       "a: b: c", -1},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.FullText(), c.full) << c.name;
    EXPECT_EQ(c.err.GetCode().number, c.code) << c.name;
  }
}

TEST(Error, StackIsFoundThroughWrapping) {
  Error inner = Error::New("x").WithStack("frame 1");
  EXPECT_EQ(Error::Wrap(inner, "y").Stack(), "frame 1");
  EXPECT_EQ(Error::New("z").Stack(), "");
}

TEST(Error, PayloadIsTypedAndFoundThroughWrapping) {
  struct Reason {
    int kind;
  };
  struct Other {};
  const Error inner = Error::New("link lost").WithPayload(Reason{7});
  const Error outer = Error::Wrap(inner, "SELECT 1").WithStack("frame");
  ASSERT_NE(outer.Payload<Reason>(), nullptr);
  EXPECT_EQ(outer.Payload<Reason>()->kind, 7);
  EXPECT_EQ(outer.Payload<Other>(), nullptr);
  EXPECT_EQ(outer.FullText(), "SELECT 1: link lost");
  // The outer payload of the same type is found first.
  EXPECT_EQ(outer.WithPayload(Reason{1}).Payload<Reason>()->kind, 1);
  EXPECT_EQ(Error().WithPayload(Reason{1}).Payload<Reason>(), nullptr);
  EXPECT_EQ(Error::New("plain").Payload<Reason>(), nullptr);
}

}  // namespace
}  // namespace itemgate
