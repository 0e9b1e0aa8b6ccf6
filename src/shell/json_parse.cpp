#include "shell/json_parse.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellicor::shell {
namespace {

using Json = nlohmann::ordered_json;
using Entries = Json::object_t::Container;

class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(Json &root) : root_(root) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return put(Json(v)); }
    bool string(string_t &v) override { return put(Json(std::move(v))); }
    bool binary(binary_t &v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &k) override {
        frames_.back().key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) override {
        error_byte = position;
        return false;
    }

    std::size_t error_byte = 0;
    int deepest = 0;

private:
    struct Frame {
        Json *value;
        std::string key;                                // the key the next value goes under
        std::unordered_map<std::string, size_t> index;  // objects only: where each key stands
    };

    // The slot a new value goes into: the root, the end of an array, or its key's place in an object.
    Json *slot() {
        // A value's depth is the number of containers around it, as nlohmann's parse callback counts.
        deepest = std::max(deepest, int(frames_.size()));
        if (frames_.empty()) return &root_;
        Frame &f = frames_.back();
        if (f.value->is_array()) {
            f.value->get_ref<Json::array_t &>().emplace_back();
            return &f.value->get_ref<Json::array_t &>().back();
        }
        auto &entries = static_cast<Entries &>(f.value->get_ref<Json::object_t &>());
        const auto [at, fresh] = f.index.try_emplace(f.key, entries.size());
        if (fresh) {
            entries.emplace_back(std::move(f.key), Json());
            return &entries.back().second;
        }
        return &entries[at->second].second;
    }

    bool put(Json &&v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Json &&v) {
        Json *at = slot();
        *at = std::move(v);
        frames_.push_back(Frame{at, {}, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Json &root_;
    // The containers being filled. Their addresses stay put: a value is only added to the innermost one,
    // and the outer ones keep their last element, which holds it, in place.
    std::vector<Frame> frames_;
};

}  // namespace

JsonParseResult parse_ordered_json(std::string_view text) {
    Json root;
    Builder builder(root);
    JsonParseResult out;
    if (Json::sax_parse(text, &builder)) {
        out.value = std::move(root);
        out.depth = builder.deepest;
    } else {
        out.error_byte = builder.error_byte;
    }
    return out;
}

}  // namespace vellicor::shell
