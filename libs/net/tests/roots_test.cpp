/*
 * Loads the built-in PEM text into a new client TLS context and checks that its root count and the
 * shared set's match `builtin_root_count()`.
 */
#include "hv/net/roots.hpp"

#include <gtest/gtest.h>

namespace hv::net {
namespace {

TEST(Roots, TheBuiltInSetIsDebiansPackage) {
    EXPECT_GT(builtin_root_count(), 100u);
    auto context = crypto::TlsContext::client(builtin_roots_pem());
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_EQ(context->root_count(), builtin_root_count());
    EXPECT_EQ(builtin_roots().root_count(), builtin_root_count());
}

}  // namespace
}  // namespace hv::net
