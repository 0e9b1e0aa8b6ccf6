// Runs a model file on a list of clips through the engine's C interface, as an
// application would, and prints one line per clip and a summary:
//   engine_runner MODEL.gguf LIST.tsv [--threads N] [--decoding default|whisper-greedy|vad] [--repeat N] [--warmup]
//   [--binding]
// LIST.tsv: one clip a line, "path<TAB>language" (the language may be empty).
// Output lines: "clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>language<TAB>text",
// then "summary<TAB>load_ms<TAB>audio_s<TAB>run_s<TAB>rtf<TAB>peak_rss_kb<TAB>failures".
// --binding also runs each clip through the application's dictation path (the
// C++ binding, with the language and the direct call's decoding) and prints
// "binding<TAB>path<TAB>same<TAB>text", same being 1 when its text is the direct
// call's (the binding hands out U+FFFD for bytes that make no UTF-8).
// With AURALITH_DUMP_DIR set the engine writes its intermediate tensors there.
// "vad" runs a voice-activity model, which the C interface does not offer,
// through the engine's role table: the text is then the speech probability of
// every frame (the last one zero-padded), separated by spaces.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auralith.h"
#include "binding.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/session.h"

namespace {

struct Clip {
    std::string path, language;
};

uint32_t le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

// 16-kHz mono WAV, 16-bit PCM or 32-bit float.
bool read_wav(const std::string &path, std::vector<float> &out, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return why = "cannot open", false;
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return why = "not a RIFF/WAVE file", false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le32(b.data() + at + 4);
        const size_t body = at + 8;
        if (size > b.size() - body) return why = "chunk runs past the end", false;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = le16(b.data() + body);
            channels = le16(b.data() + body + 2);
            rate = le32(b.data() + body + 4);
            bits = le16(b.data() + body + 14);
            if (format == 0xFFFE && size >= 26) format = le16(b.data() + body + 24);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            if (channels != 1 || rate != 16000) return why = "not 16-kHz mono", false;
            const unsigned char *p = b.data() + body;
            if (format == 1 && bits == 16) {
                out.resize(size / 2);
                for (size_t i = 0; i < out.size(); ++i) out[i] = float(int16_t(le16(p + 2 * i))) / 32768.0f;
            } else if (format == 3 && bits == 32) {
                out.resize(size / 4);
                std::memcpy(out.data(), p, out.size() * 4);
            } else {
                return why = "not 16-bit PCM or 32-bit float", false;
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    return why = "no data chunk", false;
}

std::string one_line(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A voice-activity session of the model's role table, restarted for each run.
class VadRun {
public:
    void open(auralith_model *model, int threads) {
        ops_ = model->arch->vad;
        session_ = ops_->new_session();
        session_->model = model;
        session_->n_threads = threads;
    }
    auralith_status process(const std::vector<float> &pcm) {
        const int64_t frame = ops_->info(session_->model);
        if (frame < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
        const int64_t n = (int64_t(pcm.size()) + frame - 1) / frame;
        std::vector<float> padded(size_t(n * frame), 0.0f);
        std::copy(pcm.begin(), pcm.end(), padded.begin());
        probs_.assign(size_t(n), 0.0f);
        ops_->reset(session_);
        return ops_->process(session_, padded.data(), n, probs_.data());
    }
    std::string text() const {
        std::string out;
        char buf[32];
        for (size_t i = 0; i < probs_.size(); ++i) {
            std::snprintf(buf, sizeof buf, i ? " %.6f" : "%.6f", double(probs_[i]));
            out += buf;
        }
        return out;
    }
    void close() {
        delete session_;
        session_ = nullptr;
    }

private:
    const auralith::vad_ops *ops_ = nullptr;
    auralith_vad_session *session_ = nullptr;
    std::vector<float> probs_;
};

int usage() {
    std::fprintf(
        stderr,
        "usage: engine_runner MODEL.gguf LIST.tsv [--threads N] [--decoding default|whisper-greedy|vad] [--repeat "
        "N] [--warmup] [--binding]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string model_path = argv[1], list_path = argv[2];
    int threads = 2, repeat = 1;
    bool greedy = false, warmup = false, binding = false, vad = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--binding") {
            binding = true;
        } else if (a == "--warmup") {
            warmup = true;
        } else if (a == "--decoding" && i + 1 < argc) {
            const std::string d = argv[++i];
            if (d != "whisper-greedy" && d != "default" && d != "vad") return usage();
            greedy = d == "whisper-greedy";
            vad = d == "vad";
        } else {
            return usage();
        }
    }
    std::vector<Clip> clips;
    {
        std::ifstream in(list_path);
        if (!in) {
            std::fprintf(stderr, "engine_runner: cannot read %s\n", list_path.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t tab = line.find('\t');
            clips.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
        }
    }

    const auto t_load = std::chrono::steady_clock::now();
    auralith_model *model = nullptr;
    if (auralith_status st = auralith_model_load_file(model_path.c_str(), nullptr, &model)) {
        std::fprintf(stderr, "engine_runner: loading %s: %s\n", model_path.c_str(), auralith_status_string(st));
        return 1;
    }
    const double load_ms = seconds_since(t_load) * 1000.0;
    auralith_session *session = nullptr;
    VadRun vad_run;
    if (vad) {
        if (!model->arch->vad || binding) {
            std::fprintf(stderr, "engine_runner: %s is not a voice-activity model, or --binding was asked for one\n",
                         model_path.c_str());
            auralith_model_free(model);
            return 1;
        }
        vad_run.open(model, threads);
    } else {
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        sp.n_threads = threads;
        if (auralith_status st = auralith_session_init(model, &sp, &session)) {
            std::fprintf(stderr, "engine_runner: session: %s\n", auralith_status_string(st));
            auralith_model_free(model);
            return 1;
        }
    }
    // Plain greedy decoding, as the publisher's generate() does unless asked
    // for more: one temperature and no window dropped as silence.
    auralith_whisper_run_ext ext;
    auralith_whisper_run_ext_init(&ext);
    ext.temperature = 0.0f;
    ext.temperature_step = 0.0f;
    ext.logprob_threshold = -1e30f;
    ext.compression_ratio_threshold = 1e30f;

    std::optional<auralith::binding::Session> dictation;
    if (binding) {
        auto bound = auralith::binding::Model::load(model_path);
        if (!bound) {
            std::fprintf(stderr, "engine_runner: binding: %s\n", bound.error().fmt().c_str());
            return 1;
        }
        auto made = auralith::binding::Session::create(bound.value());
        if (!made) {
            std::fprintf(stderr, "engine_runner: binding: %s\n", made.error().fmt().c_str());
            return 1;
        }
        dictation.emplace(std::move(made.value()));
    }

    double audio_total = 0.0, run_total = 0.0;
    int failures = 0;
    for (const Clip &c : clips) {
        std::vector<float> pcm;
        std::string why;
        if (!read_wav(c.path, pcm, why)) {
            std::fprintf(stderr, "engine_runner: %s: %s\n", c.path.c_str(), why.c_str());
            ++failures;
            continue;
        }
        auralith_run_params rp;
        auralith_run_params_init(&rp);
        rp.language = c.language.empty() ? nullptr : c.language.c_str();
        // Text only, as the references transcribe; beyond one 30-second window the
        // windows follow the timestamps, as the reference's long form does.
        rp.timestamps = greedy && pcm.size() > 480000 ? AURALITH_TIMESTAMPS_SEGMENT : AURALITH_TIMESTAMPS_NONE;
        if (greedy) rp.ext = &ext;
        auto once = [&] {
            return vad ? vad_run.process(pcm) : auralith_run(session, pcm.data(), int(pcm.size()), &rp);
        };
        const double audio_s = double(pcm.size()) / 16000.0;
        double best = 0.0;
        auralith_status st = AURALITH_STATUS_OK;
        // The first run of a session sizes its buffers; a warm-up keeps that out of the figures.
        if (warmup) {
            st = once();
            warmup = false;
        }
        for (int k = 0; k < repeat && st == AURALITH_STATUS_OK; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            st = once();
            const double took = seconds_since(t0);
            if (k == 0 || took < best) best = took;
        }
        if (st != AURALITH_STATUS_OK) {
            std::fprintf(stderr, "engine_runner: %s: %s\n", c.path.c_str(), auralith_status_string(st));
            ++failures;
        }
        audio_total += audio_s;
        run_total += best;
        std::printf("clip\t%s\t%.3f\t%.4f\t%s\t%s\n", c.path.c_str(), audio_s, best,
                    vad ? "" : one_line(auralith_result_language(session)).c_str(),
                    vad ? vad_run.text().c_str() : one_line(auralith_result_text(session)).c_str());
        if (dictation) {
            // What dictation sets (the language), plus the decoding and timestamps of the direct call:
            // the default decoding's fallback samples with a fresh seed each run.
            auralith::binding::RunOptions options;
            if (!c.language.empty()) options.language = c.language;
            options.timestamps = uint8_t(rp.timestamps);
            if (greedy) {
                options.whisper = auralith::binding::WhisperOptions{};
                options.whisper->temperature = ext.temperature;
                options.whisper->temperature_step = ext.temperature_step;
                options.whisper->logprob_threshold = ext.logprob_threshold;
                options.whisper->compression_ratio_threshold = ext.compression_ratio_threshold;
            }
            auto r = dictation->run(pcm, options);
            const std::string text = r ? one_line(r.value().text.c_str()) : "error: " + r.error().fmt();
            std::printf("binding\t%s\t%d\t%s\n", c.path.c_str(), int(text == one_line(auralith_result_text(session))),
                        text.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("summary\t%.1f\t%.3f\t%.4f\t%.5f\t%ld\t%d\n", load_ms, audio_total, run_total,
                audio_total > 0 ? run_total / audio_total : 0.0, peak_rss_kb(), failures);
    if (session) auralith_session_free(session);
    vad_run.close();
    auralith_model_free(model);
    return failures ? 1 : 0;
}
