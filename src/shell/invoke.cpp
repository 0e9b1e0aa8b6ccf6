#include "shell/invoke.h"

namespace vellicor::shell {
namespace {

std::string describe(const nlohmann::ordered_json &v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null:
            return "null";
        case nlohmann::ordered_json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case nlohmann::ordered_json::value_t::string:
            return "string " + v.dump();
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case nlohmann::ordered_json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case nlohmann::ordered_json::value_t::array:
            return "sequence";
        case nlohmann::ordered_json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

const nlohmann::ordered_json *find(const Invocation &inv, const std::string &key) {
    if (!inv.args.is_object()) return nullptr;
    const auto it = inv.args.find(key);
    return it == inv.args.end() ? nullptr : &*it;
}

const nlohmann::ordered_json &required(const Invocation &inv, const std::string &key) {
    const auto *v = find(inv, key);
    if (v == nullptr) {
        throw argument_error(inv, key, "command " + inv.command + " missing required key " + key);
    }
    return *v;
}

}  // namespace

ArgumentError argument_error(const Invocation &inv, const std::string &key, const std::string &reason) {
    return ArgumentError("invalid args `" + key + "` for command `" + inv.command + "`: " + reason);
}

std::string arg_text(const Invocation &inv, const std::string &key) {
    const auto &v = required(inv, key);
    if (!v.is_string()) throw argument_error(inv, key, "invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
}

std::optional<std::string> arg_optional_text(const Invocation &inv, const std::string &key) {
    const auto *v = find(inv, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw argument_error(inv, key, "invalid type: " + describe(*v) + ", expected a string");
    return v->get<std::string>();
}

bool arg_flag(const Invocation &inv, const std::string &key) {
    const auto &v = required(inv, key);
    if (!v.is_boolean()) throw argument_error(inv, key, "invalid type: " + describe(v) + ", expected a boolean");
    return v.get<bool>();
}

const nlohmann::ordered_json &arg_value(const Invocation &inv, const std::string &key) { return required(inv, key); }

nlohmann::ordered_json arg_record(const Invocation &inv, const std::string &key,
                                  const std::vector<std::string> &fields) {
    const auto &v = required(inv, key);
    if (v.is_object()) return v;
    if (v.is_array()) {
        if (v.size() != fields.size()) {
            throw argument_error(inv, key,
                                 "invalid length " + std::to_string(v.size()) + ", expected " +
                                     std::to_string(fields.size()) + " elements");
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < fields.size(); ++i) out[fields[i]] = v[i];
        return out;
    }
    throw argument_error(inv, key, "invalid type: " + describe(v) + ", expected a record");
}

}  // namespace vellicor::shell
