#pragma once

#include <cstdio>
#include <cstring>

// The body as a plain line reader sees it, one piece of at most 999 bytes at
// a time: the model that copy_body must match byte for byte. C string
// functions stop at a zero byte, which is what ends a piece's text.
inline void reference_copy_body(std::FILE* page, std::FILE* output) {
    char piece[1000];
    while (std::fgets(piece, sizeof piece, page)) {
        if (std::strstr(piece, "<body")) {
            while (std::fgets(piece, sizeof piece, page)) {
                if (std::strstr(piece, "</body"))
                    return;
                std::fputs(piece, output);
            }
            return;
        }
    }
}
