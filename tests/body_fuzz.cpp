// libFuzzer target: copy_body must give exactly what the piece-by-piece
// model gives, for any page, with the built-in block and with a small one
// whose borders the fuzzer can reach.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "body.h"
#include "reference_body.h"

namespace {

std::string collected(char* buffer, std::size_t size) {
    std::string s(buffer, size);
    std::free(buffer);
    return s;
}

template <typename Copy>
std::string body_of(const std::uint8_t* data, std::size_t size, Copy copy) {
    std::FILE* page = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* output = open_memstream(&buffer, &length);
    if (!page || !output)
        std::abort();
    copy(page, output);
    std::fclose(page);
    std::fclose(output);
    return collected(buffer, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;  // fmemopen wants at least one byte
    const std::string expected = body_of(data, size, reference_copy_body);
    static std::vector<char> small_block(smallest_block);
    const std::string with_small_block = body_of(data, size, [](std::FILE* page, std::FILE* output) {
        copy_body(page, output, false, small_block);
    });
    const std::string with_builtin_block = body_of(data, size, [](std::FILE* page, std::FILE* output) {
        copy_body(page, output, false);
    });
    if (with_small_block != expected || with_builtin_block != expected) {
        std::fprintf(stderr, "copy_body differs from the model on a page of %zu bytes\n", size);
        std::abort();
    }
    return 0;
}
