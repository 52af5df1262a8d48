/*
 * Drives the state of one transfer through the calls curl would make and reads the results as a
 * consumer would. Header lines, body pieces and the final curl code go in on one side; the head,
 * single chunks or the whole body come out on the other. An empty result from a take call means
 * nothing is ready yet, which differs from an error and from the end of the body. The tests share
 * a fixture that has already begun a request, so each starts with the first header line or with
 * the end of the transfer.
 */
#include "http_client/transfer_state.hpp"

#include <gtest/gtest.h>

namespace tovarlen::http_client {
namespace {

// The state alone, with curl's side played by the test: no socket, no multi handle.
class TransferStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = TransferState::create(ClientSettings{std::chrono::seconds(5), {}, {}, {}});
        ASSERT_TRUE(created);
        state_ = std::move(*created);
        ASSERT_TRUE(state_->begin("http://h/v1", request_body("{}"), {}, TimeLimit::WholeRequest));
        // Set after begin, so changes_ counts only what the test itself causes.
        state_->set_on_change([this] { ++changes_; });
    }

    void complete_head() {
        for (const char* line : {"HTTP/1.1 200 OK\r\n", "x-a: 1\r\n", "\r\n"}) {
            state_->on_header(line);
        }
    }

    // Unwraps three layers: whether something is ready, whether it is a failure, and whether it is
    // a piece or the end. The first two are checked here; nullopt without a failed check means the
    // body has ended.
    std::optional<std::string> chunk() {
        auto taken = state_->take_chunk();
        EXPECT_TRUE(taken.has_value());
        EXPECT_TRUE(taken && taken->has_value());
        return taken && taken->has_value() ? taken->value() : std::nullopt;
    }

    std::unique_ptr<TransferState> state_;
    int changes_ = 0;
};

TEST_F(TransferStateTest, HeadWaitsForTheBlankLineOfTheFinalAnswer) {
    for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "x-a: 1\r\n"}) {
        state_->on_header(line);
    }
    EXPECT_FALSE(state_->take_head().has_value());
    // The blank line after 100 Continue must not wake the reader, since it ends only an interim
    // answer.
    EXPECT_EQ(changes_, 0);
    state_->on_header("\r\n");
    EXPECT_EQ(changes_, 1);
    const auto head = state_->take_head();
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->status, 200);
    EXPECT_EQ((*head)->headers, (Headers{{"x-a", "1"}}));
}

TEST_F(TransferStateTest, PausesWhileTwoPiecesWaitAndTakesMoreOnceOneIsRead) {
    complete_head();
    EXPECT_EQ(state_->on_body("a"), 1u);
    EXPECT_EQ(state_->on_body("bb"), 2u);
    // Two pieces already wait, so the third is refused whole and not queued. Had it been kept as
    // well, curl's second delivery would duplicate it.
    EXPECT_EQ(state_->on_body("ccc"), CURL_WRITEFUNC_PAUSE);
    EXPECT_EQ(chunk(), "a");
    // curl hands the held piece over again once resumed.
    EXPECT_EQ(state_->on_body("ccc"), 3u);
    EXPECT_EQ(state_->on_body("dddd"), CURL_WRITEFUNC_PAUSE);
    EXPECT_EQ(chunk(), "bb");
    EXPECT_EQ(chunk(), "ccc");
    // "dddd" was refused and is not handed over again here, so nothing waits, yet the body has not
    // ended until finish is called.
    EXPECT_FALSE(state_->take_chunk().has_value());
    state_->finish(CURLE_OK);
    const auto end = state_->take_chunk();
    ASSERT_TRUE(end && *end);
    EXPECT_FALSE(end->value().has_value());
}

TEST_F(TransferStateTest, PiecesBeforeAFailureAreDeliveredBeforeIt) {
    complete_head();
    state_->on_body("part");
    state_->finish(CURLE_RECV_ERROR);
    // The head was complete before the failure, so it is still delivered; the error shows up on
    // the body side.
    ASSERT_TRUE(state_->take_head().value());
    EXPECT_EQ(chunk(), "part");
    const auto failure = state_->take_chunk();
    ASSERT_TRUE(failure && !*failure);
    EXPECT_EQ(failure->error().kind(), HttpError::Kind::Body);
}

TEST_F(TransferStateTest, FailureBeforeTheHeadFailsTheHead) {
    state_->finish(CURLE_COULDNT_CONNECT);
    const auto head = state_->take_head();
    ASSERT_TRUE(head && !*head);
    EXPECT_EQ(head->error().kind(), HttpError::Kind::Connect);
    EXPECT_EQ(head->error().url(), "http://h/v1");
}

TEST_F(TransferStateTest, ReadingWholeKeepsQueuedPiecesAndNeverPauses) {
    complete_head();
    state_->on_body("a");
    state_->on_body("b");
    // The first call finds no end yet but switches to collecting. The two queued pieces would
    // otherwise make the next on_body pause.
    EXPECT_FALSE(state_->take_all(1024).has_value());
    std::string expected = "ab";
    // Ten pieces of 100 bytes plus "ab" make 1002 bytes, just inside the limit of 1024.
    for (int i = 0; i < 10; ++i) {
        const std::string piece(100, static_cast<char>('c' + i));
        EXPECT_EQ(state_->on_body(piece), piece.size());
        expected += piece;
    }
    EXPECT_FALSE(state_->take_all(1024).has_value());
    state_->finish(CURLE_OK);
    const auto whole = state_->take_all(1024);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, expected);
}

TEST_F(TransferStateTest, AWholeBodyPastItsLimitEndsTheTransferAsABodyError) {
    complete_head();
    EXPECT_FALSE(state_->take_all(150).has_value());
    EXPECT_EQ(state_->on_body(std::string(100, 'a')), 100u);
    // 100 + 100 passes 150. Returning less than was offered makes curl stop with
    // CURLE_WRITE_ERROR, the code passed to finish below.
    EXPECT_EQ(state_->on_body(std::string(100, 'b')), 0u);  // curl stops and closes the connection
    state_->finish(CURLE_WRITE_ERROR);
    const auto whole = state_->take_all(150);
    ASSERT_TRUE(whole && !*whole);
    EXPECT_EQ(whole->error().kind(), HttpError::Kind::Body);
    // The cause names the limit, not the curl write error it led to.
    EXPECT_EQ(whole->error().causes(), std::vector<std::string>{"the answer is longer than 150 bytes"});
}

TEST_F(TransferStateTest, ABeginForgetsEverythingOfTheLastRequest) {
    complete_head();
    state_->on_body("old");
    state_->finish(CURLE_OK);
    // Reusable although "old" was never read: what counts here is that curl ended the transfer
    // well.
    ASSERT_TRUE(state_->reusable());
    ASSERT_TRUE(state_->begin("http://h/v2", request_body("{}"), {}, TimeLimit::Silence));
    EXPECT_EQ(state_->url(), "http://h/v2");
    EXPECT_FALSE(state_->take_head().has_value());
    // A queue kept from the last request would hand out "old" here.
    EXPECT_FALSE(state_->take_chunk().has_value());
    EXPECT_FALSE(state_->reusable());
    // The five seconds from SetUp, which apply as a silence limit because this request began with
    // TimeLimit::Silence.
    EXPECT_EQ(state_->silence_limit(), std::chrono::milliseconds(5000));
    state_->expire();  // ended on this side, not by curl: the handle is not used again
    EXPECT_FALSE(state_->reusable());
}

}  // namespace
}  // namespace tovarlen::http_client
