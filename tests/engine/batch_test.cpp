// Worker threads, thread counts, padding helpers and the batch drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "log_capture.h"
#include "runtime/backend_set.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"
#include "runtime/threads.h"

using namespace auralith;

namespace {

TEST(ParallelFor, EveryIndexExactlyOnce) {
    const struct { int count, threads; } rows[] = {{1, 8}, {3, 8}, {1000, 8}, {1000, 0}, {257, 3}, {50, 1}};
    for (const auto &r : rows) {
        std::vector<std::atomic<int>> seen(size_t(r.count));
        std::atomic<int> calls{0};
        const bool all = parallel_for_all(r.count, r.threads, [&](int i) {
            seen[size_t(i)].fetch_add(1);
            calls.fetch_add(1);
            return true;
        });
        EXPECT_TRUE(all);
        EXPECT_EQ(calls.load(), r.count);
        for (int i = 0; i < r.count; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << r.count << "/" << r.threads;
    }
}

TEST(ParallelFor, FalseAndExceptionsDoNotStopTheOthers) {
    EXPECT_TRUE(parallel_for_all(0, 4, [](int) -> bool { throw std::runtime_error("never called"); }));

    std::vector<std::atomic<int>> seen(200);
    EXPECT_FALSE(parallel_for_all(200, 6, [&](int i) {
        seen[size_t(i)]++;
        return i != 17;
    }));
    for (auto &s : seen) EXPECT_EQ(s.load(), 1);

    // Several workers: the failing index is not retried, the rest all run.
    std::vector<std::atomic<int>> ran(300);
    EXPECT_THROW(parallel_for_all(300, 4,
                                  [&](int i) {
                                      ran[size_t(i)]++;
                                      if (i == 5) throw std::runtime_error("item 5");
                                      return true;
                                  }),
                 std::runtime_error);
    for (auto &r : ran) EXPECT_EQ(r.load(), 1);

    // One worker: the exception leaves at once.
    int calls = 0;
    EXPECT_THROW(parallel_for_all(10, 1,
                                  [&](int i) {
                                      ++calls;
                                      if (i == 2) throw std::runtime_error("stop");
                                      return true;
                                  }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
}

TEST(ParallelFor, RunOnThreadsRethrowsTheLowestWorker) {
    std::atomic<int> done{0};
    std::thread::id caller = std::this_thread::get_id();
    bool zero_on_caller = false;
    try {
        run_on_threads(4, [&](int w) {
            if (w == 0) zero_on_caller = std::this_thread::get_id() == caller;
            done++;
            if (w == 3) throw std::out_of_range("three");
            if (w == 2) throw std::invalid_argument("two");
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "two");
    }
    EXPECT_EQ(done.load(), 4);
    EXPECT_TRUE(zero_on_caller);
}

TEST(Threads, Counts) {
    const int32_t cpus = processor_count();
    ASSERT_GE(cpus, 1);
    EXPECT_EQ(thread_count_for(0), cpus);
    EXPECT_EQ(thread_count_for(-3), cpus);
    EXPECT_EQ(thread_count_for(1), 1);
    EXPECT_EQ(thread_count_for(cpus + 5), usable_processors());
    EXPECT_LE(usable_processors(), cpus);
    EXPECT_EQ(set_backend_threads(nullptr, 0), std::min(cpus, 8));
    EXPECT_EQ(set_backend_threads(nullptr, 12), 12);

    BackendSet set;
    ASSERT_EQ(select_backend(AURALITH_BACKEND_CPU, nullptr, "t", set), 0);
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(set.backends.data(), nullptr, int(set.backends.size()), 64, false, false);
    EXPECT_EQ(set_backend_threads(sched, 3), 3);
    guarded_sched_free(sched);
    free_backend_set(set);
}

// The default count leaves out the processors other processes keep busy: a
// task counts when it was runnable in every sample, this process's own tasks
// never, and the quota and the mask cap the count; never below 1.
TEST(Threads, FreeProcessorsFromTheRunQueue) {
    using Q = RunQueueSample;
    const struct {
        int32_t cpus, quota;
        std::vector<Q> samples;
        int32_t free, online = 0;
    } rows[] = {
        {15, 0, {}, 15},                           // no readings: the mask
        {15, 0, {{1, 1}, {1, 1}, {1, 1}}, 15},     // only the caller runs
        {15, 0, {{8, 1}, {8, 1}, {9, 1}}, 8},      // seven others throughout
        {15, 0, {{8, 1}, {2, 1}, {9, 1}}, 14},     // a burst is not a load
        {15, 0, {{12, 9}, {12, 9}, {12, 9}}, 12},  // our own threads are not others
        {15, 0, {{40, 1}, {40, 1}, {40, 1}}, 1},   // more load than processors
        {15, 4, {{3, 1}, {3, 1}, {3, 1}}, 2},      // the cgroup's quota first
        {2, 0, {{0, 1}, {0, 1}}, 2},               // readings taken apart
        {0, 0, {{5, 1}}, 1},
        {2, 0, {{11, 1}, {11, 1}}, 2, 15},  // 10 others fit on the 13 outside a mask of 2
        {2, 0, {{17, 1}, {16, 1}}, 1, 15},  // 15 others: 2 overflow onto the mask
        {8, 0, {{8, 1}, {8, 1}}, 8, 15},    // 7 others fit outside a mask of 8
        {8, 0, {{12, 1}, {12, 1}}, 4, 15},  // 11 others: 4 overflow
        {8, 0, {{40, 1}, {40, 1}}, 1, 15},  // a full machine leaves one
    };
    for (const auto &r : rows)
        EXPECT_EQ(free_processors_from(r.cpus, r.quota, r.samples, r.online), r.free) << r.cpus << " " << r.online;
    const int32_t free = free_processor_count();
    EXPECT_GE(free, 1);
    EXPECT_LE(free, processor_count());
    const int32_t by_default = default_compute_threads();
    EXPECT_GE(by_default, 1);
    EXPECT_LE(by_default, 8);

    // A session's own count is the most a run takes; without one the run keeps the count it first read.
    SessionCore s;
    s.n_threads = 3;
    const int32_t own = session_compute_threads(s);
    EXPECT_GE(own, 1);
    EXPECT_LE(own, 3);
    EXPECT_EQ(session_compute_threads(s), own);
    s.run_threads = 0;
    s.n_threads = 0;
    const int32_t first = session_compute_threads(s);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 8);
    EXPECT_EQ(s.run_threads, first);
    EXPECT_EQ(session_compute_threads(s), first);
}

// Between two readings of a 15-processor machine, the processors of the mask
// the others left idle: others pinned elsewhere do not count, our own busy
// time never does, a light load is no processor, quota caps; readings that
// cannot give a figure answer 0 (the run queue decides).
TEST(Threads, FreeProcessorsFromTheMasksBusyTime) {
    const auto reading = [](int64_t ms, std::vector<uint64_t> busy, uint64_t own) {
        BusyReading r;
        r.at_us = ms * 1000;
        r.own = own;
        busy.resize(15, 0);
        for (const uint64_t b : busy) r.processors.push_back({b, uint64_t(ms / 10)});
        return r;
    };
    const std::vector<int32_t> low8 = {0, 1, 2, 3, 4, 5, 6, 7}, low4 = {0, 1, 2, 3};
    const std::vector<uint64_t> rest_busy = {0, 0, 0, 0, 0, 0, 0, 0, 20, 20, 20, 20, 20, 20, 20};
    const BusyReading start = reading(0, {}, 0);
    const struct {
        std::vector<int32_t> mask;
        int32_t quota;
        BusyReading now;
        int32_t free;
    } rows[] = {
        {low8, 0, reading(200, rest_busy, 0), 8},                 // idle mask beside a busy rest
        {low4, 0, reading(200, {20, 20}, 0), 2},                  // half the mask busy with others
        {low4, 0, reading(200, {20, 20, 20, 20}, 80), 4},         // all of it ours
        {low4, 0, reading(200, {20, 20, 20, 20}, 40), 2},         // ours on two, others on two
        {low4, 0, reading(200, {20, 20, 20, 20}, 0), 1},          // all of it others': at least 1
        {low4, 0, reading(200, {3, 2}, 0), 4},                    // a light load is no processor
        {low4, 0, reading(1000, {100, 50}, 0), 2},                // 1.5 others round to 2
        {low8, 3, reading(200, rest_busy, 0), 3},                 // the quota caps
        {low8, 3, reading(200, {20, 20, 20, 20, 20, 20}, 0), 2},  // the mask's free below the quota
        {low4, 0, reading(10, {}, 0), 0},                         // too short
        {low4, 0, reading(5000, {}, 0), 0},                       // too old
        {{0, 20}, 0, reading(200, {}, 0), 0},                     // a processor the reading lacks
        {{}, 0, reading(200, {}, 0), 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(free_processors_from_busy(r.mask, r.quota, start, r.now), r.free)
            << r.mask.size() << " " << r.now.at_us << " " << r.now.own;

    // Unreadable /proc/stat (first reading, or either), counters that ran back.
    BusyReading unreadable = reading(200, {}, 0);
    unreadable.processors.clear();
    EXPECT_EQ(free_processors_from_busy(low4, 0, BusyReading{}, reading(200, {}, 0)), 0);
    EXPECT_EQ(free_processors_from_busy(low4, 0, start, unreadable), 0);
    EXPECT_EQ(free_processors_from_busy(low4, 0, reading(200, {20}, 5), reading(400, {10}, 10)), 0);
    EXPECT_EQ(free_processors_from_busy(low4, 0, reading(200, {}, 5), reading(400, {}, 1)), 0);

    // The mask of this process is its processor count.
    const std::vector<int32_t> mask = affinity_processors();
    EXPECT_EQ(int32_t(mask.size()), processor_count());
}

// Quotas in whole processors, rounded up, from cgroup v2's cpu.max and v1's
// quota and period; none, malformed or non-positive: 0. A request above the
// usable processors is capped there with a line; 0 (automatic) stays.
TEST(Threads, QuotasAndTheRequestCap) {
    const struct {
        const char *cpu_max;
        int32_t cpus;
    } v2[] = {{"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"", 0},
              {"12x 100000", 0},   {"-1 100000", 0},       {"100000 0", 0}};
    for (const auto &r : v2) EXPECT_EQ(quota_cpus_from_cpu_max(r.cpu_max), r.cpus) << r.cpu_max;
    EXPECT_EQ(quota_cpus_from_cpu_max(nullptr), 0);
    EXPECT_EQ(quota_cpus_from(-1, 100000), 0);
    EXPECT_EQ(quota_cpus_from(400000, 100000), 4);
    EXPECT_EQ(quota_cpus_from(400001, 100000), 5);
    EXPECT_GE(cgroup_quota_cpus(), 0);

    const int32_t usable = usable_processors();
    LogCapture log;
    EXPECT_EQ(capped_thread_request(0), 0);
    EXPECT_EQ(capped_thread_request(1), 1);
    EXPECT_EQ(capped_thread_request(usable), usable);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(capped_thread_request(usable + 63), usable);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, std::to_string(usable + 63) + " threads asked for")) << log.joined();
}

// Computations in progress at once share the free processors: each takes what
// the others left, at least one thread, at most what it wants.
TEST(Threads, ComputationsInProgressShareTheFreeProcessors) {
    const struct {
        int32_t want, free, held, count;
    } rows[] = {{8, 8, 0, 8}, {8, 8, 3, 5},  {8, 8, 8, 1}, {8, 8, 12, 1}, {2, 8, 0, 2},
                {0, 8, 0, 1}, {-3, 8, 0, 1}, {8, 1, 0, 1}, {8, 0, 0, 1}};
    for (const auto &r : rows)
        EXPECT_EQ(compute_threads_from(r.want, r.free, r.held), r.count) << r.want << " " << r.free << " " << r.held;

    const int32_t cpus = processor_count();
    for (int round = 0; round < 2; ++round) {  // the second round: the first's claims were given back
        const ComputeThreads first(64);
        EXPECT_GE(first.count(), 1);
        EXPECT_LE(first.count(), cpus);
        const ComputeThreads second(64);
        EXPECT_GE(second.count(), 1);
        EXPECT_TRUE(second.count() == 1 || first.count() + second.count() <= cpus)
            << first.count() << " + " << second.count() << " on " << cpus;
    }
}

// The pools never pin their threads nor raise their priority; the poll level is
// the process's, clamped to ggml's range.
TEST(Threads, PoolParameters) {
    const uint32_t before = compute_poll();
    for (uint32_t level : {0u, 50u, 100u, 400u}) {
        set_compute_poll(level);
        const ggml_threadpool_params p = compute_pool_params(5);
        EXPECT_EQ(p.n_threads, 5);
        EXPECT_EQ(p.poll, std::min(level, 100u));
        EXPECT_FALSE(p.strict_cpu);
        EXPECT_EQ(p.prio, GGML_SCHED_PRIO_NORMAL);
    }
    set_compute_poll(before);
}

// A session computes a graph per decoded token on a pool kept for its life;
// ggml counts a pool's graphs in a signed field that overflows at the
// 32,768th, so the pool is renewed before, and computes as before.
TEST(Threads, ASessionRenewsItsPoolBeforeGgmlsGraphCountOverflows) {
    BackendSet set;
    ASSERT_EQ(select_backend(AURALITH_BACKEND_CPU, nullptr, "t", set), 0);
    ggml_init_params ip = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_input(x);
    ggml_tensor *y = ggml_scale(ctx, ggml_add(ctx, x, x), 0.25f);
    ggml_set_output(y);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    {
        SessionCore s;
        s.n_threads = 2;
        ASSERT_TRUE(ensure_run_sched(s, set, 64));
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.run_sched, graph));
        std::vector<float> in(64), out(64);
        for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) - 20.0f;
        ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
        // Past the 32,768th graph, where one pool's count would overflow.
        for (int64_t i = 0; i < kKeptPoolGraphs + 3000; ++i) {
            ASSERT_EQ(compute_on_session(s, graph), GGML_STATUS_SUCCESS) << i;
        }
        ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] * 0.5f) << i;
        EXPECT_EQ(s.compute_pool.made, 2);
        EXPECT_EQ(s.compute_pool.graphs, 3000);
    }
    ggml_free(ctx);
    free_backend_set(set);
}

