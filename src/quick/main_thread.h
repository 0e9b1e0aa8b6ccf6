#pragma once
// Runs work on the GTK main thread and hands back its result: inline when the caller is already there,
// since waiting for the main thread from the main thread would never end.
#include <future>
#include <type_traits>

#include "shell/runtime.h"
#include "shell/shell.h"

namespace vellicor::quick {

template <typename F>
auto on_main_and_wait(F &&work) -> std::invoke_result_t<F> {
    if (shell::on_main_thread()) return work();
    using R = std::invoke_result_t<F>;
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    shell::Runtime::on_main([done, &work] {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                done->set_value();
            } else {
                done->set_value(work());
            }
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    return result.get();
}

}  // namespace vellicor::quick
