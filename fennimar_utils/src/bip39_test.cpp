/*
 * Tests phrase checking, seed derivation and phrase generation. Known phrases must give known
 * seeds, however their words are spaced or encoded, and malformed ones must be refused with exact
 * messages. Most tests start from one valid twelve-word phrase and its seed, then alter the phrase
 * in a single respect.
 */
#include "fennimar_utils/bip39.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bip39_words.hpp"
#include "key_vectors_test.hpp"

namespace fennimar_utils::crypto {
namespace {

const std::string kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kAbandonSeed =
    "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
    "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4";

std::string seed_hex(const std::string& phrase) {
    auto seed = mnemonic_to_seed(phrase);
    // A refusal becomes text that no hex seed can equal, so a failed comparison shows the reason.
    if (!seed) return "error: " + seed.error().to_string();
    return hex::encode(*seed);
}

std::vector<std::string> words_of(const std::string& phrase) {
    std::istringstream in(phrase);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Bip39Test, WordListIsTheSortedEnglishList) {
    EXPECT_EQ(detail::kBip39English.front(), "abandon");
    EXPECT_EQ(detail::kBip39English.back(), "zoo");
    // The lookup is a binary search and would miss words in an unsorted list.
    EXPECT_TRUE(std::is_sorted(detail::kBip39English.begin(), detail::kBip39English.end()));
}

TEST(Bip39Test, SeedsMatchReferenceVectors) {
    const auto v = testing::load_vectors("bip39_vectors.json");
    ASSERT_FALSE(v.is_discarded());
    // Collects the word counts met, so the test also fails if the vectors stop covering one of the
    // five allowed lengths.
    std::set<int> counts;
    for (const auto& c : v["valid"]) {
        const std::string phrase = c["phrase"];
        EXPECT_TRUE(validate_mnemonic(phrase)) << phrase;
        EXPECT_EQ(seed_hex(phrase), c["seed"]) << phrase;
        counts.insert(c["words"].get<int>());
    }
    EXPECT_EQ(counts, (std::set<int>{12, 15, 18, 21, 24}));
    EXPECT_EQ(seed_hex(kAbandon), kAbandonSeed);
}

TEST(Bip39Test, WhiteSpaceBetweenWordsNeverChangesTheSeed) {
    // Puts sep between words only, with lead and trail around the whole phrase.
    auto join = [](const std::string& sep, const std::string& lead, const std::string& trail) {
        std::string out = lead;
        const auto words = words_of(kAbandon);
        for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
        return out + trail;
    };
    const std::string variants[] = {
        join("  ", "", ""),
        join("\t", "", ""),
        join(" \n\t ", "  ", "\n"),
        join("\xc2\xa0", "", ""),       // no-break space
        join("\xe3\x80\x80", "", ""),   // ideographic space
    };
    for (const auto& phrase : variants) EXPECT_EQ(seed_hex(phrase), kAbandonSeed) << phrase;
}

TEST(Bip39Test, CompatibilityFormsAreNormalisedBeforeLookup) {
    // Full-width letters decompose to ASCII under NFKD.
    const std::string fullwidth_about = "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x8f\xef\xbd\x95\xef\xbd\x94";
    // Cuts off the five letters of "about" and puts the full-width spelling in their place.
    const std::string phrase = kAbandon.substr(0, kAbandon.size() - 5) + fullwidth_about;
    EXPECT_EQ(seed_hex(phrase), kAbandonSeed);
}

TEST(Bip39Test, RefusedPhrases) {
    const std::string prefix = "invalid seed phrase: ";
    auto words = words_of(kAbandon);
    // Works on a copy, so the cases do not affect each other.
    auto with_word = [&](std::size_t i, const std::string& w) {
        auto copy = words;
        copy[i] = w;
        std::string out;
        for (const auto& x : copy) out += (out.empty() ? "" : " ") + x;
        return out;
    };
    // Dropping the first word leaves 11; two phrases and one more word make 12 + 12 + 1 = 25.
    std::string eleven = kAbandon.substr(kAbandon.find(' ') + 1);
    std::string twenty_five = kAbandon + " " + kAbandon + " abandon";
    // The unknown words take different ways through the lookup: "abou" stops at "about" and fails
    // the equality check, while "zzz" sorts after "zoo" and reaches the end of the list. The last
    // two phrases use known words only, so the checksum alone refuses them. Word numbers in the
    // messages count from 0.
    const std::pair<std::string, std::string> cases[] = {
        {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
        {eleven, "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
        {twenty_five, "mnemonic has an invalid word count: 25. Word count must be 12, 15, 18, 21, or 24"},
        {kAbandon + " abandon", "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
        {with_word(3, "Abandon"), "mnemonic contains an unknown word (word 3)"},
        {with_word(0, "ABANDON"), "mnemonic contains an unknown word (word 0)"},
        {with_word(11, "abou"), "mnemonic contains an unknown word (word 11)"},
        {with_word(5, "zzz"), "mnemonic contains an unknown word (word 5)"},
        {with_word(11, "abandon"), "the mnemonic has an invalid checksum"},
        {with_word(0, "ability"), "the mnemonic has an invalid checksum"},
    };
    for (const auto& [phrase, reason] : cases) {
        SCOPED_TRACE(phrase);
        const auto v = validate_mnemonic(phrase);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, prefix + reason);
        EXPECT_FALSE(v.error().line.has_value());
        // Deriving a seed must refuse the phrase with the same message as validating it.
        const auto s = mnemonic_to_seed(phrase);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, prefix + reason);
    }
}

TEST(Bip39Test, GeneratedPhrasesAreValidTwelveWordPhrases) {
    const auto a = generate_mnemonic();
    const auto b = generate_mnemonic();
    // Both results must hold a phrase before they are dereferenced below.
    ASSERT_TRUE(a && b);
    // Each phrase comes from 128 random bits, so two equal ones would point to a broken random
    // source rather than to chance.
    EXPECT_NE(*a, *b);
    for (const auto& phrase : {*a, *b}) {
        EXPECT_EQ(words_of(phrase).size(), 12u);
        // words_of skips runs of spaces, so a doubled separator has to be looked for separately.
        EXPECT_EQ(phrase.find("  "), std::string::npos);
        EXPECT_TRUE(validate_mnemonic(phrase)) << phrase;
    }
}

}  // namespace
}  // namespace fennimar_utils::crypto
