// The kinds callers decide by, as contexts pile up in front of them.
#include <gtest/gtest.h>

#include "hv/client/errors.hpp"

namespace {

using namespace hv::client;
namespace proto = hv::proto;

// The kind travels with the error, not with its words: a context put in front keeps it, while an
// error that merely has the same text doesn't have it.
TEST(Errors, LoginRequiredIsSeenThroughContextsButNotInAMatchingText) {
    hv::Error e = login_required();
    e.context("기기 목록을 받지 못했습니다");
    EXPECT_TRUE(is_login_required(e));
    EXPECT_EQ(e.text(), "기기 목록을 받지 못했습니다: 로그인이 필요합니다.");
    EXPECT_FALSE(is_login_required(hv::Error("로그인이 필요합니다.")));
}

// The second argument tells whether the credential was a password. It changes the outcome for
// Unauthorized, while a version mismatch reads the same either way.
TEST(Errors, UnauthorizedDependsOnTheCredentialAndNothingElseDoes) {
    EXPECT_EQ(rejection_error(proto::RejectReason::Unauthorized, true).text(), "비밀번호가 틀렸습니다.");
    EXPECT_FALSE(is_login_required(rejection_error(proto::RejectReason::Unauthorized, true)));
    EXPECT_TRUE(is_login_required(rejection_error(proto::RejectReason::Unauthorized, false)));
    for (bool password : {true, false})
        EXPECT_EQ(rejection_error(proto::RejectReason::IncompatibleProtocol, password).text(),
                  "운영 도구와 서버의 버전이 맞지 않습니다. 둘 중 오래된 쪽을 업데이트하세요.");
}

// root() gives the innermost text, without the context in front. Internal errors and plain ones
// carry no code.
TEST(Errors, ARefusalCarriesItsCodeThroughContexts) {
    hv::Error e = api_error({proto::ErrorCode::NotFound, "그런 기기가 없습니다."});
    e.context("승인하지 못했습니다");
    EXPECT_EQ(refused_code(e), proto::ErrorCode::NotFound);
    EXPECT_EQ(e.root(), "그런 기기가 없습니다.");
    EXPECT_EQ(refused_code(api_error({proto::ErrorCode::Internal, "x"})), std::nullopt);
    EXPECT_EQ(refused_code(hv::Error("x")), std::nullopt);
}

}  // namespace
