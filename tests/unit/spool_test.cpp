// Spool names, the free-space guard, and the orphan clean-up on a scratch
// directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global_log.hpp"
#include "temp_dir.hpp"
#include "transfer/spool.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0f0e0d0c-0b0a-0908-0706-050403020100";

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SpoolName, FromTheLastSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h/images/base-13.2.zfs?v=2", "base-13.2"},
        {"http://h/images/", "image"},
        {"http://h/a b+c.img", "a_b_c.img"},
        {"http://h/disk.zfs#top", "disk"},
        {"no-slash.zfs?x", "no-slash"},
        {"http://h/.zfs", "image"},
        {"http://h/a.zfs.zfs", "a.zfs"},
        {"http://h/base.ZFS", "base.ZFS"},
        {"http://h/" + std::string(100, 'x'), std::string(64, 'x')},
        {"http://h/" + repeat("\xc3\xa9", 10), std::string(10, '_')},
        {"http://h/%2e%2e", "_2e_2e"},
        {"http://h/..", ".."},
        {"http://h/\xff\xfe", "__"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(spool_name(url), name) << url;
}

TEST(SpoolPath, NamesStayInsideTheSpool) {
    const fs::path dir = "/spool";
    EXPECT_EQ(spool_path(dir, kId, "http://h/base.ZFS"),
              fs::path("/spool/base.ZFS-" + kId + ".zfs"));
    EXPECT_EQ(draft_path(spool_path(dir, kId, "http://h/x.zfs")),
              fs::path("/spool/x-" + kId + ".zfs.part"));
    // Whatever the URL holds, the name is one plain component.
    for (const char* url :
         {"http://h/../../etc/passwd", "http://h/..", "..\\..\\x", "http://h/a/"}) {
        const fs::path p = spool_path(dir, kId, url);
        EXPECT_EQ(p.parent_path(), dir) << url;
        EXPECT_EQ(p.filename().string().find('/'), std::string::npos);
    }
}

TEST(FreeSpace, BoundaryAndSaturation) {
    EXPECT_TRUE(check_free_space(100, 60, 40));
    EXPECT_EQ(check_free_space(99, 60, 40).error(), "free 99 < image 60 + gap 40");
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(check_free_space(max - 1, 10, max - 5).error(),
              fmt::format("free {} < image 10 + gap {}", max - 1, max - 5));
    EXPECT_TRUE(check_free_space(max, 10, max - 5));  // saturates at the maximum
}

// What statvfs reports, FreeBSD's values past the reserve among them.
TEST(FreeSpace, FromStatvfsFields) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(free_bytes(1000, 4096), 4096000u);
    EXPECT_EQ(free_bytes(0, 4096), 0u);
    // -1 and -123456 blocks copied into the unsigned field: nothing free.
    EXPECT_EQ(free_bytes(static_cast<std::uint64_t>(std::int64_t{-1}), 4096), 0u);
    EXPECT_EQ(free_bytes(static_cast<std::uint64_t>(std::int64_t{-123456}), 32768), 0u);
    EXPECT_FALSE(
        check_free_space(free_bytes(static_cast<std::uint64_t>(std::int64_t{-8}), 4096), 1, 0));
    // The largest positive count with a large fragment saturates.
    EXPECT_EQ(
        free_bytes(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 65536),
        max);
}

TEST(PrepareSpool, CreatesTheDirectoryAndGuardsFreeSpace) {
    test::TempDir dir;
    EXPECT_TRUE(prepare_spool(dir / "a/b", 1, 0));
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    const auto full = prepare_spool(dir / "a/b", 1, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("free ")) << full.error();
    EXPECT_TRUE(full.error().ends_with(" < image 1 + gap 18446744073709551615"));
    test::write_file(dir / "file", "");
    const auto blocked = prepare_spool(dir / "file/sub", 1, 0);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("cannot create spool dir " +
                                            (dir / "file/sub").string() + ": "))
        << blocked.error();
}

TEST(ActiveSpoolFile, SuffixMatchOnTheStem) {
    const std::set<std::string> active = {kId};
    const std::pair<std::string, bool> cases[] = {
        {"img-" + kId + ".zfs", true},
        {"img-" + kId + ".zfs.part", true},
        {"img-" + kId, true},
        {"img-" + kId + "x.zfs", false},
        {"img" + kId + ".zfs", false},
        {"img-" + kId + ".part", false},
        {"\xff-" + kId + ".zfs", false},
        {"", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_active_spool_file(fs::path("/spool") / name, active), expected) << name;
    }
    EXPECT_FALSE(is_active_spool_file("/spool/img-" + kId + ".zfs", {}));
}

