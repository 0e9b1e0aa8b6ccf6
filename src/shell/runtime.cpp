/*
 * Runs tasks on three sets of threads: an io_context with its own workers, and two asio pools for
 * blocking and stream work. The spawn calls all go through post_guarded, which marks the thread
 * with its pool, catches what the task throws and returns a handle sharing the task's abort flag.
 * Timers run on the io_context, and on_main hands a function to GLib's default main context.
 */
#include "shell/runtime.h"

#include <glib.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace vellicor::shell {

struct Runtime::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while no task is queued; without it the workers would end
    // right after they start.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    asio::thread_pool blocking{kBlockingThreads};
    asio::thread_pool streams{kStreamThreads};
    std::vector<std::thread> workers;
};

namespace {

thread_local Pool t_pool = Pool::None;

// A task that throws would otherwise take the process down; its reply is answered by whoever owns it.
void run_guarded(const std::function<void(const AbortFlag &)> &body, const AbortFlag &flag) {
    try {
        body(flag);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellicor: task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vellicor: task failed\n");
    }
}

template <typename Executor>
Task post_guarded(Executor &where, Pool pool, std::function<void(const AbortFlag &)> body) {
    // Copies of an AbortFlag share one atomic, so abort() on the returned Task is seen by the body
    // through its own copy.
    AbortFlag flag;
    asio::post(where, [body = std::move(body), flag, pool] {
        t_pool = pool;  // asio starts the pool threads itself, so each task marks its thread
        run_guarded(body, flag);
    });
    return Task(flag);
}

}  // namespace

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
    // hardware_concurrency() may return 0 when the count is unknown; the clamp then gives 2
    // workers, and a 32-thread machine gets 8.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
        impl_->workers.emplace_back([this] {
            t_pool = Pool::Worker;
            impl_->io.run();
        });
    }
}

Runtime::~Runtime() {
    impl_->work.reset();
    // stop() lets the workers leave without running what is still queued, while the joins on the
    // two pools below wait for their tasks to finish.
    impl_->io.stop();
    for (auto &t : impl_->workers) t.join();
    impl_->blocking.join();
    impl_->streams.join();
}

Runtime &Runtime::shared() {
    // Never destroyed: tasks may still run while the process exits.
    static Runtime *runtime = new Runtime();
    return *runtime;
}

Task Runtime::spawn(std::function<void(const AbortFlag &)> body) {
    return post_guarded(impl_->io, Pool::Worker, std::move(body));
}

Task Runtime::spawn_blocking(std::function<void(const AbortFlag &)> body) {
    return post_guarded(impl_->blocking, Pool::Blocking, std::move(body));
}

Task Runtime::spawn_stream(std::function<void(const AbortFlag &)> body) {
    return post_guarded(impl_->streams, Pool::Stream, std::move(body));
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    // The handler holds the timer's shared_ptr; without it the timer would be destroyed when
    // after() returns, which cancels the wait, and fn would not run.
    timer->async_wait([timer, fn = std::move(fn)](const asio::error_code &ec) {
        if (!ec) run_guarded([&](const AbortFlag &) { fn(); }, AbortFlag());
    });
}

void Runtime::on_main(std::function<void()> fn) {
    // GLib carries a single pointer, so the function goes on the heap; the destroy notify frees it
    // after the call.
    auto *boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            (*static_cast<std::function<void()> *>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer p) { delete static_cast<std::function<void()> *>(p); });
}

Pool Runtime::current_pool() { return t_pool; }

}  // namespace vellicor::shell
