#include <gtest/gtest.h>

#include "core/http/binding.h"

namespace itemgate::http {
namespace {

TEST(Binding, BodyReadErrorCarriesCode50) {
  Error e = BodyReadError("request body too large");
  EXPECT_EQ(e.FullText(), "Read from request Body failed: request body too large");
  EXPECT_EQ(e.GetCode().number, 50);
}

}  // namespace
}  // namespace itemgate::http
