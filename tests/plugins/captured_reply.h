#pragma once
// A reply that hands its answer to the test as a future: whether it succeeded, and the JSON text.
#include <future>
#include <string>
#include <utility>

#include "shell/invoke.h"

class CapturedReply : public vellicor::shell::Reply {
public:
    std::future<std::pair<bool, std::string>> answer() { return promise_.get_future(); }

protected:
    void deliver(bool ok, std::string text) override { promise_.set_value({ok, std::move(text)}); }

private:
    std::promise<std::pair<bool, std::string>> promise_;
};