TEST(Env, FlagsAndStrings) {
    const struct {
        const char *value;
        bool flag;
        bool str;
    } rows[] = {{nullptr, false, false}, {"", false, false}, {"0", false, true},  {"00", false, true},
                {"0x", false, true},     {"1", true, true},  {"yes", true, true}, {"false", true, true}};
    for (const auto &r : rows) {
        if (r.value)
            ::setenv("AURALITH_TEST_SWITCH", r.value, 1);
        else
            ::unsetenv("AURALITH_TEST_SWITCH");
        EXPECT_EQ(env_flag("AURALITH_TEST_SWITCH"), r.flag) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(env_str("AURALITH_TEST_SWITCH") != nullptr, r.str) << (r.value ? r.value : "(unset)");
    }
    ::unsetenv("AURALITH_TEST_SWITCH");
}

TEST(Batch, PaddingMasksAndPackedFeatures) {
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *attn = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor *valid = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    const std::vector<int> lengths = {2, 0, 9};
    fill_pad_attn_mask(attn, lengths, 4, 3);
    fill_pad_valid_mask(valid, lengths, 4, 3);
    fill_pad_attn_mask(nullptr, lengths, 4, 3);
    std::vector<float> a(12), v(12);
    ggml_backend_tensor_get(attn, a.data(), 0, 48);
    ggml_backend_tensor_get(valid, v.data(), 0, 48);
    const float n = -1e30f;
    uint32_t bits;
    std::memcpy(&bits, &n, 4);
    EXPECT_EQ(bits, 0xF149F2CAu);
    EXPECT_EQ(a, (std::vector<float>{0, 0, n, n, n, n, n, n, 0, 0, 0, 0}));
    EXPECT_EQ(v, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
    guarded_buffer_free(buffer);
    guarded_backend_free(cpu);
    ggml_free(ctx);

    // Two utterances of two bands, 2 and 3 frames, padded to 3.
    const std::vector<float> u0 = {1, 2, 10, 20}, u1 = {3, 4, 5, 30, 40, 50};
    std::vector<float> out = {99};
    pack_batch_features(out, {u0.data(), u1.data()}, {2, 3}, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 10, 20, 0, 3, 4, 5, 30, 40, 50}));
    pack_batch_features(out, {}, {}, 2, 3);
    EXPECT_TRUE(out.empty());
}

