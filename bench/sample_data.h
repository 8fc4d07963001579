// Sample data the benchmarks share.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace bench {

// Prose from a vocabulary of made-up words whose frequencies fall off like a
// natural language's: sentences, commas, lines of about 72 characters and
// paragraphs.
inline std::vector<uint8_t> text_data(std::size_t size) {
    static const char* syllables[] = {"an", "be", "con", "de", "er", "for", "ga", "in", "is", "ka", "le", "men",
                                      "no", "or", "pro", "re", "sa", "st", "ta", "ti", "un", "ver", "wa", "y",
                                      "ch", "ou", "ph", "qu", "ght", "mb", "ly", "ex", "im", "ze", "jo", "ck"};
    // The fixed seed makes every call with the same size return the same bytes.
    std::mt19937 rng(1);
    std::vector<std::string> words(8000);
    for (auto& w : words) {
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<uint8_t> out;
    out.reserve(size + 128);
    std::size_t line = 0;
    bool capital = true;
    while (out.size() < size) {
        const double x = u(rng);
        // Squaring a uniform x skews picks toward the front of the vocabulary: index 8000·x² is
        // below 2000 for half of all picks (x < 0.5).
        std::string w = words[std::size_t(double(words.size()) * x * x)];
        if (capital) w[0] = char(w[0] - 'a' + 'A');
        capital = false;
        // About 8 of every 100 words end a sentence and capitalise the next word; 6 more take a
        // comma.
        const unsigned r = rng() % 100;
        if (r < 8) {
            w += '.';
            capital = true;
        } else if (r < 14) {
            w += ',';
        }
        // A word that would pass column 72 starts a new line; after a full stop, one break in six
        // doubles into a paragraph break.
        if (line + w.size() > 72) {
            out.push_back('\n');
            if (capital && rng() % 6 == 0) out.push_back('\n');
            line = 0;
        } else if (line) {
            out.push_back(' ');
            ++line;
        }
        out.insert(out.end(), w.begin(), w.end());
        line += w.size();
    }
    // The last word may overshoot, so the output is trimmed to exactly size bytes; size 0 gives an
    // empty vector.
    out.resize(size);
    return out;
}

}  // namespace bench
