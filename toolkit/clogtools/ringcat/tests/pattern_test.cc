// -g's two ways of matching (the automaton and regexec) give the same
// answer for every pattern the automaton takes, on lines of letters of both
// cases, brackets, spaces and bytes past ASCII.
#include "lineinfo.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Gives fixed edge cases first, then 3000 random lines. The seed is constant and the raw generator
// output is reduced with %, not passed through a library distribution, so a failing line comes up
// again on the next run.
std::vector<std::string> subjects() {
    std::vector<std::string> all = {"", "a", "A", "ab", "AB", "b", "xx", "xxy", "]", "-", ".", "a\nb", "\xc0", "\xe0",
                                    "\xe9t\xe9", std::string("a\0b", 3)};
    // \xc0 and \xe0 differ by 0x20, just as "A" and "a" do, so a matcher that folds case past
    // ASCII would give itself away.
    const std::string letters = std::string("aAbBcCxXyY09 .-]:[\t\xc0\xe0\xe9\xff");
    std::mt19937 rng(33);
    for (int k = 0; k < 3000; ++k) {
        std::string s;
        // Lengths run from 0 to 11, so empty lines turn up here too.
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) s += letters[rng() % letters.size()];
        all.push_back(s);
    }
    return all;
}

TEST(Pattern, TheAutomatonAgreesWithRegexec) {
#if !defined(RINGCAT_HAVE_RE2)
    // The skip leaves the test at once; without RE2 the fastMatching() expectation below could not
    // hold.
    GTEST_SKIP() << "built without RE2: regexec alone matches";
#endif
    // A pattern added here must be one the automaton takes, since fastMatching() is expected for
    // each; others belong in the tests below.
    const std::vector<std::string> patterns = {
        "a", "ab|cd", "^a", "b$", "a.b", "a*b", "(ab)+", "[a-c]x", "[^a]", "[]a]", "[a-]", "[-a]",
        "[[:alpha:]]+[[:digit:]]", "[[:upper:]]", "[[:lower:]]b", "[[:space:]]", "[[:punct:]]", "[[:alnum:]]{3}",
        "x{2}", "x{1,3}y", "(a|)b", "a?b?c?", "^$", ".", "A", "Ab", "a|^b", "(^a|b$)", "[.]", "a{0}", "((a))",
        "B[^b]*b", "x+$", "^.{3,}$", "[[:upper:]][[:lower:]]", "[A-Z]", "[a-z]+", "y|Y", ".b.",
    };
    const std::vector<std::string> lines = subjects();
    for (const std::string &pattern : patterns) {
        SCOPED_TRACE(pattern);
        ringcat::Filter fast, slow;
        std::string why;
        ASSERT_TRUE(fast.setPattern(pattern.c_str(), &why)) << why;
        // The false keeps this filter on regexec, which makes it the reference for the other.
        ASSERT_TRUE(slow.setPattern(pattern.c_str(), &why, false)) << why;
        EXPECT_TRUE(fast.fastMatching());
        EXPECT_FALSE(slow.fastMatching());
        const ringcat::LineInfo plain;
        // Lines go in by pointer and size, so the one with a NUL inside is matched over all 3
        // bytes.
        for (const std::string &line : lines)
            EXPECT_EQ(fast.pass(plain, line.data(), line.size()), slow.pass(plain, line.data(), line.size()))
                << "line \"" << line << "\"";
    }
}

// Odd patterns regcomp takes: whichever way matches them, the answers are
// regexec's.
TEST(Pattern, OddPatternsMeanWhatRegcompMakesOfThem) {
    const std::vector<std::string> lines = subjects();
    for (const char *pattern : {"a{1", "{1}a", "a|*b", "(*a)", "a{,}", "x{1}{2}", "^*", "a(|b)", "a**", "a+?",
                                "[a]]", "a{", "()", "(a|)", "$a", "a^", "[[.a.]]", "[[=a=]]", "a{1,}b{0,0}",
                                "[:alpha:]", "[[:alpha:]-z]", "[a-]]", "[^]a]", "a{0,1}{0,1}"}) {
        SCOPED_TRACE(pattern);
        ringcat::Filter fast, slow;
        std::string why;
        // Whether an odd pattern compiles is up to the C library's regcomp, so its answer is asked
        // for here and not written into the table. The default filter must then accept or refuse
        // alike.
        const bool taken = slow.setPattern(pattern, &why, false);
        EXPECT_EQ(fast.setPattern(pattern, &why), taken);
        if (!taken) continue;
        const ringcat::LineInfo plain;
        for (const std::string &line : lines)
            EXPECT_EQ(fast.pass(plain, line.data(), line.size()), slow.pass(plain, line.data(), line.size()))
                << "line \"" << line << "\"";
    }
}

// What the automaton would read otherwise is left to regexec.
TEST(Pattern, EscapesAndOddBoundsGoToRegexec) {
#if !defined(RINGCAT_HAVE_RE2)
    GTEST_SKIP() << "built without RE2: regexec alone matches";
#endif
    for (const char *pattern : {"[\\]]", "a\\.b", "\\<word", "x{,2}", "caf\xc3\xa9"}) {
        SCOPED_TRACE(pattern);
        ringcat::Filter f;
        std::string why;
        // Being left to regexec is no error: the pattern is still accepted, and only
        // fastMatching() tells the difference.
        ASSERT_TRUE(f.setPattern(pattern, &why)) << why;
        EXPECT_FALSE(f.fastMatching());
    }
    ringcat::Filter f;
    std::string why;
    ASSERT_TRUE(f.setPattern("[\\]]", &why));
    const ringcat::LineInfo plain;
    // In brackets a backslash is itself: "[\]]" is a backslash and "]".
    EXPECT_TRUE(f.pass(plain, "\\]", 2));
    // The bracket closes at the first "]", so a match needs a backslash and then "]". Read as an
    // escape, the pattern would match this lone "]".
    EXPECT_FALSE(f.pass(plain, "]", 1));
}

} // namespace
