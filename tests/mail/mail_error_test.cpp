/*
 * Checks MailError's two renderings and Result's carrying of a value or an error. display() gives
 * the top message only. long_form() appends "\n\nCaused by:\n" with one cause indented four
 * spaces, or a chain numbered from 0. Library text kept as a cause is checked to survive
 * unchanged. The static_asserts and the thread test check that errors move without throwing, so
 * they can cross threads.
 */
#include "mail/error.hpp"

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorind::mail {
namespace {

// Errors travel from a blocking job back to the command's task.
static_assert(std::is_nothrow_move_constructible_v<MailError>);
// Moving a Result must not throw when it is handed back from a blocking job.
static_assert(std::is_nothrow_move_constructible_v<Result<int>>);

// One row of the table: an error together with the exact display and long_form it must give.
struct FormCase {
    const char* name;
    MailError error;
    const char* display;
    const char* long_form;
};

// In every row display() is the context text alone. Only long_form() shows the causes.
TEST(MailError, DisplayAndLongForm) {
    const FormCase cases[] = {
        {"message only", MailError::message("IMAP 클라이언트 없음"), "IMAP 클라이언트 없음",
         "IMAP 클라이언트 없음"},
        {"message with a library error folded in",
         MailError::message("로그인 실패: No(\"[AUTHENTICATIONFAILED] Authentication failed.\")"),
         "로그인 실패: No(\"[AUTHENTICATIONFAILED] Authentication failed.\")",
         "로그인 실패: No(\"[AUTHENTICATIONFAILED] Authentication failed.\")"},
        {"context over one cause",
         MailError::context("메일 발송 실패", "554 5.7.1 Relay access denied"), "메일 발송 실패",
         "메일 발송 실패\n\nCaused by:\n    554 5.7.1 Relay access denied"},
        {"context over a chain",
         MailError::context("TLS 연결 생성 실패",
                            std::vector<std::string>{"handshake failed", "certificate verify failed",
                                                     "unable to get local issuer certificate"}),
         "TLS 연결 생성 실패",
         "TLS 연결 생성 실패\n\nCaused by:\n    0: handshake failed\n"
         "    1: certificate verify failed\n    2: unable to get local issuer certificate"},
        {"pattern with a value", MailError::context("메일 헤더 조회 실패 (범위: 1:50)", "BAD"),
         "메일 헤더 조회 실패 (범위: 1:50)", "메일 헤더 조회 실패 (범위: 1:50)\n\nCaused by:\n    BAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.name;
        EXPECT_EQ(c.error.long_form(), c.long_form) << c.name;
    }
}

TEST(MailError, CauseKeepsLibraryText) {
    std::string library_text;
    try {
        // Parsing "{" throws a parse error. Its what() text becomes the cause.
        [[maybe_unused]] const auto unused = nlohmann::json::parse("{");
    } catch (const nlohmann::json::exception& e) {
        library_text = e.what();
    }
    ASSERT_FALSE(library_text.empty());
    const auto error = MailError::context("보낸편지함 'Sent' 에 저장 실패", library_text);
    EXPECT_EQ(error.display(), "보낸편지함 'Sent' 에 저장 실패");
    ASSERT_EQ(error.causes().size(), 1u);
    EXPECT_EQ(error.causes()[0], library_text);
    EXPECT_EQ(error.long_form(), "보낸편지함 'Sent' 에 저장 실패\n\nCaused by:\n    " + library_text);
}

TEST(MailError, ResultCarriesValueOrErrorAcrossThreads) {
    // A MailError converts to a failed Result implicitly.
    Result<int> r = MailError::context("폴더 선택 실패", "NO no such mailbox");
    std::thread([&] {
        // Moved into another thread, the Result keeps the error's full cause text.
        Result<int> moved = std::move(r);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(std::move(moved).error().long_form(),
                  "폴더 선택 실패\n\nCaused by:\n    NO no such mailbox");
    }).join();

    Result<int> ok = 5;
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 5);
    // Result<void> has no value to carry, so success is named explicitly.
    Result<void> done = Result<void>::success();
    EXPECT_TRUE(done.ok());
    Result<void> failed = MailError::message("연결되지 않음");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "연결되지 않음");
}

}  // namespace
}  // namespace velmorind::mail
