/*
 * Checks that replacing a snapshot marker is all or nothing. A small marker is saved first, then a
 * file size limit on the whole process makes the save of a much larger one fail, and the folder is
 * compared with its earlier state. The limit ends with its scope, before the folder is read back.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "SnapshotMarker.h"
#include "TestRepos.h"
#include "hub/HubError.h"

namespace fs = std::filesystem;

namespace {

// Writes past `bytes` into any file fail (EFBIG) while it lives: a full disk for this process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Going past the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored the write returns an error instead, which the code under test can report.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        // The hard limit stays as it was, because an unprivileged process could not raise it again
        // in the destructor.
        limited.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool active() const { return m_active; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_active = false;
};

hub::SnapshotMarker markerOf(const std::string& commit, int files)
{
    hub::SnapshotMarker marker;
    marker.revision = "main";
    marker.commit = commit;
    for (int i = 0; i < files; ++i) {
        const std::string path = "shard-" + std::to_string(i) + ".safetensors";
        marker.listing.push_back({path, 1000 + i, "oid" + std::to_string(i), ""});
        marker.verified[path] = {1000 + i, "oid" + std::to_string(i)};
    }
    return marker;
}

TEST(SnapshotMarker, AWriteThatFailsLeavesTheOldMarkerAndNoHalfWrittenOne)
{
    hubtest::TempDir dir;
    markerOf("old", 1).save(dir.path());
    const std::string before = hubtest::readFile(dir.path() / hub::SnapshotMarker::kFileName);
    // The old marker has to fit under the limit set next, so that only the size of the new one can
    // make its save fail.
    ASSERT_LT(before.size(), 4096u);
    {
        FileSizeLimit full(4096);
        ASSERT_TRUE(full.active());
        try {
            markerOf("new", 200).save(dir.path()); // far larger than the limit
            ADD_FAILURE() << "the marker was written past the limit";
        } catch (const hub::HubError& error) {
            EXPECT_EQ(error.kind(), hub::HubErrorKind::Disk) << error.what();
        }
    }
    EXPECT_EQ(hubtest::readFile(dir.path() / hub::SnapshotMarker::kFileName), before);
    // A temporary file left behind by the failed save would show up here as a second name.
    EXPECT_EQ(hubtest::listFiles(dir.path()), std::vector<std::string>{hub::SnapshotMarker::kFileName});
    const auto loaded = hub::SnapshotMarker::load(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->commit, "old");
}

} // namespace
