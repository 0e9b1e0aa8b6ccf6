#include <gtest/gtest.h>

#include "ai/chat_stream.h"
#include "ai/http_client.h"
#include "ai/models.h"
#include "event_log.h"
#include "fake_provider.h"

using namespace std::chrono_literals;

void NetworkTest::SetUp() {
    vellicor::ai::testing::set_extra_ca_file(fake::test_certificate().ca_file);
    vellicor::ai::testing::set_connect_timeout(1000ms);
    vellicor::ai::testing::set_chat_piece_limit(800ms);
    vellicor::ai::testing::set_models_time_limit(1000ms);
}

void NetworkTest::TearDown() {
    vellicor::ai::testing::reset_http();
    vellicor::ai::testing::set_chat_piece_limit(60000ms);
    vellicor::ai::testing::set_models_time_limit(10000ms);
}
