// The disk side of a download, without HTTP: scripted hand-overs from the
// transfer's side in, the draft, the digest and the outcome out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "digest.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"
#include "transfer/draft_writer.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Status = DownloadOutcome::Status;

// One step of the transfer's side.
struct Step {
    // Write, Fail, Abort and Finish each become a call on the writer. Settle calls nothing on it:
    // it only holds the script back until the blocks handed over have been given back.
    enum Kind { Write, Settle, Fail, Abort, Finish } kind;
    std::string text;  // Write: the bytes; Fail, Finish: the error
};
Step write(std::string bytes) {
    return {Step::Write, std::move(bytes)};
}
Step fail(std::string error) {
    return {Step::Fail, std::move(error)};
}
// The trailing underscore keeps the name apart from the C library's abort().
Step abort_() {
    return {Step::Abort, {}};
}
// Waits until every block handed over so far is done with: an error or an
// abort from the transfer's side is otherwise not ordered with the writes.
Step settle() {
    return {Step::Settle, {}};
}
// An empty text means that the transfer itself ended well; any other text is the error it ended
// with.
Step finish(std::string transfer_error = {}) {
    return {Step::Finish, std::move(transfer_error)};
}

// What is where the draft goes before the download starts.
enum class Draft { Free, NoDirectory, Symlink, HardLink };

class DraftWriterTest : public ::testing::Test {
  protected:
    // What the hooks reported during one script, gathered so that the tests can check it after the
    // writer has finished.
    struct Run {
        DownloadOutcome outcome;
        int done_calls = 0;
        // Counts blocks given back, whether they were written or not. Settle also waits on this
        // number.
        std::size_t blocks_done = 0;
        std::vector<std::uint64_t> progress;
    };

    // Returns the path the draft is to have, after putting in place whatever the case wants there.
    // The two link cases make the name lead to a file holding "keep", which the test reads again
    // afterwards to see that nothing was written through the link.
    std::filesystem::path prepare(Draft draft) {
        const auto path = dir_ / "disk-1.zfs.part";
        switch (draft) {
            case Draft::Free:
                break;
            case Draft::NoDirectory:
                return dir_ / "missing" / "disk-1.zfs.part";
            case Draft::Symlink:
                test::write_file(dir_ / "victim", "keep");
                std::filesystem::create_symlink(dir_ / "victim", path);
                break;
            case Draft::HardLink:
                test::write_file(dir_ / "victim", "keep");
                std::filesystem::create_hard_link(dir_ / "victim", path);
                break;
        }
        return path;
    }

    // Plays a script against a fresh writer and returns what its hooks saw. The hooks refer to
    // locals of this function, so it waits for done before it returns.
    Run run(const std::filesystem::path& draft, const std::vector<Step>& steps) {
        Run result;
        std::promise<void> finished;
        // Guards result, which the hooks change while this thread polls it in a Settle step and
        // reads it at the end.
        std::mutex mutex;
        DraftWriter::Hooks hooks;
        hooks.progress = [&](std::uint64_t written) {
            const std::lock_guard lock(mutex);
            result.progress.push_back(written);
        };
        hooks.block_done = [&] {
            // As the transfer does, the block given back is taken and filled
            // again at once: one given back while a lane still reads it
            // shows in the draft or the digest.
            if (auto reused = blocks_.take()) {
                std::fill_n(reused->data(), BlockCache::kBlockSize, '\xAA');
            }
            const std::lock_guard lock(mutex);
            // Counted last, after the block has been refilled and released, so a Settle that sees
            // the full count knows that the reuse is over as well.
            ++result.blocks_done;
        };
        hooks.done = [&](DownloadOutcome outcome) {
            {
                const std::lock_guard lock(mutex);
                result.outcome = std::move(outcome);
                ++result.done_calls;
            }
            // Signalled after the outcome is stored and the lock is released, so the waiting
            // thread wakes to a complete result.
            finished.set_value();
        };
        auto writer =
            std::make_shared<DraftWriter>(draft, disk_, std::move(hooks), std::nullopt, hashing_);
        // Blocks handed over so far. It is raised before the block is passed on, so Settle
        // compares against each write that came before it.
        std::size_t handed = 0;
        for (const auto& step : steps) {
            switch (step.kind) {
                case Step::Settle:
                    // The lock is taken anew for each look, so the hooks can get in between.
                    // EXPECT is used because gtest's ASSERT macros return without a value and
                    // cannot stand in a function that returns a Run.
                    EXPECT_TRUE(test::eventually(
                        [&] {
                            const std::lock_guard lock(mutex);
                            return result.blocks_done == handed;
                        },
                        10s));
                    break;
                case Step::Write: {
                    ++handed;
                    auto block = blocks_.take();
                    EXPECT_TRUE(block);
                    // The copy does not check the length: a step's text must be no longer than
                    // BlockCache::kBlockSize.
                    std::copy(step.text.begin(), step.text.end(), block->data());
                    // The block is moved into the writer. The length goes along because the text
                    // may fill only part of the block.
                    writer->write(std::move(*block), step.text.size());
                    break;
                }
                case Step::Fail:
                    writer->fail(step.text);
                    break;
                case Step::Abort:
                    writer->abort();
                    break;
                case Step::Finish:
                    writer->finish(step.text);
                    break;
            }
        }
        EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
        // Gives up this function's share of the writer once done has been reported, so the pause
        // below also covers anything that happens on its release.
        writer.reset();
        std::this_thread::sleep_for(10ms);  // a second `done` would show here
        const std::lock_guard lock(mutex);
        return result;
    }

