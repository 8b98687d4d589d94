// copy_body against the piece-by-piece model, on many generated pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "body.h"
#include "reference_body.h"
#include "stream_sink.h"
#include "temporary_file.h"

namespace {

bytes reference_body(const bytes& page) {
    file in = file_holding(page), out(std::tmpfile());
    reference_copy_body(in.get(), out.get());
    return contents(out.get());
}

// block_size 0: the built-in block.
bytes body(const bytes& page, std::size_t block_size, bool buffered) {
    file in = file_holding(page), out(std::tmpfile());
    if (!buffered)
        std::setvbuf(in.get(), nullptr, _IONBF, 0);
    if (block_size == 0) {
        copy_body(in.get(), out.get(), false);
    } else {
        std::vector<char> block(block_size);
        copy_body(in.get(), out.get(), false, block);
    }
    EXPECT_FALSE(std::ferror(in.get()));
    return contents(out.get());
}

// Pages built to hit every rule: markers on, near and across 999-byte piece
// borders, long lines, zero bytes, CR LF, Ctrl-Z, missing or repeated
// markers, and sizes that cross block borders.
class page_generator {
public:
    explicit page_generator(unsigned seed) : rng_(seed) {}

    bytes next() {
        // A quarter tiny, most up to 20 KB, some across one to three
        // built-in blocks.
        const std::size_t kind = below(16);
        const std::size_t size = kind < 4    ? below(300)
                                 : kind < 13 ? below(20000)
                                             : builtin_block / 2 + below(5 * builtin_block / 2);
        bytes page;
        if (below(4) == 0)
            page += "<html>\n<head>" + text(40) + "</head>\n";
        while (page.size() < size)
            page += fragment();
        if (below(3) == 0 && !page.empty())
            page.pop_back();  // no line feed at the end
        return page;
    }

private:
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    bytes text(std::size_t max_length) {
        static const char alphabet[] = "abodyxyz <>/<b>y</p>  \"=";
        bytes t;
        for (std::size_t n = below(max_length + 1); n > 0; --n)
            t += alphabet[below(sizeof alphabet - 1)];
        return t;
    }

    const char* marker() {
        static const char* const markers[] = {"<body>", "</body>", "<body", "</body", "<body class=x>"};
        return markers[below(5)];
    }

    bytes line_end() { return below(8) == 0 ? "\r\n" : "\n"; }

    bytes fragment() {
        switch (below(12)) {
        case 0:
            return marker() + line_end();
        case 1:
            return text(60) + marker() + text(60) + line_end();
        case 2: {
            // A marker placed near a 999-byte border of a long line.
            const std::size_t border = 999 * (1 + below(3));
            bytes line(border - 8 + below(12), 'w');
            line += marker();
            line += text(1200);
            return line + line_end();
        }
        case 3:
            return bytes(990 + below(2100), 'L') + line_end();
        case 4:
            return text(30) + bytes(1, '\0') + text(30) + (below(2) ? marker() : "") + line_end();
        case 5:
            return text(20) + "\x1a" + text(20) + line_end();
        case 6:
            return line_end();
        default:
            return text(150) + line_end();
        }
    }

    std::mt19937 rng_;
};

// The body as whole lines would give it, blind to pieces and zero bytes: the
// generated pages must often tell the two apart, or they test little.
bytes line_body(const bytes& page) {
    bytes out;
    bool inside = false;
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = std::min(page.find('\n', at), page.size() - 1) + 1;
        const bytes line = page.substr(at, end - at);
        at = end;
        if (!inside)
            inside = line.find("<body") != bytes::npos;
        else if (line.find("</body") != bytes::npos)
            break;
        else
            out += line;
    }
    return out;
}

TEST(CopyBody, MatchesThePieceModelOnGeneratedPages) {
    page_generator generator(20261222);
    int with_body = 0, where_pieces_matter = 0;
    const int pages = 2000;
    for (int i = 0; i < pages; ++i) {
        const bytes page = generator.next();
        const bytes expected = reference_body(page);
        with_body += !expected.empty();
        where_pieces_matter += expected != line_body(page);
        for (const std::size_t block_size : {std::size_t{0}, smallest_block, smallest_block + 7, 3 * smallest_block / 2 + 5}) {
            ASSERT_EQ(body(page, block_size, i % 2 == 0), expected)
                << "page " << i << " of " << page.size() << " bytes, block " << block_size;
        }
    }
    EXPECT_GT(with_body, pages / 4);
    EXPECT_GT(where_pieces_matter, pages / 20);
}

