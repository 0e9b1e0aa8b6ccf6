#pragma once
// The shared asynchronous runtime: worker threads for tasks and timers, a blocking pool for short local work
// that waits (files, store, secret store), a stream pool for network work that may wait for minutes (chat
// streams, fetches, downloads), and a way back to the GTK main thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace vellicor::shell {

// Shared by a task and its handle; the task polls it at its waits.
class AbortFlag {
public:
    AbortFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void abort() const { flag_->store(true); }
    bool aborted() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Dropping a handle leaves its task running; abort() asks it to stop.
class Task {
public:
    explicit Task(AbortFlag flag) : flag_(std::move(flag)) {}
    void abort() const { flag_.abort(); }
    bool aborted() const { return flag_.aborted(); }

private:
    AbortFlag flag_;
};

// Threads of each pool. Streams have their own, so that however many of them stall, no short call waits
// behind them.
inline constexpr unsigned kBlockingThreads = 16;
inline constexpr unsigned kStreamThreads = 32;

// Where the calling thread's current work comes from: one of the runtime's pools, or none of them (the main
// thread, a thread of its own).
enum class Pool { None, Worker, Blocking, Stream };

class Runtime {
public:
    // Created on first use; lives until the process ends.
    static Runtime &shared();

    Task spawn(std::function<void(const AbortFlag &)> body);
    // Short local work that blocks: a file, the store, the secret store.
    Task spawn_blocking(std::function<void(const AbortFlag &)> body);
    // Work that waits on the network, possibly for minutes.
    Task spawn_stream(std::function<void(const AbortFlag &)> body);
    // Runs fn on a worker thread after the delay.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs fn on the GTK main thread (at once when already there, else queued in order).
    static void on_main(std::function<void()> fn);
    // The pool that runs the calling thread.
    static Pool current_pool();

    ~Runtime();

private:
    Runtime();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellicor::shell