    // Each script runs both ways: hashed on a lane, and as handed over.
    static constexpr std::array kHashings{DraftWriter::Hashing::OnALane,
                                          DraftWriter::Hashing::AsHandedOver};
    // Read by run() when it builds the writer. Tests that cover both ways set it before each call.
    DraftWriter::Hashing hashing_ = DraftWriter::Hashing::OnALane;
    test::TempDir dir_;
    boost::asio::io_context io_;
    // The cache is a service owned by io_, so io_ has to be declared first, and the reference is
    // good for as long as io_ lives.
    BlockCache& blocks_ = boost::asio::use_service<BlockCache>(io_);
    // Declared last and therefore destroyed first, while the cache and the directory still exist.
    BlockingPool disk_{2};
};

TEST_F(DraftWriterTest, OutcomeDraftAndDigestForEachScript) {
    // Exactly one full block, so the next write of seven bytes has to begin at the block's end
    // without a gap or an overlap.
    const std::string big = test::random_bytes(BlockCache::kBlockSize);
    // The scripts pin which end wins: an abort beats every error, the first fail() beats later
    // ones, and fail() beats the error given to finish(). They also show that finish() lets
    // earlier writes complete, so its row needs no settle(), while rows that expect bytes before a
    // fail() or an abort do. With no byte written, a failed or aborted download leaves no draft,
    // but an empty body that ends well leaves an empty one.
    const struct Case {
        std::string name;
        Draft draft;
        std::vector<Step> steps;
        Status status;
        std::string error;       // Failed: the outcome's text starts with it
        std::string written;     // the bytes written, in order
        bool draft_left = true;  // the draft exists afterwards, holding `written`
    } cases[] = {
        {"a whole body",
         Draft::Free,
         {write("abc"), write("def"), finish()},
         Status::Done,
         "",
         "abcdef"},
        {"an empty body", Draft::Free, {finish()}, Status::Done, "", ""},
        {"full blocks",
         Draft::Free,
         {write(big), write(big.substr(0, 7)), finish()},
         Status::Done,
         "",
         big + big.substr(0, 7)},
        {"the transfer fails after two blocks",
         Draft::Free,
         {write("abc"), write("def"), finish("Recv failure: Connection reset by peer")},
         Status::Failed,
         "Recv failure: Connection reset by peer",
         "abcdef"},
        {"ours is ahead of the transfer's",
         Draft::Free,
         {write("abc"), settle(), fail("body runs past 3 bytes"),
          finish("Failed writing received data to disk/application")},
         Status::Failed,
         "body runs past 3 bytes",
         "abc"},
        {"the first of ours wins",
         Draft::Free,
         {fail("first"), fail("second"), finish()},
         Status::Failed,
         "first",
         "",
         false},
        {"nothing is written after ours",
         Draft::Free,
         {write("abc"), settle(), fail("map a transfer block"), write("def"), finish()},
         Status::Failed,
         "map a transfer block",
         "abc"},
        {"an abort wins over every error",
         Draft::Free,
         {write("abc"), settle(), abort_(), write("def"), fail("late"), finish("late too")},
         Status::Aborted,
         "",
         "abc"},
        {"an abort before any byte",
         Draft::Free,
         {abort_(), write("abc"), finish()},
         Status::Aborted,
         "",
         "",
         false},
        {"the draft's directory is gone",
         Draft::NoDirectory,
         {write("abc"), finish()},
         Status::Failed,
         "create spool file: No such file or directory",
         "",
         false},
        {"an empty body whose directory is gone",
         Draft::NoDirectory,
         {finish()},
         Status::Failed,
         "create spool file: No such file or directory",
         "",
         false},
        {"a link planted under the draft's name",
         Draft::Symlink,
         {write("abc"), finish()},
         Status::Failed,
         "create spool file: ",
         "",
         false},
        {"a hard link under the draft's name",
         Draft::HardLink,
         {write("abc"), finish()},
         Status::Failed,
         "create spool file: not a regular file with a single link",
         "",
         false},
    };
    for (const auto hashing : kHashings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(hashing == DraftWriter::Hashing::OnALane ? "hashed on a lane"
                                                                  : "hashed as handed over");
            hashing_ = hashing;
            // Each case starts from an empty directory. A draft or victim left by the case before
            // would otherwise change the outcome, and creating a link under a name already taken
            // would throw.
            std::filesystem::remove_all(dir_.path());
            std::filesystem::create_directories(dir_.path());
            const auto draft = prepare(c.draft);
            std::size_t handed = 0;
            // Counts all the writes in the script, including those after a fail or an abort, since
            // their blocks have to come back too.
            for (const auto& s : c.steps) handed += s.kind == Step::Write ? 1 : 0;

            const Run r = run(draft, c.steps);
            EXPECT_EQ(r.done_calls, 1);
            EXPECT_EQ(r.outcome.status, c.status);
            if (c.status == Status::Failed) {
                // Only the beginning is compared, because the symlink row leaves the system's
                // reason after the prefix open.
                EXPECT_THAT(r.outcome.error, StartsWith(c.error));
            }
            // A digest is given only for a download that is done; a failed or aborted one has to
            // leave it empty, even if bytes were written.
            EXPECT_EQ(r.outcome.sha256_hex,
                      c.status == Status::Done ? test::sha256_hex(c.written) : "");
            EXPECT_EQ(r.outcome.bytes, c.written.size());
            EXPECT_EQ(r.blocks_done, handed);  // every block went back, written or not
            // An empty body may report no progress at all. If there was any, the last figure has
            // to be the total written.
            if (!r.progress.empty()) {
                EXPECT_EQ(r.progress.back(), c.written.size());
            }
            if (c.draft_left) {
                EXPECT_EQ(test::read_file(draft), c.written);
            } else if (c.draft == Draft::Free) {
                EXPECT_FALSE(std::filesystem::exists(draft));
            }
            // What a planted name points at is never touched.
            if (c.draft == Draft::Symlink || c.draft == Draft::HardLink) {
                EXPECT_EQ(test::read_file(dir_ / "victim"), "keep");
            }
        }
    }
}