TEST(Batch, SerialDriver) {
    auralith_session s;
    s.text = "stale";
    s.has_result = true;
    const std::vector<float> a(10, 0.0f), b(20, 0.0f);
    const float *samples[] = {a.data(), nullptr, b.data(), a.data()};
    const int counts[] = {10, 5, 20, 10};
    int calls = 0;
    const auralith_status status = run_batch_serial_driver(&s, samples, counts, 4, [&](const float *, int n) {
        ++calls;
        s.text = "n=" + std::to_string(n);
        s.has_result = true;
        s.t_decoder_us = n;
        if (n == 20) return auralith_status(AURALITH_STATUS_REPETITION);
        if (calls == 3) s.has_result = false;
        return auralith_status(calls == 3 ? AURALITH_STATUS_BACKEND_ERROR : AURALITH_STATUS_OK);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(s.batch_results.size(), 4u);
    EXPECT_EQ(s.batch_results[0].status, 0);
    EXPECT_EQ(s.batch_results[0].text, "n=10");
    EXPECT_EQ(s.batch_results[1].status, 1);  // null samples: empty result, driver goes on
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[1].text, "");
    EXPECT_EQ(s.batch_results[2].status, 19);
    EXPECT_EQ(s.batch_results[2].t_decoder_us, 20);
    EXPECT_EQ(s.batch_results[3].status, 8);
    EXPECT_EQ(s.batch_results[3].text, "");
    // One utterance stopped for repetition marks the whole batch.
    EXPECT_TRUE(s.truncated);
}

TEST(Batch, RowsDriverSharesTheBatchTimesAndHonoursAbort) {
    auralith_session s;
    const std::vector<float> rows = {1, 2, 3, 4, 5, 6};
    std::vector<float> firsts;
    EXPECT_EQ(run_batch_rows(&s, 3, rows.data(), 2, 900, 300,
                             [&](int i, const float *row) {
                                 firsts.push_back(row[0]);
                                 s.text = std::to_string(i);
                                 s.has_result = true;
                                 s.t_decoder_us = 7;
                                 return auralith_status(i == 1 ? AURALITH_STATUS_TRUNCATED : AURALITH_STATUS_OK);
                             }),
              0);
    EXPECT_EQ(firsts, (std::vector<float>{1, 3, 5}));
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[1].status, 18);
    EXPECT_EQ(s.batch_results[2].text, "2");
    EXPECT_EQ(s.batch_results[2].t_encoder_us, 300);
    EXPECT_EQ(s.batch_results[2].t_features_us, 100);
    EXPECT_EQ(s.batch_results[2].t_decoder_us, 7);

    s.batch_results.clear();
    int polls = 0;
    s.abort_user_data = &polls;
    s.abort_callback = [](void *p) { return ++*static_cast<int *>(p) == 2; };
    EXPECT_EQ(run_batch_rows(&s, 3, rows.data(), 2, 0, 0, [](int, const float *) { return auralith_status(0); }),
              AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(s.batch_results.size(), 1u);
}

}  // namespace
