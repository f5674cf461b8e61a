/*
 * Checks the .env reader in three parts: turning text into ordered pairs, finding the file that
 * applies to a directory, and loading it into the environment. The first two are compared by their
 * return values alone. The load test goes through a real file, the working directory and getenv,
 * all shared by the process, so it must not run beside code that relies on them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/dotenv.hpp"
#include "temp_dir.hpp"

namespace quarn {
namespace {

using dotenv::Entry;
using Entries = std::vector<Entry>;

struct ParseCase {
    const char* name;
    const char* text;
    Entries expected;
};

class DotenvParse : public ::testing::TestWithParam<ParseCase> {};

// Compares whole lists, so the order and number of entries count as well as their text.
TEST_P(DotenvParse, Entries) {
    EXPECT_EQ(dotenv::parse(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DotenvParse,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"no_trailing_newline", "A=1", {{"A", "1"}}},
        ParseCase{"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"comments_and_blanks", "# c\n\n  \nA=1 # note\n#B=2\n", {{"A", "1"}}},
        ParseCase{"hash_inside_value", "URL=http://h/#frag\n", {{"URL", "http://h/#frag"}}},
        ParseCase{"export_prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"blanks_around_equals", "A = 1 \n", {{"A", "1"}}},
        ParseCase{"empty_value", "A=\nB=2\n", {{"A", ""}, {"B", "2"}}},
        ParseCase{"single_quoted_literal", "A='x \\n $y # z'\n", {{"A", "x \\n $y # z"}}},
        ParseCase{"double_quoted_escapes", "A=\"a\\nb\\t\\\"c\\\\\"\n", {{"A", "a\nb\t\"c\\"}}},
        ParseCase{"double_quoted_multiline", "A=\"l1\nl2\"\nB=3\n", {{"A", "l1\nl2"}, {"B", "3"}}},
        ParseCase{"quoted_then_comment", "A='v' # c\n", {{"A", "v"}}},
        ParseCase{"equals_in_value", "A=b=c\n", {{"A", "b=c"}}},
        ParseCase{"dotted_key", "a.b_C=1\n", {{"a.b_C", "1"}}},
        // A malformed line stops reading; what came before stays.
        ParseCase{"missing_equals_stops", "A=1\nJUNK\nB=2\n", {{"A", "1"}}},
        ParseCase{"bad_key_stops", "A=1\n1X=2\nB=3\n", {{"A", "1"}}},
        ParseCase{"unterminated_quote_stops", "A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
        ParseCase{"text_after_quote_stops", "A='x' y\nB=2\n", Entries{}},
        ParseCase{"empty", "", Entries{}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DotenvFind, WalksUpToTheFirstParentWithAFile) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a/b/c");
    test::write_file(dir / "a/.env", "X=1\n");
    // Neither c nor b has a file yet, so the search reaches a. Once b has one, the nearer file
    // wins.
    EXPECT_EQ(dotenv::find(dir / "a/b/c"), dir / "a/.env");
    test::write_file(dir / "a/b/.env", "X=2\n");
    EXPECT_EQ(dotenv::find(dir / "a/b/c"), dir / "a/b/.env");
}

// Changes the working directory and the environment, so it restores both.
TEST(DotenvLoad, SetsOnlyVariablesNotYetPresent) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "work");
    // The file lies one level above the working directory, so load() has to walk up. The broken
    // third line stops reading, which leaves QP_DOTENV_AFTER unset.
    test::write_file(dir / ".env",
                     "QP_DOTENV_NEW=from-file\nQP_DOTENV_SET=from-file\nBROKEN LINE\n"
                     "QP_DOTENV_AFTER=x\n");
    ::setenv("QP_DOTENV_SET", "from-env", 1);
    ::unsetenv("QP_DOTENV_NEW");
    ::unsetenv("QP_DOTENV_AFTER");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir / "work");
    dotenv::load();
    std::filesystem::current_path(cwd);

    EXPECT_STREQ(std::getenv("QP_DOTENV_NEW"), "from-file");
    EXPECT_STREQ(std::getenv("QP_DOTENV_SET"), "from-env");
    EXPECT_EQ(std::getenv("QP_DOTENV_AFTER"), nullptr);
    ::unsetenv("QP_DOTENV_NEW");
    ::unsetenv("QP_DOTENV_SET");
}

}  // namespace
}  // namespace quarn
