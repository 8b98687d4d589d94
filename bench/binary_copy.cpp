// The fastest a Windows program can copy a file through the C runtime: binary
// mode, large blocks, no translation. For comparison only, under wine.
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 3)
        return 1;
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out)
        return 1;
    static char block[768 * 1024];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;)
        if (std::fwrite(block, 1, got, out) != got)
            return 1;
    return std::fclose(out) != 0 || std::ferror(in);
}
