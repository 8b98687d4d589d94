// The plain way to write the tool's copy, for comparison only: the
// piece-by-piece model of the tests (fgets, strstr, fputs) as a program.
#include <cstdio>

#include "reference_body.h"

int main(int argc, char* argv[]) {
    if (argc != 3)
        return 1;
    std::FILE* page = std::fopen(argv[1], "r");
    std::FILE* output = std::fopen(argv[2], "w");
    if (!page || !output)
        return 1;
    reference_copy_body(page, output);
    return std::fclose(output) != 0;
}
