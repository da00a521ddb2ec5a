// The pool word's file mapping: zero for the first holder, shared by every
// holder, gone with the last, and not kept alive by a killed one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "pool_word.h"
#include "scoped_runtime_dir.h"

using namespace BrevaneSDK;

namespace {

class PoolWordTest : public ::testing::Test {
protected:
    void TearDown() override { DetachPoolWord(); }

    std::string Dir() const { return runtimeDir.path() + "/veltrosa"; }
    std::string PoolPath() const { return Dir() + "/pool"; }
    bool PoolFileExists() const
    {
        struct stat info {};
        return ::lstat(PoolPath().c_str(), &info) == 0;
    }
    void WritePoolFile(std::uint64_t value) const
    {
        ::mkdir(Dir().c_str(), 0700);
        std::ofstream out(PoolPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }

    testsupport::ScopedRuntimeDir runtimeDir;
};

// A separate process holding the word with one value in it, until killed.
class Holder {
public:
    explicit Holder(std::uint64_t value)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            std::atomic<std::uint64_t>* word = AttachPoolWord();
            if (word != nullptr) {
                word->store(value);
            }
            const char status = word != nullptr ? 'y' : 'n';
            (void)!::write(ready[1], &status, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char status = 'n';
        attached_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~Holder() { Kill(); }
    bool attached() const { return attached_; }
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

}  // namespace

TEST_F(PoolWordTest, FirstHolderStartsFromZeroInAPrivateFile)
{
    WritePoolFile(0xDEADBEEFull);  // left behind by processes that are all gone
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->load(), 0u);
    EXPECT_EQ(AttachPoolWord(), word);
    struct stat info {};
    ASSERT_EQ(::stat(PoolPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 8);
}

TEST_F(PoolWordTest, HoldersShareOneWordAndTheLastRemovesIt)
{
    Holder holder(0x5);
    ASSERT_TRUE(holder.attached());
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->load(), 0x5u);
    DetachPoolWord();
    EXPECT_TRUE(PoolFileExists());  // the holder still uses it
    holder.Kill();
    word = AttachPoolWord();
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(word->load(), 0u);  // the killed holder kept nothing alive
    DetachPoolWord();
    EXPECT_FALSE(PoolFileExists());
}

TEST_F(PoolWordTest, WritesAreSeenByTheOtherHolder)
{
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    ASSERT_NE(word, nullptr);
    word->store(0x30);
    Holder holder(0x31);  // attaches to the same word, then overwrites it
    ASSERT_TRUE(holder.attached());
    EXPECT_EQ(word->load(), 0x31u);
}

TEST_F(PoolWordTest, ForkedChildAttachesAsAHolderOfItsOwn)
{
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    ASSERT_NE(word, nullptr);
    word->store(0x1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<std::uint64_t>* mine = AttachPoolWord();
        int code = mine != nullptr && mine->load() == 0x1 ? 0 : 1;
        if (mine != nullptr) {
            mine->fetch_or(0x2);
        }
        DetachPoolWord();  // not the last: the parent still holds it
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(word->load(), 0x3u);
    EXPECT_TRUE(PoolFileExists());
}

TEST_F(PoolWordTest, RefusesASymlinkInPlaceOfThePoolFile)
{
    ::mkdir(Dir().c_str(), 0700);
    const std::string target = runtimeDir.path() + "/elsewhere";
    std::ofstream(target).put('x');
    ASSERT_EQ(::symlink(target.c_str(), PoolPath().c_str()), 0);
    EXPECT_EQ(AttachPoolWord(), nullptr);
}

TEST_F(PoolWordTest, RefusesAPoolFileOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the file to another user";
    }
    WritePoolFile(0);
    ASSERT_EQ(::chown(PoolPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(AttachPoolWord(), nullptr);
}

TEST_F(PoolWordTest, RefusesAnUnsafeRuntimeDirectory)
{
    ::mkdir(Dir().c_str(), 0700);
    ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
    EXPECT_EQ(AttachPoolWord(), nullptr);
}
