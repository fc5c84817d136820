#include "base/error.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(Error, WrappingKeepsTheServerAnswerFindable) {
    const Error api(APIError{401, "chave inválida"});
    EXPECT_EQ(api.text(), "chave inválida (HTTP 401)");

    const Error outer = Error::wrap("falhou: ", Error::wrap("não foi possível salvar: ", api));
    EXPECT_EQ(outer.text(), "falhou: não foi possível salvar: chave inválida (HTTP 401)");
    ASSERT_NE(outer.api(), nullptr);
    EXPECT_EQ(outer.api()->Status, 401);
    EXPECT_EQ(outer.api()->Msg, "chave inválida");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->cause()->text(), api.text());

    EXPECT_EQ(Error("sem rede").api(), nullptr);
}

TEST(Error, ReasonPhrases) {
    EXPECT_EQ(reasonPhrase(401), "Unauthorized");
    EXPECT_EQ(reasonPhrase(422), "Unprocessable Entity");
    EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
    EXPECT_EQ(reasonPhrase(599), "");
    EXPECT_EQ(Error(APIError{401, std::string(reasonPhrase(401))}).text(), "Unauthorized (HTTP 401)");
}

}  // namespace
}  // namespace tessaly
