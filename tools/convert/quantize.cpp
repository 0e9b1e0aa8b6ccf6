// Quantises rows of float32 read from standard input into one ggml type, written
// to standard output, through ggml's own quantiser so that the converter's
// blocks are the ones the engine's kernels expect.
//   vellicor_quantize TYPE ROW_LENGTH < rows.f32 > rows.TYPE
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

// Returns 1 so that a caller can print the reason and set the exit status in one return statement.
int fail(const std::string &why) {
    std::fprintf(stderr, "vellicor_quantize: %s\n", why.c_str());
    return 1;
}

// Asks ggml for each type's name in turn, so it accepts whatever names the linked library reports,
// in any letter case. The out argument is set only on a match.
bool type_by_name(const char *name, ggml_type &out) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const char *n = ggml_type_name(ggml_type(t));
        // Slots with no name or a zero size are passed over, so they cannot be chosen.
        if (n && ggml_type_size(ggml_type(t)) > 0 && strcasecmp(n, name) == 0) {
            out = ggml_type(t);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return fail("usage: vellicor_quantize TYPE ROW_LENGTH < f32 > quantised");
    ggml_type type;
    if (!type_by_name(argv[1], type)) return fail(std::string("unknown type ") + argv[1]);
    // The quantise call below passes a null importance matrix, so types that cannot do without one
    // stop here.
    if (ggml_quantize_requires_imatrix(type)) return fail(std::string(argv[1]) + " needs an importance matrix");
    char *end = nullptr;
    const long long row = std::strtoll(argv[2], &end, 10);
    // Trailing text, as in 256x, leaves end on the x and is refused; an empty argument parses as 0
    // and is refused too.
    if (!end || *end || row <= 0) return fail("row length must be a positive integer");
    // With blocks of 32, a row of 96 makes three blocks, while 100 would leave 4 values over.
    if (row % ggml_blck_size(type) != 0) {
        return fail("row length " + std::to_string(row) + " is not a multiple of the block size " +
                    std::to_string(ggml_blck_size(type)));
    }
    std::vector<float> values;
    float buf[4096];
    size_t got;
    while ((got = std::fread(buf, sizeof(float), 4096, stdin)) > 0) values.insert(values.end(), buf, buf + got);
    // A zero from fread means either end of input or an error, and only ferror tells them apart.
    if (std::ferror(stdin)) return fail("cannot read standard input");
    // The empty test is needed because 0 values would pass the remainder test.
    if (values.empty() || values.size() % size_t(row) != 0) return fail("input is not whole rows of float32");
    const int64_t rows = int64_t(values.size()) / row;
    std::vector<uint8_t> out(ggml_row_size(type, row) * size_t(rows));
    ggml_quantize_init(type);
    const size_t written = ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, row, nullptr);
    if (written != out.size()) return fail("quantiser wrote an unexpected size");
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return fail("cannot write standard output");
    // Buffered bytes may still fail to go out here, so the flush decides the exit status.
    return std::fflush(stdout) == 0 ? 0 : fail("cannot write standard output");
}
