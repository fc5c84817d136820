#include "base/error.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(Error, WrappingKeepsTheServerAnswerFindable) {
    const Error api(APIError{401, "chave inválida"});
    EXPECT_EQ(api.Text(), "chave inválida (HTTP 401)");

    const Error outer = Error::Wrap("falhou: ", Error::Wrap("não foi possível salvar: ", api));
    EXPECT_EQ(outer.Text(), "falhou: não foi possível salvar: chave inválida (HTTP 401)");
    ASSERT_NE(outer.API(), nullptr);
    EXPECT_EQ(outer.API()->Status, 401);
    EXPECT_EQ(outer.API()->Msg, "chave inválida");
    ASSERT_NE(outer.Cause(), nullptr);
    EXPECT_EQ(outer.Cause()->Cause()->Text(), api.Text());

    EXPECT_EQ(Error("sem rede").API(), nullptr);
}

TEST(Error, KindIsTheFirstOneNamedDownTheChain) {
    const Error timeout("tempo esgotado", FailureKind::Timeout);
    EXPECT_EQ(Error("sem rede").Kind(), FailureKind::Other);
    EXPECT_EQ(Error(APIError{503, "x"}).Kind(), FailureKind::Other);
    EXPECT_EQ(timeout.Kind(), FailureKind::Timeout);
    EXPECT_EQ(Error::Wrap("a: ", Error::Wrap("b: ", timeout)).Kind(), FailureKind::Timeout);
    EXPECT_EQ(Error::Wrap("a: ", Error("b", FailureKind::BadAnswer)).Text(), "a: b");
    EXPECT_EQ(Fail("x", FailureKind::TLS).error().Kind(), FailureKind::TLS);
}

}  // namespace
}  // namespace tessaly
