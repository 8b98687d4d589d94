// What a Windows program pays for many pages through the C runtime: for each
// name in the list, open the page, copy it whole in binary mode, close it.
// No search, no checks. For comparison only, under wine.
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    if (argc != 3)
        return 1;
    std::FILE* list = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!list || !out)
        return 1;
    static char block[64 * 1024];
    for (char name[4096]; std::fgets(name, sizeof name, list);) {
        name[std::strcspn(name, "\r\n")] = 0;
        std::FILE* page = std::fopen(name, "rb");
        if (!page)
            return 1;
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, page)) > 0;)
            if (std::fwrite(block, 1, got, out) != got)
                return 1;
        std::fclose(page);
    }
    return std::fclose(out) != 0;
}
