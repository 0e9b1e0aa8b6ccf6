#pragma once
// Managed states: one value per type, created before any thread can reach it and kept for the life of
// the process. Handlers look a state up by its type.
#include <any>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vellicor::shell {

class StateRegistry {
public:
    // False when a state of this type is already held; the first one stays.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        const auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
        if (inserted) order_.push_back(std::type_index(typeid(T)));
        return inserted;
    }

    template <typename T>
    T *try_get() const {
        const auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<const std::shared_ptr<T> &>(it->second).get();
    }

    template <typename T>
    T &get() const {
        if (T *p = try_get<T>()) return *p;
        throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    }

    const std::vector<std::type_index> &order() const { return order_; }

private:
    std::unordered_map<std::type_index, std::any> states_;
    std::vector<std::type_index> order_;
};

}  // namespace vellicor::shell
