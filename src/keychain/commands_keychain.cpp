// The secret store's commands; each waits on the desktop's Secret Service, so off the GTK thread.
#include "keychain/commands_keychain.h"

#include "keychain/keychain.h"

namespace vellicor {
namespace {

// The keychain's failures are its texts.
template <typename T>
bool failed(shell::Invocation &call, const T &result) {
    // Works for GetResult and DoneResult alike, as both can hold a KeychainFailure. When it
    // returns true the call has already been rejected, so the caller must not answer it again.
    const auto *f = std::get_if<keychain::KeychainFailure>(&result);
    if (f) call.reply->reject(f->text);
    return f != nullptr;
}

}  // namespace

// Each row names a command, its arguments, where it runs and the form of its failures. The
// lambda's string parameters follow the order given in args.
CommandRows keychain_commands() {
    using R = RunsOn;
    using F = FailureForm;
    return {
        command("keychain_available", args(), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call) { call.reply->resolve(keychain::keychain_available()); }),
        command("keychain_get", args(text("id")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &id) {
                    auto result = keychain::keychain_get(id);
                    if (failed(call, result)) return;
                    const auto &secret = std::get<std::optional<std::string>>(result);
                    // An id with nothing stored resolves to null, which the page can tell apart
                    // from a failure, as that rejects. The secret refers into result, which has to
                    // live until here.
                    call.reply->resolve(secret ? nlohmann::ordered_json(*secret) : nlohmann::ordered_json(nullptr));
                }),
        command("keychain_set", args(text("id"), text("secret")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &id, const std::string &secret) {
                    // There is no value to hand back, so success resolves to null.
                    if (!failed(call, keychain::keychain_set(id, secret))) call.reply->resolve(nullptr);
                }),
        command("keychain_delete", args(text("id")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &id) {
                    if (!failed(call, keychain::keychain_delete(id))) call.reply->resolve(nullptr);
                }),
    };
}

}  // namespace vellicor
