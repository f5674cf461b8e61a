// The pool side's pure parts: the senders it takes, and the answer lines
// both ends of a confirmed delivery read and write.
#include <gtest/gtest.h>

#include "receive/allow.hpp"
#include "transfer/confirmation.hpp"

namespace quarn {
namespace {

namespace ip = boost::asio::ip;

TEST(AllowList, TakesTheListedAddressesAndNetworksOnly) {
    receive::AllowList allow;
    ASSERT_TRUE(allow.add("10.1.0.0/16, 192.0.2.7"));
    ASSERT_TRUE(allow.add("fd00:1::/32"));
    struct Case {
        const char* peer;
        bool taken;
    };
    const Case cases[] = {
        {"10.1.200.3", true},     {"10.2.0.1", false},       {"192.0.2.7", true},
        {"192.0.2.8", false},     {"::ffff:10.1.0.9", true}, {"::ffff:10.9.0.9", false},
        {"fd00:1:ffff::1", true}, {"fd00:2::1", false},      {"127.0.0.1", false},
        {"::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allow.allows(ip::make_address(c.peer)), c.taken) << c.peer;
    }
    EXPECT_TRUE(receive::AllowList{}.allows(ip::make_address("203.0.113.1")));  // none: any
    receive::AllowList everything;
    ASSERT_TRUE(everything.add("0.0.0.0/0"));
    EXPECT_TRUE(everything.allows(ip::make_address("::ffff:203.0.113.1")));
    EXPECT_FALSE(everything.allows(ip::make_address("2001:db8::1")));
}

TEST(AllowList, RefusesWhatIsNoAddressOrNetwork) {
    for (const char* bad : {"pool-a", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x"}) {
        receive::AllowList allow;
        EXPECT_FALSE(allow.add(bad)) << bad;
    }
}

TEST(PoolAnswer, WhatOneEndWritesTheOtherReads) {
    const std::string sha(64, 'f');
    EXPECT_EQ(confirmed_line(12, sha), "OK 12 " + sha + "\n");
    EXPECT_EQ(parse_pool_answer(confirmed_line(12, sha)), PoolAnswer(PoolConfirmed{12, sha}));
    // A reason of many lines, and one longer than an answer may be.
    EXPECT_EQ(refused_line("exit 1:\nout of space"), "ERR exit 1: out of space\n");
    EXPECT_EQ(parse_pool_answer(refused_line("exit 1:\nout of space")),
              PoolAnswer(PoolRefused{"exit 1: out of space"}));
    const std::string long_reason = std::string(1017, 'x') + "\xC3\xA9\xC3\xA9";
    const std::string line = refused_line(long_reason);
    EXPECT_LE(line.size(), kPoolAnswerMax);
    EXPECT_EQ(line, "ERR " + std::string(1017, 'x') + "\xC3\xA9\n");  // cut between characters
    EXPECT_TRUE(std::holds_alternative<PoolRefused>(parse_pool_answer(line)));
}

TEST(PoolAnswer, OnlyTheExactFormsCount) {
    const std::string sha(64, 'a');
    const std::string silents[] = {std::string(""),          "OK",           "OK 12",
                                   "OK  12 " + sha,          "OK -1 " + sha, "OK 12 " + sha + " x",
                                   "OK 12 " + sha.substr(1), "ok 12 " + sha, "ERRX",
                                   "OK 12 " + sha + "\n\n",  "OK 12\n" + sha};
    for (const std::string& silent : silents) {
        EXPECT_EQ(parse_pool_answer(silent), PoolAnswer(PoolSilent{})) << silent;
    }
    EXPECT_EQ(parse_pool_answer("ERR"), PoolAnswer(PoolRefused{}));
}

TEST(PoolAnswer, APoolsTextIsCutAndEscaped) {
    EXPECT_EQ(pool_text("a\nb\x1b[2J"), "a\\nb\\u{1b}[2J");
    EXPECT_EQ(pool_text(std::string(300, 'y')), std::string(200, 'y'));
    EXPECT_EQ(pool_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace quarn
