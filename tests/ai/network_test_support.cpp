/*
 * Hands the fake server's certificate file to the HTTP client before each fixture test.
 */
#include <gtest/gtest.h>

#include "event_log.h"
#include "fake_provider.h"
#include "shell/http/http_client.h"

void NetworkTest::SetUp() { vellicor::http::testing::set_extra_ca_file(fake::test_certificate().ca_file); }

void NetworkTest::TearDown() { vellicor::http::testing::set_extra_ca_file(""); }
