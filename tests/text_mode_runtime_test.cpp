// Windows only: the tool's own text-mode reading and writing against the C
// runtime's text mode ("r" and "w"), which they stand in for. Any difference
// in the bytes fails.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "body.h"
#include "reference_body.h"
#include "stream_sink.h"
#include "text_mode.h"

namespace {

using bytes = std::string;

constexpr const char* scratch = "text_mode_test.tmp";
constexpr const char* scratch_output = "text_mode_test.out";
constexpr const char* scratch_reference = "text_mode_test.ref";

void write_raw(const char* name, const bytes& content) {
    std::FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(std::fclose(f), 0);
}

bytes read_raw(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    EXPECT_NE(f, nullptr);
    bytes all;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        all.append(chunk, got);
    std::fclose(f);
    return all;
}

// What the runtime's text mode reads of a file: in one unbuffered read,
// larger than the file. (Wine's runtime reads on after a Ctrl-Z when a read
// spans two of its buffers; a single read is exact.)
bytes read_by_runtime(const char* name) {
    std::FILE* f = std::fopen(name, "r");
    EXPECT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    static char all[1 << 20];
    const std::size_t got = std::fread(all, 1, sizeof all, f);
    EXPECT_TRUE(std::feof(f));
    std::fclose(f);
    return bytes(all, got);
}

// Files built to meet every rule at every border: runs of CR, CR LF, lone
// CRs, Ctrl-Z after a CR and alone, long lines with a CR near the 999-byte
// piece borders, body markers, and stretches that move all of them across
// the borders of the reader's blocks.
class text_generator {
public:
    explicit text_generator(unsigned seed) : rng_(seed) {}

    bytes next() {
        bytes text;
        const std::size_t size = below(4) == 0 ? below(40) : below(30000);
        if (below(2) == 0)
            text += "<body>\r\n";
        while (text.size() < size)
            text += fragment();
        return text;
    }

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    bytes fragment() {
        switch (below(12)) {
        case 0:
            return bytes(1 + below(5), '\r');
        case 1:
            return bytes(1 + below(4), '\r') + "\n";
        case 2:
            return below(20) == 0 ? "\r\x1a" : "\r";
        case 3:
            return below(30) == 0 ? "\x1a" : "\n";
        case 4: {
            // A CR right before, on or after a piece border.
            bytes line(997 + below(5), 'p');
            line[line.size() - 1 - below(3)] = '\r';
            return line + "\r\n";
        }
        case 5:
            return bytes(2000 + below(5000), 'q');  // moves what follows across block borders
        case 6:
            return below(2) == 0 ? "</body>\r\n" : "<body>\r\n";
        default:
            return bytes(below(80), 'a' + static_cast<char>(below(26))) + "\r\n";
        }
    }

    std::mt19937 rng_;
};

std::vector<bytes> generated_texts() {
    std::vector<bytes> texts = {"", "\r", "\n", "\x1a", "\r\n", "\r\r\n", "a\r", "\r\x1a\n"};
    // A CR LF, a CR and a Ctrl-Z on and next to the first borders of a
    // 4 KiB block and of a reader's room of 2048 bytes.
    for (const std::size_t border : {std::size_t{2048}, std::size_t{4096}})
        for (std::size_t at = border - 3; at <= border + 2; ++at)
            for (const bytes tail : {"\r\nx\r\n", "\rx", "\x1a" "x\r\n", "\r\x1a" "x"})
                texts.push_back(bytes(at, 'b') + tail);
    text_generator generator(20261222);
    while (texts.size() < 400)
        texts.push_back(generator.next());
    return texts;
}

TEST(TextModeAgainstTheRuntime, Reading) {
    for (const bytes& text : generated_texts()) {
        write_raw(scratch, text);
        const bytes expected = read_by_runtime(scratch);
        for (const std::size_t room_size : {std::size_t{2}, std::size_t{3}, std::size_t{997}, std::size_t{2048}}) {
            std::FILE* f = std::fopen(scratch, "rb");
            text_mode_reading reading;
            std::vector<char> room(room_size);
            bytes got;
            for (std::size_t size; (size = reading.read(f, room)) > 0;)
                got.append(room.data(), size);
            std::fclose(f);
            ASSERT_EQ(got, expected) << "a text of " << text.size() << " bytes, rooms of " << room_size;
        }
    }
}

TEST(TextModeAgainstTheRuntime, Writing) {
    for (const bytes& text : generated_texts()) {
        std::FILE* runtime = std::fopen(scratch, "w");
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), runtime), text.size());
        std::fclose(runtime);
        const bytes expected = read_raw(scratch);
        // In one piece, and in pieces that split CRs from their LFs.
        for (const std::size_t piece : {text.size() + 1, std::size_t{1}, std::size_t{1000}}) {
            std::FILE* f = std::fopen(scratch_output, "wb");
            stream_sink sink(f, true);
            for (std::size_t at = 0; at < text.size(); at += piece)
                ASSERT_TRUE(sink.write(std::string_view(text).substr(at, piece)));
            std::fclose(f);
            ASSERT_EQ(read_raw(scratch_output), expected) << "a text of " << text.size() << " bytes";
        }
    }
}

TEST(TextModeAgainstTheRuntime, CopyBody) {
    // The body as the plain line reader finds it in what the runtime reads of
    // the page, written in the runtime's text mode; against copy_body's own
    // text mode, in small and in built-in blocks.
    std::vector<char> small_block(smallest_block);
    for (const bytes& text : generated_texts()) {
        write_raw(scratch, text);
        write_raw(scratch_output, read_by_runtime(scratch));
        {
            std::FILE* page = std::fopen(scratch_output, "rb");
            std::FILE* out = std::fopen(scratch_reference, "w");
            reference_copy_body(page, out);
            std::fclose(page);
            std::fclose(out);
        }
        const bytes expected = read_raw(scratch_reference);
        for (const bool small : {true, false}) {
            std::FILE* page = std::fopen(scratch, "rb");
            std::FILE* out = std::fopen(scratch_output, "wb");
            if (small)
                copy_body(page, out, true, small_block);
            else
                copy_body(page, out, true);
            std::fclose(page);
            std::fclose(out);
            ASSERT_EQ(read_raw(scratch_output), expected)
                << "a page of " << text.size() << " bytes, " << (small ? "small" : "built-in") << " block";
        }
    }
}

}  // namespace
