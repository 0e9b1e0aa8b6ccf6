// Writes the standard fixture files into a directory (e.g. a fuzzer's seed corpus).
#include <cstdio>
#include <string>

#include "gguf_fixture.h"

using namespace vellicor::fixtures;

// Writes a complete small model with a tokenizer, each broken variant that broken_files() lists
// and two legacy files into the directory given. A failed write doesn't end the run; it is
// remembered and turns the exit code to 1, while a wrong argument count gives 2.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    // write_bytes stands left of &&, so it still runs after an earlier failure.
    auto put = [&](const std::string &name, const Bytes &b) { ok = write_bytes(dir + "/" + name, b) && ok; };

    GgufFixture model = model_fixture("cohere_asr", "test");
    model.boolean("stt.capability.translate", true).str_array("general.languages", {"en", "de"});
    add_tokenizer(model, {"gpt2", "qwen2", {"a", "b", "ab", "\xC4\xA0"}, {}, {1, 1, 1, 1}, {"a b"}});
    model.tensor_f32("frontend.window", {4}, {0.f, 0.5f, 1.f, 0.5f});
    put("model.gguf", model.bytes());
    for (const auto &c : broken_files()) put(std::string(c.name) + ".gguf", broken_file(c.kind));
    put("legacy_whisper.bin", legacy_whisper_file());
    put("legacy_silero.bin", legacy_silero_file());
    if (!ok) std::fprintf(stderr, "make_fixtures: could not write into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
