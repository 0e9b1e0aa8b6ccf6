#pragma once
// One call from the page: a command name, its JSON argument object, the calling window, and the reply
// through which it is answered exactly once.
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/failure.h"

namespace vellicor::shell {

class Reply {
public:
    virtual ~Reply() = default;
    // Either may be called from any thread; the first answer wins, later ones are ignored. Object
    // member order is kept, so a CommandError keeps "kind" before "message".
    void resolve(const nlohmann::ordered_json &value) { answer(true, value); }
    void reject(const nlohmann::ordered_json &error) { answer(false, error); }
    // The shell's and the plugins' failures: {"kind", "message"}.
    void fail(FailureKind kind, const std::string &message) { reject(failure_payload(kind, message)); }
    bool answered() const { return answered_.load(); }

protected:
    virtual void deliver(bool ok, std::string json_text) = 0;

private:
    void answer(bool ok, const nlohmann::ordered_json &value) {
        if (answered_.exchange(true)) return;
        deliver(ok, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    std::atomic<bool> answered_{false};
};

struct Invocation {
    std::string command;
    nlohmann::ordered_json args;  // always an object; member order as the page sent it
    std::string window;           // label of the calling window
    std::shared_ptr<Reply> reply;
};

// A missing or mistyped argument. A command answers its text as a plain-text failure; a plugin answers it
// as a failure of kind BadArgument.
class ArgumentError : public Failure {
public:
    explicit ArgumentError(const std::string &message) : Failure(FailureKind::BadArgument, message) {}
};

// The shell's argument reader. Each throws ArgumentError naming the argument and the command.
std::string arg_text(const Invocation &inv, const std::string &key);
std::optional<std::string> arg_optional_text(const Invocation &inv, const std::string &key);
bool arg_flag(const Invocation &inv, const std::string &key);
const nlohmann::ordered_json &arg_value(const Invocation &inv, const std::string &key);  // required, any JSON
// A record given as an object with its field names or as an array of its fields in declaration order.
nlohmann::ordered_json arg_record(const Invocation &inv, const std::string &key,
                                  const std::vector<std::string> &fields);
ArgumentError argument_error(const Invocation &inv, const std::string &key, const std::string &reason);

}  // namespace vellicor::shell
