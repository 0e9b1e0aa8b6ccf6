// speech_fixture_model PATH: writes the tiny Cohere model whose transcript is "hello world" whatever it hears.
#include <cstdio>

#include "cohere_fixture.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: speech_fixture_model PATH\n");
        return 2;
    }
    using namespace cohere_test;
    CohereFile f;
    Dims d;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
    rig_decoder(f, d,
                {piece_id("\xE2\x96\x81"
                          "hello"),
                 piece_id("\xE2\x96\x81"
                          "world")});
    return f.write(argv[1]) ? 0 : 1;
}