TEST(CleanupOrphans, RemovesOnlyUnownedRegularSpoolFiles) {
    auto& log = test::GlobalLog::instance();
    test::TempDir dir;
    const std::string other = "11111111-2222-3333-4444-555555555555";
    for (const auto& name :
         {"img-" + kId + ".zfs", "img-" + kId + ".zfs.part", "img-" + other + ".zfs",
          "img-" + other + ".zfs.part", std::string("x.zfs"), std::string("notes.txt")}) {
        test::write_file(dir / name, "data");
    }
    fs::create_directory(dir / ".zfs");
    fs::create_directory(dir / "d.zfs");
    fs::create_symlink(dir / "notes.txt", dir / "link.zfs");
    int asked = 0;
    const auto removed = cleanup_orphans(dir.path(), [&] {
        ++asked;
        return std::set<std::string>{kId};
    });
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(asked, 1);
    for (const auto& kept :
         {"img-" + kId + ".zfs", "img-" + kId + ".zfs.part", std::string("notes.txt"),
          std::string(".zfs"), std::string("d.zfs"), std::string("link.zfs")}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
    }
    EXPECT_FALSE(fs::exists(dir / "x.zfs"));
    EXPECT_EQ(log.count("removed orphaned spool file " + (dir / "x.zfs").string()), 1u);
    // Once the job is gone its files go too.
    EXPECT_EQ(cleanup_orphans(dir.path(), [] { return std::set<std::string>{}; }), 2u);
}

TEST(CleanupOrphans, UnreadableDirectoryCountsNothing) {
    auto& log = test::GlobalLog::instance();
    test::TempDir dir;
    const auto missing = dir / "missing";
    bool asked = false;
    EXPECT_EQ(cleanup_orphans(missing,
                              [&] {
                                  asked = true;
                                  return std::set<std::string>{};
                              }),
              0u);
    EXPECT_FALSE(asked);
    EXPECT_EQ(log.count("cannot read spool dir " + missing.string() +
                        " for cleanup: No such file or directory"),
              1u);
}

TEST(RemoveSpoolFile, MissingIsSilentOtherErrorsWarn) {
    auto& log = test::GlobalLog::instance();
    test::TempDir dir;
    test::write_file(dir / "f.zfs", "x");
    remove_spool_file(dir / "f.zfs");
    EXPECT_FALSE(fs::exists(dir / "f.zfs"));
    const auto before = log.records().size();
    remove_spool_file(dir / "f.zfs");
    EXPECT_EQ(log.records().size(), before);
    fs::create_directory(dir / "busy.zfs");
    remove_spool_file(dir / "busy.zfs");
    bool warned = false;
    for (const auto& r : log.records()) {
        const std::string m = r.value("message", "");
        warned |=
            m.starts_with("failed to remove spool file " + (dir / "busy.zfs").string() + ": ") &&
            r["level"] == "WARN";
    }
    EXPECT_TRUE(warned);
}

TEST(OpenDraft, KeepsTheBytesAskedForAndNeverGrowsTheDraft) {
    test::TempDir dir;
    const fs::path draft = dir / "image.zfs.part";
    test::write_file(draft, "0123456789");
    {
        auto kept = open_draft(draft, 4);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        ASSERT_EQ(::write(kept->get(), "ab", 2), 2);  // written after what was kept
    }
    EXPECT_EQ(test::read_file(draft), "0123ab");
    // A draft shorter than what a resumed download counted in its digest
    // would be filled with zeros: refused.
    const auto longer = open_draft(draft, 7);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error(), "the draft holds 6 bytes, not the 7 kept");
    EXPECT_EQ(test::read_file(draft), "0123ab");
    {
        // All of it kept: nothing is cut, and what follows is appended.
        auto whole = open_draft(draft, 6);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        ASSERT_EQ(::write(whole->get(), "c", 1), 1);
    }
    EXPECT_EQ(test::read_file(draft), "0123abc");
    ASSERT_TRUE(open_draft(draft).has_value());
    EXPECT_EQ(fs::file_size(draft), 0u);
}

// A truncation stamps the file even when it changes nothing, and on ext4
// one that empties a new file makes its close write back the whole
// download: a draft already of the kept size keeps its stamp.
TEST(OpenDraft, NoTruncationWhenTheDraftHasTheKeptSize) {
    test::TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"a new, empty draft", ""}, {"a draft resumed whole", "0123456"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path draft = dir / "image.zfs.part";
        test::write_file(draft, c.bytes);
        const timespec old_stamp[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, draft.c_str(), old_stamp, 0), 0);
        ASSERT_TRUE(open_draft(draft, c.bytes.size()).has_value());
        struct stat st {};
        ASSERT_EQ(::stat(draft.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1'000'000'000) << "the draft was truncated";
        EXPECT_EQ(test::read_file(draft), c.bytes);
    }
}

}  // namespace
}  // namespace quarn