TEST(CopyBody, MarkersAroundBlockBorders) {
    // Every offset of the end marker around the first borders of the
    // built-in block and of a small one, on short and on long lines.
    for (const std::size_t line_length : {std::size_t{80}, std::size_t{5000}}) {
        for (std::size_t offset = builtin_block - 1010; offset < builtin_block + 8; offset += 1) {
            if (offset % 97 != 0 && offset < builtin_block - 12)
                continue;
            bytes page = "<body>\n";
            while (page.size() < offset)
                page += bytes(std::min(line_length, offset - page.size()), 'a') + "\n";
            page.resize(offset);
            page += "</body>\nafter\n";
            const bytes expected = reference_body(page);
            for (const std::size_t block_size : {std::size_t{0}, smallest_block})
                ASSERT_EQ(body(page, block_size, false), expected)
                    << "marker at " << offset << ", lines of " << line_length;
        }
    }
}

TEST(CopyBody, ReadsNoFurtherThanItWasToldWhateverFollows) {
    // What a page held when it was opened is all that is read of it, even
    // when more has come since: the body of that much of it, no more.
    bytes page = "<html>\n<body>\n";
    for (int i = 0; page.size() < 3 * smallest_block; ++i)
        page += "line " + std::to_string(i) + "\n";
    page += "</body>\nafter\n";
    const std::size_t start_line_end = page.find("<body>\n") + 7;
    for (const std::size_t most : {std::size_t{0}, std::size_t{3}, start_line_end - 1, start_line_end,
                                   start_line_end + 5, smallest_block, smallest_block + 1, page.size() - 8,
                                   page.size()}) {
        const bytes expected = reference_body(page.substr(0, most));
        for (const std::size_t block_size : {std::size_t{0}, smallest_block}) {
            file in = file_holding(page), out(std::tmpfile());
            if (block_size == 0) {
                copy_body(in.get(), out.get(), false, most);
            } else {
                std::vector<char> block(block_size);
                copy_body(in.get(), out.get(), false, block, most);
            }
            EXPECT_EQ(contents(out.get()), expected) << "at most " << most << ", block " << block_size;
            EXPECT_LE(std::ftell(in.get()), static_cast<long>(most)) << "at most " << most;
        }
    }
}

TEST(CopyBody, APageBegunElsewhereGivesTheSameBody) {
    // Its first bytes read already, the rest still in the file: wherever the
    // cut falls (in a marker, between CR and LF, at a piece border), in both
    // modes, the body is that of the whole page, read no further than told.
    bytes page = "<html>\r\n<body class=x>\r\n";
    for (int i = 0; page.size() < 2 * builtin_block / 3; ++i)
        page += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n") + (i % 97 ? "" : bytes(1200, 'w') + "\n");
    page += "</body>\r\nafter\r\n";
    const std::size_t start = page.find("<body");
    const std::size_t end = page.find("</body");
    for (const bool text_mode : {false, true}) {
        file whole_page = file_holding(page), whole_out(std::tmpfile());
        copy_body(whole_page.get(), whole_out.get(), text_mode);
        const bytes expected = contents(whole_out.get());
        for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, start, start + 3, start + 14, start + 15,
                                      std::size_t{999}, std::size_t{1000}, end - 1, end + 2, page.size() - 1,
                                      page.size()}) {
            file rest = file_holding(page);
            ASSERT_EQ(std::fseek(rest.get(), static_cast<long>(cut), SEEK_SET), 0);
            file out(std::tmpfile());
            stream_sink sink(out.get(), text_mode);
            copy_body(rest.get(), std::string_view(page).substr(0, cut), sink, text_mode, page.size() - cut);
            EXPECT_EQ(contents(out.get()), expected) << "cut at " << cut << (text_mode ? ", text mode" : "");
        }
        // All of it read already: the file is not touched.
        file out(std::tmpfile());
        stream_sink sink(out.get(), text_mode);
        copy_body(static_cast<std::FILE*>(nullptr), page, sink, text_mode, 0);
        EXPECT_EQ(contents(out.get()), expected) << "whole" << (text_mode ? ", text mode" : "");
    }
}