// Blocks are written in the order they were handed over, however the disk
// threads take the work.
TEST_F(DraftWriterTest, ManyBlocksKeepTheirOrder) {
    std::vector<Step> steps;
    std::string body;
    // The remainder is taken before the 1 is added, so sizes run from 1 to at most 4096 and are
    // never 0: i = 1 gives 38, i = 110 gives 4071, and i = 111 wraps round to 12.
    for (unsigned i = 0; i < 200; ++i) {
        std::string piece = test::random_bytes(1 + i * 37 % 4096, i);
        body += piece;
        steps.push_back(write(std::move(piece)));
    }
    steps.push_back(finish());
    for (const auto hashing : kHashings) {
        SCOPED_TRACE(static_cast<int>(hashing));
        hashing_ = hashing;
        const auto draft = prepare(Draft::Free);
        // The second pass would otherwise meet the draft left by the first.
        std::filesystem::remove(draft);
        const Run r = run(draft, steps);
        ASSERT_EQ(r.outcome.status, Status::Done) << r.outcome.error;
        EXPECT_EQ(r.outcome.sha256_hex, test::sha256_hex(body));
        EXPECT_EQ(test::read_file(draft), body);
        // Figures are kept in the order the hook received them, so this says that the reported
        // total never went down.
        EXPECT_TRUE(std::ranges::is_sorted(r.progress));
    }
}

// finish_now() ends a writer that was given no blocks. The hook changes plain locals and they are
// checked right after the calls without waiting, so done has to run before finish_now() returns.
TEST_F(DraftWriterTest, FinishingAtOnceWritesNothing) {
    for (const bool aborted : {false, true}) {
        SCOPED_TRACE(aborted);
        DownloadOutcome got;
        int calls = 0;
        DraftWriter::Hooks hooks;
        hooks.done = [&](DownloadOutcome o) {
            got = std::move(o);
            ++calls;
        };
        auto writer =
            std::make_shared<DraftWriter>(dir_ / "never.zfs.part", disk_, std::move(hooks));
        // An abort beforehand changes the status to Aborted, yet the text passed to finish_now()
        // still reaches the outcome.
        if (aborted) writer->abort();
        writer->finish_now("start download thread: Resource temporarily unavailable");
        // A second call has to be ignored: neither the count of calls nor the stored error may
        // change.
        writer->finish_now("again");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got.status, aborted ? Status::Aborted : Status::Failed);
        EXPECT_EQ(got.error, "start download thread: Resource temporarily unavailable");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "never.zfs.part"));
    }
}

}  // namespace
}  // namespace quarn
