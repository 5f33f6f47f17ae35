/*
 * Exercises InstanceLock::try_acquire. While one lock object holds a path, a second attempt
 * returns an empty optional, even after the lock is moved into another object. The path is free
 * again once that object leaves its scope. A leftover file with content does not block a new lock,
 * and a folder that does not exist makes the call throw std::system_error.
 */
#include "app/instance_lock.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

using InstanceLockTest = SandboxedTest;

TEST_F(InstanceLockTest, a_second_holder_is_refused_until_the_first_lets_go) {
    const fs::path path = sandbox() / "patcher.lock";
    {
        std::optional<InstanceLock> first = InstanceLock::try_acquire(path);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(InstanceLock::try_acquire(path).has_value());

        // Moving the lock keeps it held.
        InstanceLock moved = std::move(*first);
        first.reset();
        EXPECT_FALSE(InstanceLock::try_acquire(path).has_value());
    }
    EXPECT_TRUE(InstanceLock::try_acquire(path).has_value());
}

TEST_F(InstanceLockTest, a_lock_file_left_behind_does_not_block_the_next_start) {
    const fs::path path = sandbox() / "patcher.lock";
    write_file(path, "12345\n");
    EXPECT_TRUE(InstanceLock::try_acquire(path).has_value());
}

TEST_F(InstanceLockTest, a_folder_that_cannot_hold_the_file_raises) {
    EXPECT_THROW((void)InstanceLock::try_acquire(sandbox() / "missing" / "patcher.lock"), std::system_error);
}

}  // namespace
}  // namespace dorazo::test