// A source that counts its reads, from bytes of its own.
class counting_source final : public page_source {
public:
    explicit counting_source(std::string_view bytes) : bytes_(bytes) {}
    std::size_t read(char* to, std::size_t wanted) override {
        ++reads;
        const std::size_t given = std::min(wanted, bytes_.size());
        std::copy_n(bytes_.data(), given, to);
        bytes_.remove_prefix(given);
        return given;
    }
    int reads = 0;

private:
    std::string_view bytes_;
};

TEST(CopyBody, SaysHowMuchItReadAndAsksASourceThatEndedNoMore) {
    // The run asks a page for a byte past its size and learns from the count
    // whether it got it; a page that fits one read costs that one read, in
    // both modes, however its end falls (a CR held back for its LF in text
    // mode among them).
    for (const bool text_mode : {false, true}) {
        for (const bytes& page : {bytes("<body>\nline\n</body>\n"), bytes("<body>\r\nline\r"),
                                  bytes("<body>\nno end marker\n")}) {
            counting_source source(page);
            file out(std::tmpfile());
            stream_sink sink(out.get(), text_mode);
            EXPECT_EQ(copy_body(&source, {}, sink, text_mode, page.size() + 1), page.size());
            EXPECT_EQ(source.reads, 1) << (text_mode ? "text mode" : "binary");
            // Asked for less than it has: all of that, and no more.
            counting_source longer(page);
            EXPECT_EQ(copy_body(&longer, {}, sink, text_mode, page.size() - 2), page.size() - 2);
        }
    }
}

// A sink that keeps what it is handed.
class recording_sink final : public body_sink {
public:
    bool write(std::string_view bytes) override {
        written_.append(bytes);
        return true;
    }
    const bytes& written() const { return written_; }

private:
    bytes written_;
};

TEST(CopyBody, RunsOfDroppedLinesAcrossBlocksGiveTheBodyOfTheRest) {
    // Stretches of text between long runs of lines that start with a zero
    // byte, which drops all of each: then a block may pass nothing on before
    // the next one is read, and its unfinished bytes move to the other block
    // more than once before anything is written.
    std::mt19937 random(7);
    const auto up_to = [&](std::size_t most) { return std::uniform_int_distribution<std::size_t>(0, most)(random); };
    for (int round = 0; round < 40; ++round) {
        bytes page = "<html>\n<body>\n";
        while (page.size() < 30 * smallest_block) {
            const bool dropped = random() % 2;
            for (std::size_t lines = 5 + up_to(60); lines > 0; --lines) {
                bytes line(up_to(dropped ? 990 : 2500), static_cast<char>('a' + round % 26));
                page += (dropped ? bytes(1, '\0') : bytes()) + line + "\n";
            }
        }
        page += "</body>\n";
        const bytes expected = reference_body(page);
        const std::size_t block_size = 2 * smallest_block + 2 * (random() % 4000);
        const std::size_t first = random() % 2 ? 0 : random() % 9000;
        file in = file_holding(page);
        ASSERT_EQ(std::fseek(in.get(), static_cast<long>(first), SEEK_SET), 0);
        std::vector<char> blocks(block_size);
        recording_sink sink;
        copy_body(in.get(), std::string_view(page).substr(0, first), sink, false, blocks, page.size() - first);
        ASSERT_EQ(sink.written(), expected) << "blocks of " << block_size / 2 << ", " << first << " read before";
    }
}

TEST(CopyBody, StopsWhenTheOutputFails) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    const bytes page = "<body>\n" + bytes(10 << 20, 'x');
    file in = file_holding(page);
    copy_body(in.get(), full, false);
    EXPECT_TRUE(std::ferror(full));
    EXPECT_LT(std::ftell(in.get()), static_cast<long>(page.size()));
    std::fclose(full);
}

}  // namespace
